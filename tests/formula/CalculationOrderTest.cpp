// One change of an input reaches every formula that depends on it after the formulas it reads
// have been calculated: a formula over an input and another formula of the same input sends one
// right value per change, never one made of the new input and the other formula's old result.
// And a formula over inputs read before the gateway was initialised computes from them once it is.
#include "formula/FormulaAccess.h"

#include "FormulaTestSupport.h"
#include "database/AccessFactories.h"
#include "database/HolderAccess.h"
#include "filter/AddToBuffer.h"
#include "runtime/ValueStore.h"
#include "storage/EventBufferFactory.h"

#include <string>
#include <vector>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Value::Bitmask;

// wf4 = wf3 - level with wf3 = 2 * level: wf4 equals the level after every change. wf4 comes
// first in the setup, so the setup's order alone would calculate it before wf3. The same with
// two formulas between: wf8 = wf7 - level, wf7 = wf6 + 0, wf6 = 2 * level.
const char* kDiamond = R"(<Device id="Formulas"><Objects>
  <Object type="AI" id="AI_wf4" oldId="41" comment="Twice the level less the level">
    <MxValue id="AI_wf4_value"><Value>0</Value></MxValue>
    <Buffer id="AI_wf4_out_buf"><Depth>1000</Depth></Buffer>
    <Expression type="AI">
      <Operation>sub</Operation>
      <a value="AI_wf3_value" buffer="AI_wf3_t1_buf"/>
      <b value="AI_level_value" buffer="AI_level_t1_buf"/>
      <Filter class="UpdateValue"><Target ref="AI_wf4_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_wf4_out_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
  <Object type="AI" id="AI_wf3" oldId="40" comment="Twice the level">
    <MxValue id="AI_wf3_value"><Value>0</Value></MxValue>
    <Buffer id="AI_wf3_out_buf"><Depth>1000</Depth></Buffer>
    <Expression type="AI">
      <Operation>mul</Operation>
      <a value="AI_level_value" buffer="AI_level_t2_buf"/>
      <b><MxValue type="AI"><Value>2</Value></MxValue></b>
      <Filter class="UpdateValue"><Target ref="AI_wf3_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_wf3_out_buf"/><Target ref="AI_wf3_t1_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
  <Object type="AI" id="AI_wf8" oldId="43" comment="The level through two formulas less the level">
    <MxValue id="AI_wf8_value"><Value>0</Value></MxValue>
    <Buffer id="AI_wf8_out_buf"><Depth>1000</Depth></Buffer>
    <Expression type="AI">
      <Operation>sub</Operation>
      <a value="AI_wf7_value" buffer="AI_wf7_t1_buf"/>
      <b value="AI_level_value" buffer="AI_level_t3_buf"/>
      <Filter class="UpdateValue"><Target ref="AI_wf8_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_wf8_out_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
  <Object type="AI" id="AI_wf7" oldId="44" comment="Twice the level plus nothing">
    <MxValue id="AI_wf7_value"><Value>0</Value></MxValue>
    <Expression type="AI">
      <Operation>add</Operation>
      <a value="AI_wf6_value" buffer="AI_wf6_t1_buf"/>
      <b><MxValue type="AI"><Value>0</Value></MxValue></b>
      <Filter class="UpdateValue"><Target ref="AI_wf7_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_wf7_t1_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
  <Object type="AI" id="AI_wf6" oldId="45" comment="Twice the level, once more">
    <MxValue id="AI_wf6_value"><Value>0</Value></MxValue>
    <Expression type="AI">
      <Operation>mul</Operation>
      <a value="AI_level_value" buffer="AI_level_t4_buf"/>
      <b><MxValue type="AI"><Value>2</Value></MxValue></b>
      <Filter class="UpdateValue"><Target ref="AI_wf6_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_wf6_t1_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
  <Object type="AI" id="AI_apparent" oldId="42" comment="Apparent power">
    <MxValue id="AI_apparent_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit></Bitmask></MxValue>
    <Buffer id="AI_apparent_out_buf"><Depth>1000</Depth></Buffer>
    <Expression type="AI">
      <Operation>mul</Operation>
      <a value="AI_voltage_value" buffer="AI_voltage_t1_buf"/>
      <b value="AI_current_value" buffer="AI_current_t1_buf"/>
      <Filter class="UpdateValue"><Target ref="AI_apparent_value"/>
        <Filter class="AddToBuffer"><Target ref="AI_apparent_out_buf"/></Filter>
      </Filter>
    </Expression>
  </Object>
</Objects></Device>)";

class CalculationOrderTest : public FormulaFixture {
protected:
    void SetUp() override {
        FormulaFixture::SetUp();
        Database::SetBufferFactory(Database::CreateEventBuffer);
        System::ValueStore::Set("isGatewayInitialized", false);
        // The inputs as a poll leaves them before the gateway is initialised: invalid until read.
        for (const char* id : {"AI_level_value", "AI_voltage_value", "AI_current_value"}) {
            values.InitialValue(id, Analog(0.0, {}, Bitmask::Invalid | Bitmask::NotTopical));
        }
        for (const char* id : {"AI_level_t1_buf", "AI_level_t2_buf", "AI_wf3_t1_buf", "AI_voltage_t1_buf",
                               "AI_current_t1_buf", "AI_level_t3_buf", "AI_level_t4_buf", "AI_wf6_t1_buf",
                               "AI_wf7_t1_buf"}) {
            AddBuffer(id);
        }
        document = Xml(kDiamond);
        access = std::make_unique<Formula::FormulaAccess>(&ObjectLocator::Instance(), values, values);
        access->SetName("Formula");
        access->SetLogger(log4cxx::Logger::getLogger("Gateway.Formula"));
        access->CreateObjects(document, log4cxx::Logger::getLogger("Gateway.Formula.Objects"), nullptr, nullptr,
                              runner, all);
        for (auto& [id, head] : access->GetFilterHeads()) head->Configure(ObjectLocator::Instance());
        // The inputs' routing as their objects' chains have it: the level reaches wf4's buffer
        // before wf3's in the setup.
        level = MakeInput("AI_level", {"AI_level_t1_buf", "AI_level_t2_buf", "AI_level_t3_buf", "AI_level_t4_buf"});
        voltage = MakeInput("AI_voltage", {"AI_voltage_t1_buf"});
        current = MakeInput("AI_current", {"AI_current_t1_buf"});
        waiting = Filter::Expression::Base::OrderCalculations();
        access->CollectObjectIds();
        access->FirstCalculation();
        ASSERT_TRUE(WaitFor([&] { return access->IsInitialized(); }));
    }
    void TearDown() override {
        access.reset();
        level.reset();
        voltage.reset();
        current.reset();
        System::ValueStore::Set("isGatewayInitialized", false);
        Database::SetBufferFactory({});
        FormulaFixture::TearDown();
    }

    std::unique_ptr<Filter::AddToBuffer> MakeInput(const std::string& id, const std::vector<std::string>& targets) {
        std::string text = "<Filter class='AddToBuffer'>";
        for (const std::string& target : targets) text += "<Target ref='" + target + "'/>";
        text += "</Filter>";
        auto filter = std::make_unique<Filter::AddToBuffer>(Xml(text), id + "_filter");
        filter->Configure(ObjectLocator::Instance());
        return filter;
    }
    // A polled value of an input: its holder, then its routing.
    void Read(Filter::AddToBuffer& input, const std::string& valueId, double value,
              const boost::posix_time::ptime& time) {
        EventPtr event = Analog(value, time);
        auto* entry = dynamic_cast<TemplateId<EventPtr>*>(ObjectLocator::Get(valueId));
        ASSERT_NE(entry, nullptr) << valueId;
        Database::StoreHolder(entry->Get(), event);
        input.Call(event);
    }
    std::vector<EventPtr> Held(const std::string& bufferId) {
        auto* entry = dynamic_cast<TemplateId<Database::DataEventBufferInterface>*>(ObjectLocator::Get(bufferId));
        std::vector<EventPtr> events;
        if (entry == nullptr) {
            ADD_FAILURE() << "no buffer " << bufferId;
            return events;
        }
        std::lock_guard<std::mutex> lock(entry->Get()->GetMutex());
        for (auto it = entry->Get()->Begin(); it != entry->Get()->End(); ++it) events.push_back((*it)->GetEvent());
        return events;
    }

    XmlConfig::XMLNodeExt document;
    std::unique_ptr<Formula::FormulaAccess> access;
    std::vector<Database::DbObject*> all;
    std::unique_ptr<Filter::AddToBuffer> level;
    std::unique_ptr<Filter::AddToBuffer> voltage;
    std::unique_ptr<Filter::AddToBuffer> current;
    std::size_t waiting = 0;
};

TEST_F(CalculationOrderTest, EachLevelChangeGivesTheDependentFormulaOneRightValue) {
    EXPECT_EQ(waiting, 3u);  // wf4 waits for wf3, wf8 for wf7, wf7 for wf6
    System::ValueStore::Set("isGatewayInitialized", true);
    const boost::posix_time::ptime start = At("2024-05-01 08:00:00");
    // Many rounds: a glitch depends on which task the runner's threads take first.
    const std::vector<double> levels = {0, 100, -20, 7.5, 0, 3, 250, 1, 1000, 42};
    // A first result made with a constant operand is buffered before initialisation already: made
    // of the level not read yet, it is no known value, and the first right one takes its place.
    const auto known = [&](const std::string& id) {
        std::size_t n = 0;
        for (const EventPtr& event : Held(id)) n += event->GetBits().Test(Bitmask::Invalid) ? 0 : 1;
        return n;
    };
    const std::size_t before3 = known("AI_wf3_out_buf");
    const std::size_t before4 = known("AI_wf4_out_buf");
    const std::size_t before8 = known("AI_wf8_out_buf");
    EXPECT_EQ(Held("AI_wf3_out_buf").size(), before3 + 1) << "the first result, made of the level not read yet";
    std::size_t expected = 0;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double value = levels[i] + round;
            Read(*level, "AI_level_value", value, start + boost::posix_time::seconds(round * 100 + i));
            ++expected;
            ASSERT_TRUE(WaitFor([&] {
                return Held("AI_wf4_out_buf").size() >= before4 + expected &&
                       Held("AI_wf8_out_buf").size() >= before8 + expected;
            })) << "round " << round << " level " << value;
            // Nothing more comes of this change.
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(WaitFor([&] { return Held("AI_wf3_out_buf").size() == before3 + expected; }))
        << Held("AI_wf3_out_buf").size();
    for (const auto& [id, before] : {std::make_pair("AI_wf4_out_buf", before4), std::make_pair("AI_wf8_out_buf", before8)}) {
        std::vector<EventPtr> results = Held(id);
        ASSERT_EQ(results.size(), before + expected) << id;
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(before));
        std::size_t n = 0;
        for (int round = 0; round < 20; ++round) {
            for (std::size_t i = 0; i < levels.size(); ++i, ++n) {
                EXPECT_DOUBLE_EQ(results[n]->GetDouble(), levels[i] + round) << id << " event " << n;
                EXPECT_FALSE(results[n]->GetBits().Test(Bitmask::Invalid)) << id << " event " << n;
            }
        }
    }
}

TEST_F(CalculationOrderTest, AFormulaOverValuesReadBeforeInitialisationComputesOnceInitialised) {
    const boost::posix_time::ptime start = At("2024-05-01 08:00:00");
    // Both inputs answer their first poll before the gateway is initialised: nothing is buffered.
    Read(*voltage, "AI_voltage_value", 232.0, start);
    Read(*current, "AI_current_value", 10.0, start + boost::posix_time::milliseconds(20));
    EXPECT_TRUE(Held("AI_voltage_t1_buf").empty());
    EXPECT_TRUE(voltage->HoldsBack());
    System::ValueStore::Set("isGatewayInitialized", true);
    EXPECT_GE(Filter::AddToBuffer::DeliverAllHeldBack(), 2u);
    // The steady inputs never change again: the formula computes from what was read.
    ASSERT_TRUE(WaitFor([&] {
        const auto held = Held("AI_apparent_out_buf");
        return !held.empty() && held.back()->GetDouble() == 2320.0;
    }));
    const EventPtr last = Held("AI_apparent_out_buf").back();
    EXPECT_FALSE(last->GetBits().Test(Bitmask::Invalid));
    EXPECT_FALSE(last->GetBits().Test(Bitmask::FFCalc));
    auto* entry = dynamic_cast<TemplateId<EventPtr>*>(ObjectLocator::Get("AI_apparent_value"));
    ASSERT_NE(entry, nullptr);
    EXPECT_DOUBLE_EQ(Database::LoadHolder(entry->Get())->GetDouble(), 2320.0);
}

}  // namespace
