// Every operation the editor offers, saved to the sidecar file (checked and compiled there) and
// injected by the gateway core's start-up into a small setup, runs in the formula engine: the
// mirror in the controlled station's channel receives the expected value. The editor's
// deadband holds back small changes.
#include "CoreFixture.h"
#include "database/HolderAccess.h"

#include "database/DataEventBufferInterface.h"
#include "database/Events.h"
#include "database/FilterInterface.h"
#include "formula/FormulaAccess.h"
#include "formula/Integral.h"
#include "storage/DatabaseContext.h"
#include "webformula/WebFormulaOperations.h"
#include "webformula/WebFormulaSidecar.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>

using namespace lumox::test;
using nlohmann::json;

namespace {

// Gateway objects the formulas read (each delivers to a buffer of its own, as a setup writes
// it) and a controlled station whose channel serves the results.
const char* const kSetup = R"(<Device id="RTU">
  <Objects>
    <Object type="AI" id="AI_1" oldId="1" comment="Flow A"><Address>1</Address>
      <MxValue id="AI_1_value"><Value>0</Value></MxValue><SubType>Float</SubType><Buffer id="AI_1_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="AI_1_value"/><Filter class="AddToBuffer"><Target ref="AI_1_buf"/></Filter></Filter></Object>
    <Object type="AI" id="AI_2" oldId="2" comment="Flow B"><Address>2</Address>
      <MxValue id="AI_2_value"><Value>0</Value></MxValue><SubType>Float</SubType><Buffer id="AI_2_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="AI_2_value"/><Filter class="AddToBuffer"><Target ref="AI_2_buf"/></Filter></Filter></Object>
    <Object type="AI" id="AI_3" oldId="3" comment="Ratio"><Address>3</Address>
      <MxValue id="AI_3_value"><Value>0</Value></MxValue><SubType>Float</SubType><Buffer id="AI_3_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="AI_3_value"/><Filter class="AddToBuffer"><Target ref="AI_3_buf"/></Filter></Filter></Object>
    <Object type="AI" id="AI_4" oldId="4" comment="Level"><Address>4</Address>
      <MxValue id="AI_4_value"><Value>0</Value></MxValue><SubType>Float</SubType><Buffer id="AI_4_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="AI_4_value"/><Filter class="AddToBuffer"><Target ref="AI_4_buf"/></Filter></Filter></Object>
    <Object type="DI" id="DI_1" oldId="5" comment="Pump on"><Address>5</Address>
      <MxValue id="DI_1_value"><Value>0</Value></MxValue><SubType>Single</SubType><Buffer id="DI_1_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="DI_1_value"/><Filter class="AddToBuffer"><Target ref="DI_1_buf"/></Filter></Filter></Object>
    <Object type="DI" id="DI_2" oldId="6" comment="Valve open"><Address>6</Address>
      <MxValue id="DI_2_value"><Value>0</Value></MxValue><SubType>Single</SubType><Buffer id="DI_2_buf"><Depth>10</Depth></Buffer>
      <Filter class="UpdateValue"><Target ref="DI_2_value"/><Filter class="AddToBuffer"><Target ref="DI_2_buf"/></Filter></Filter></Object>
    <Object type="AI" id="AI_5" oldId="7" comment="Pressure, shown only through its value"><Address>7</Address>
      <MxValue id="AI_5_value"><Value>0</Value></MxValue><SubType>Float</SubType>
      <Filter class="UpdateValue"><Target ref="AI_5_value"/></Filter></Object>
  </Objects>
  <Channel id="chan_5" comment="Control centre">
    <Port class="VirtualPort"><Name>v0</Name></Port>
    <Device id="dev_5_0">
      <Protocol id="s104" comment="Control centre slave">
        <Type isMaster="0" SubVersion="0">IEC104</Type>
        <GeneralInterrogationForwarding>false</GeneralInterrogationForwarding>
        <Address><LinkAddress>1</LinkAddress><LinkAddressLength>1</LinkAddressLength><AsduAddress>1</AsduAddress><AsduAddressLength>1</AsduAddressLength><ObjectAddressLength>2</ObjectAddressLength></Address>
        <TimeSync isEnabled="false"/>
        <TimeoutRemoveTime unit="second">20</TimeoutRemoveTime>
        <TimeoutRemoveCount>5</TimeoutRemoveCount>
      </Protocol>
      <Objects/>
    </Device>
  </Channel>
</Device>)";

constexpr int64_t kStart = 1700000000000;  // ms since 1970
std::atomic<int64_t> clockMs{kStart};

// The inputs: AI_1 = 6, AI_2 = 4, AI_3 = 0.5, DI_1 on, DI_2 off (double-point states 2 and 1);
// before them every input reads 0. A mirror receives only changes, so each case reads its
// inputs in an order whose result differs from the one over zeros.
struct OperationCase {
    const char* type;
    const char* subType;
    std::vector<const char*> refs;
    double expected;
};

// What each catalogue row computes on the inputs, with the arguments it reads. The integrals
// step once, 10 s after the first calculation, with 0.5.
const std::map<std::string, OperationCase>& Cases() {
    static const std::map<std::string, OperationCase> cases = {
        {"add", {"AI", "Float", {"AI_1", "AI_2"}, 10}},
        {"sub", {"AI", "Float", {"AI_1", "AI_2"}, 2}},
        {"mul", {"AI", "Float", {"AI_1", "AI_2"}, 24}},
        {"div", {"AI", "Float", {"AI_1", "AI_2"}, 1.5}},
        {"mod", {"AI", "Float", {"AI_1", "AI_2"}, 2}},
        {"pow", {"AI", "Float", {"AI_1", "AI_2"}, 1296}},
        {"min", {"AI", "Float", {"AI_1", "AI_2"}, 4}},
        {"max", {"AI", "Float", {"AI_1", "AI_2"}, 6}},
        {"sqr", {"AI", "Float", {"AI_3"}, 0.25}},
        {"sqrt", {"AI", "Float", {"AI_3"}, std::sqrt(0.5)}},
        {"sin", {"AI", "Float", {"AI_3"}, std::sin(0.5)}},
        {"cos", {"AI", "Float", {"AI_3"}, std::cos(0.5)}},
        {"tan", {"AI", "Float", {"AI_3"}, std::tan(0.5)}},
        {"arcsin", {"AI", "Float", {"AI_3"}, std::asin(0.5)}},
        {"arccos", {"AI", "Float", {"AI_3"}, std::acos(0.5)}},
        {"arctan", {"AI", "Float", {"AI_3"}, std::atan(0.5)}},
        {"and", {"DI", "Double", {"DI_1", "DI_2"}, 1}},
        {"or", {"DI", "Double", {"DI_1", "DI_2"}, 2}},
        {"xor", {"DI", "Double", {"DI_1", "DI_2"}, 2}},
        {"not", {"DI", "Double", {"DI_1"}, 1}},
        {"if", {"AI", "Float", {"DI_1", "AI_1", "AI_2"}, 6}},
        {"lt", {"DI", "Double", {"AI_2", "AI_1"}, 2}},
        {"gt", {"DI", "Double", {"AI_1", "AI_2"}, 2}},
        {"le", {"DI", "Double", {"AI_1", "AI_2"}, 1}},
        {"ge", {"DI", "Double", {"AI_2", "AI_1"}, 1}},
        {"eq", {"DI", "Double", {"AI_1", "AI_2"}, 1}},
        {"bitwand", {"AI", "Float", {"AI_1", "AI_2"}, 4}},
        {"bitwor", {"AI", "Float", {"AI_1", "AI_2"}, 6}},
        {"bitwxor", {"AI", "Float", {"AI_1", "AI_2"}, 2}},
        {"bwand", {"AI", "Float", {"AI_1", "AI_2"}, 4}},
        {"bwor", {"AI", "Float", {"AI_1", "AI_2"}, 6}},
        {"bwxor", {"AI", "Float", {"AI_1", "AI_2"}, 2}},
        {"assign", {"AI", "Float", {"AI_1"}, 6}},
        {"dbl", {"DI", "Double", {"DI_1", "DI_2"}, 2}},
        {"integral", {"AI", "Float", {"AI_3"}, 5}},
        {"integral_zrb", {"AI", "Float", {"AI_3"}, 5}},
    };
    return cases;
}

class WebFormulaEngineTest : public CoreFixture {
protected:
    void SetUp() override {
        sidecar_ = dir_ / "formula-sidecar.xml";
        extraArgs_.push_back("--formula.sidecar.path=" + sidecar_.string());
        // every buffer in memory, where the test reads what reached it
        extraArgs_.push_back("--db.buffer.policy=memory");
        CoreFixture::SetUp();
        std::filesystem::create_directories(dir_ / "var");
        context_ = Gw::DatabaseContext::FromSettings(Gateway::System::Settings::Instance());
        clockMs = kStart;
        Gateway::Filter::Integral::SetClock([] { return clockMs.load(); });
        stored_ = std::make_unique<Gateway::WebFormulaSidecar>(sidecar_);
        ASSERT_TRUE(stored_->load());
    }
    void TearDown() override {
        CoreFixture::TearDown();
        Gateway::Filter::Integral::SetClock({});
        context_.reset();
    }

    // Saves one formula over the setup, as the editor's save does; returns its mirror's buffer.
    std::string Add(const json& spec) {
        XmlConfig::XMLNodeExt device(kSetup);
        std::vector<XmlConfig::XMLNodeExt> channels{device.GetChild("Channel")};
        int sequence = -1;
        const auto findings = stored_->saveFormula(spec, device, channels, 0, sequence);
        for (const auto& finding : findings) ADD_FAILURE() << spec.dump() << ": " << finding.message;
        return spec["type"].get<std::string>() + "_5_wf" + std::to_string(sequence) + "_buf";
    }

    CGateway& Start() {
        CGateway& gateway = Make(kSetup);
        gateway.SetDatabaseContext(context_.get());
        gateway.Configure();
        gateway.ConfigureChannels();
        gateway.ConfigureTasks();
        EXPECT_TRUE(WaitFor([] { return Gateway::System::ValueStore::GetBool("isGatewayInitialized"); },
                            std::chrono::seconds(20)));
        return gateway;
    }

    void Feed(const std::string& id, const boost::shared_ptr<Gateway::Value::EventInterface>& event) {
        // the object's chain, as its protocol would deliver to it
        ASSERT_TRUE(Gateway::ObjectLocator::Contains(id + "_filter")) << id;
        auto* head = dynamic_cast<Gateway::TemplateId<Gateway::Filter::FilterInterface>*>(
            Gateway::ObjectLocator::Get(id + "_filter"));
        ASSERT_NE(head, nullptr) << id;
        head->Get()->Call(event);
    }
    static boost::posix_time::ptime Now() { return boost::posix_time::microsec_clock::universal_time(); }
    void FeedAnalog(const std::string& id, double value) {
        Feed(id, Gateway::Value::MakeAnalogEvent(value, 0, Now()));
    }

    // What the buffer holds, oldest first: analog values, or the states of digital ones.
    static std::vector<double> Held(const std::string& bufferId) {
        const bool digital = bufferId.compare(0, 3, "DI_") == 0;
        std::vector<double> values;
        if (!Gateway::ObjectLocator::Contains(bufferId)) return values;
        auto* entry = dynamic_cast<Gateway::TemplateId<Gateway::Database::DataEventBufferInterface>*>(
            Gateway::ObjectLocator::Get(bufferId));
        if (entry == nullptr) return values;
        std::lock_guard<std::mutex> lock(entry->Get()->GetMutex());
        for (auto it = entry->Get()->Begin(); it != entry->Get()->End(); ++it) {
            const auto event = (*it)->GetEvent();
            values.push_back(digital ? static_cast<double>(event->GetUnsigned()) : event->GetDouble());
        }
        return values;
    }
    static bool LastIs(const std::string& bufferId, double expected) {
        const auto values = Held(bufferId);
        return !values.empty() && std::fabs(values.back() - expected) <= 1e-9 * std::max(1.0, std::fabs(expected));
    }

    std::filesystem::path sidecar_;
    std::unique_ptr<Gw::DatabaseContext> context_;
    std::unique_ptr<Gateway::WebFormulaSidecar> stored_;
};

TEST_F(WebFormulaEngineTest, EveryAcceptedOperationComputesAtItsMirror) {
    std::map<std::string, std::string> mirrorBuffers;
    int address = 1000;
    for (const auto& row : Gateway::WebFormulaOperations()) {
        auto found = Cases().find(row.name);
        ASSERT_NE(found, Cases().end()) << "no case for " << row.name;
        const OperationCase& c = found->second;
        json args = json::array();
        for (const char* ref : c.refs) args.push_back({{"ref", ref}});
        json spec = {{"type", c.type},
                     {"subType", c.subType},
                     {"ioaAddress", ++address},
                     {"targetChannels", {"chan_5"}},
                     {"comment", row.name},
                     {"expression", {{"op", row.name}, {"args", args}}}};
        mirrorBuffers[row.name] = Add(spec);
    }
    EXPECT_EQ(mirrorBuffers.size(), Cases().size());

    LogCapture log;
    CGateway& gateway = Start();
    ASSERT_EQ(gateway.GetFormulaAccess()->GetObjects().size(), Cases().size());
    EXPECT_EQ(log.Count("Web formula sidecar: injected " + std::to_string(Cases().size()) + " formulas"), 1u);
    EXPECT_EQ(log.Count("not found for AddToBuffer patch"), 0u);

    clockMs = kStart + 10000;
    FeedAnalog("AI_1", 6);
    FeedAnalog("AI_2", 4);
    FeedAnalog("AI_3", 0.5);
    Feed("DI_1", Gateway::Value::MakeDigitalInputEvent(2, 0, Now()));
    Feed("DI_2", Gateway::Value::MakeDigitalInputEvent(1, 0, Now()));

    for (const auto& [name, buffer] : mirrorBuffers) {
        const double expected = Cases().at(name).expected;
        EXPECT_TRUE(WaitFor([&, buffer = buffer] { return LastIs(buffer, expected); }, std::chrono::seconds(10)))
            << name << " at " << buffer << ": expected " << expected << ", last "
            << (Held(buffer).empty() ? std::string("nothing") : std::to_string(Held(buffer).back()));
    }
}

TEST_F(WebFormulaEngineTest, DeadbandHoldsBackSmallerChangesAtTheMirror) {
    const std::string buffer = Add({{"type", "AI"},
                                    {"subType", "Float"},
                                    {"ioaAddress", 2000},
                                    {"targetChannels", {"chan_5"}},
                                    {"deadband", 5},
                                    {"expression", {{"op", "assign"}, {"args", {{{"ref", "AI_4"}}}}}}});
    Start();
    FeedAnalog("AI_4", 100);
    ASSERT_TRUE(WaitFor([&] { return LastIs(buffer, 100); }, std::chrono::seconds(10)));
    FeedAnalog("AI_4", 103);  // 3 from the last value passed: held back
    FeedAnalog("AI_4", 106);  // 6 from it: passes
    ASSERT_TRUE(WaitFor([&] { return LastIs(buffer, 106); }, std::chrono::seconds(10)));
    for (double value : Held(buffer)) EXPECT_NE(value, 103) << "a change of 3 passed the deadband of 5";
}

// A gateway object whose chain ends at UpdateValue (nothing of it is buffered) still feeds a
// formula over it, every value, and keeps its own value.
TEST_F(WebFormulaEngineTest, AGatewayObjectWithoutBufferFeedsTheFormulaLive) {
    const std::string buffer = Add({{"type", "AI"},
                                    {"subType", "Float"},
                                    {"ioaAddress", 3000},
                                    {"targetChannels", {"chan_5"}},
                                    {"expression", {{"op", "mul"}, {"args", {{{"ref", "AI_5"}}, {{"const", 10}}}}}}});
    LogCapture log;
    Start();
    EXPECT_EQ(log.Count("not found for AddToBuffer patch"), 0u);
    for (double value : {1.5, 2.5, 4.0}) {
        FeedAnalog("AI_5", value);
        EXPECT_TRUE(WaitFor([&] { return LastIs(buffer, value * 10); }, std::chrono::seconds(10)))
            << "after " << value << ", last " << (Held(buffer).empty() ? std::string("nothing") : std::to_string(Held(buffer).back()));
    }
    auto* value = dynamic_cast<Gateway::TemplateId<boost::shared_ptr<Gateway::Value::EventInterface>>*>(
        Gateway::ObjectLocator::Get("AI_5_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(Gateway::Database::LoadHolder(value->Get())->GetDouble(), 4.0);
}

// Web formulas that read each other, saved as the editor saves them: wf1 = level + 100,
// wf2 = wf1², wf3 = 2·wf2 and wf4 = wf3 − level. The calculation order knows who reads whose
// results (wf2, wf3 and wf4 wait), so every level change gives wf4 one event, that of the new
// level, never first one made of the new level and the old wf3.
TEST_F(WebFormulaEngineTest, AWebFormulaDiamondGivesOneRightValuePerChange) {
    const auto save = [&](const json& expression, int address) {
        return Add({{"type", "AI"},
                    {"subType", "Float"},
                    {"ioaAddress", address},
                    {"targetChannels", {"chan_5"}},
                    {"expression", expression}});
    };
    save({{"op", "add"}, {"args", {{{"ref", "AI_4"}}, {{"const", 100}}}}}, 4001);
    save({{"op", "pow"}, {"args", {{{"ref", "AI_wf1"}}, {{"const", 2}}}}}, 4002);
    const std::string wf3 = save({{"op", "mul"}, {"args", {{{"ref", "AI_wf2"}}, {{"const", 2}}}}}, 4003);
    const std::string wf4 = save({{"op", "sub"}, {"args", {{{"ref", "AI_wf3"}}, {{"ref", "AI_4"}}}}}, 4004);
    const auto twice = [](double level) { return 2 * (level + 100) * (level + 100); };
    const auto less = [&](double level) { return twice(level) - level; };

    LogCapture log;
    Start();
    EXPECT_EQ(log.Count("not found for AddToBuffer patch"), 0u);
    EXPECT_EQ(log.Count("3 calculations read the results of others and are calculated after them"), 1u);
    FeedAnalog("AI_4", 10);
    ASSERT_TRUE(WaitFor([&] { return LastIs(wf4, less(10)); }, std::chrono::seconds(10)));
    // Many rounds: a glitch depends on which task the runner's threads take first. The mirror
    // keeps its last few events: after each change the one before the last is the right value of
    // the change before.
    const std::vector<double> levels = {0, 35, -20, 7.5, 50, 3, 250, 1, 10, 42};
    double previous = 10;
    for (int round = 0; round < 10; ++round) {
        for (double level : levels) {
            const double value = level + round;
            FeedAnalog("AI_4", value);
            ASSERT_TRUE(WaitFor([&] { return LastIs(wf4, less(value)) && LastIs(wf3, twice(value)); },
                                std::chrono::seconds(10)))
                << "round " << round << " level " << value;
            const std::vector<double> held = Held(wf4);
            ASSERT_GE(held.size(), 2u);
            EXPECT_NEAR(held[held.size() - 2], less(previous), 1e-6)
                << "level " << previous << " to " << value << ": a value before the right one";
            previous = value;
        }
    }
}

}  // namespace
