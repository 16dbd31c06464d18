// Formula points from a setup fixture: creation, order, first calculation, results over fed
// input events, the integral on an injected clock and a formula that names a missing point.
#include "formula/FormulaAccess.h"
#include "database/HolderAccess.h"
#include "formula/Integral.h"

#include "FormulaTestSupport.h"
#include "database/AccessFactories.h"
#include "database/EventTime.h"
#include "runtime/ValueStore.h"
#include "storage/EventBufferFactory.h"
#include "support/LogCapture.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Value::Bitmask;

// Runs FormulaAccess end to end on the fixture's setup. SetUp registers input holders and buffers
// in the object locator before the access exists; Create builds and configures the filter chains,
// and Start fixes the order and runs the first calculation. Tests then push events into the input
// buffers and read results back through the locator, polling because a result may arrive after the
// push returns. The locator, the value store, the integral clock and the buffer factory are shared
// by the whole process, so TearDown puts them back.
class FormulaAccessTest : public FormulaFixture {
protected:
    void SetUp() override {
        // The base clears the object locator, so it has to run before values and buffers are
        // registered below.
        FormulaFixture::SetUp();
        Database::SetBufferFactory(Database::CreateEventBuffer);
        Filter::Integral::SetClock([] { return clockMs.load(); });
        // The limit is static and may hold a value from an earlier test. The longest step taken
        // here is 3 s, so 60 s never cuts one.
        Filter::Integral::SetMaxStep(60000);
        clockMs = kStart;
        System::ValueStore::Set("isGatewayInitialized", false);
        values.InitialValue("AI_u_value", Analog(5.0));
        values.InitialValue("AI_i_value", Analog(2.0));
        // State 2 is on and 1 is off. The time is the same instant as kStart, 1700000000 s after
        // 1970.
        values.InitialValue("DI_s_value", Digital(2, At("2023-11-14 22:13:20")));
        // Buffer() finds only the buffers added here. The formulas' own buffers, such as
        // AI_f1_t1_buf, are reached by Held() through the locator.
        for (const char* id : {"AI_u_t1_buf", "AI_u_t2_buf", "AI_i_t1_buf", "DI_s_t1_buf", "DI_s_t2_buf", "DI_s_t3_buf",
                               "AI_f1_t2_buf"}) {
            AddBuffer(id);
        }
        std::ifstream in(SourcePath("tests/formula/fixtures/formulas.xml"));
        std::stringstream text;
        text << in.rdbuf();
        document = Xml(text.str());
        // The parsed node may be the Device element itself or a parent of it. A null name is
        // replaced first, because building a std::string from null is undefined.
        device = std::string(document.getName() ? document.getName() : "") == "Device" ? document
                                                                                       : document.GetChild("Device");
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with access
        // still null. TearDown runs all the same and copes with that.
        ASSERT_FALSE(device.isEmpty());
        access = std::make_unique<Formula::FormulaAccess>(&ObjectLocator::Instance(), values, values);
        access->SetName("Formula");
        access->SetLogger(log4cxx::Logger::getLogger("Gateway.Formula"));
    }
    void TearDown() override {
        System::ValueStore::Set("isGatewayInitialized", false);
        // The access goes first, while the clock, the buffer factory and the registered values and
        // buffers it was built with are still in place.
        access.reset();
        Filter::Integral::SetClock({});
        Database::SetBufferFactory({});
        FormulaFixture::TearDown();
    }

    // Creates the objects and configures every chain, as the gateway core does.
    void Create() {
        access->CreateObjects(device, log4cxx::Logger::getLogger("Gateway.Formula.Objects"), nullptr, nullptr, runner,
                              all);
        // A second pass after all objects exist, so that a chain can look up an object created
        // later than itself.
        for (auto& [id, head] : access->GetFilterHeads()) {
            head->Configure(ObjectLocator::Instance());
        }
    }

    // The start-up of the gateway core: order, first calculation, and once every formula has its
    // first result the gateway reports itself initialised (the buffers then take every result).
    void Start() {
        access->CollectObjectIds();
        access->FirstCalculation();
        // The flag may only be set after this wait. Set sooner, it could let AI_f1's first result
        // into its buffer, which the tests expect to be empty at that point.
        ASSERT_TRUE(WaitFor([&] { return access->IsInitialized(); }));
        System::ValueStore::Set("isGatewayInitialized", true);
    }
    // Gives -1 both for an unknown id, which also fails the test, and for a holder without an
    // event, which does not. A test should therefore not expect -1 as a result.
    double ValueOf(const std::string& id) {
        auto* entry = dynamic_cast<TemplateId<EventPtr>*>(ObjectLocator::Get(id));
        EXPECT_NE(entry, nullptr) << id;
        if (entry == nullptr) return -1;
        EventPtr value = Gateway::Database::LoadHolder(entry->Get());
        return value ? value->GetDouble() : -1;
    }

    // What the formula point's own buffer holds, oldest first.
    std::vector<EventPtr> Held(const std::string& bufferId) {
        auto* entry = dynamic_cast<TemplateId<Database::DataEventBufferInterface>*>(ObjectLocator::Get(bufferId));
        EXPECT_NE(entry, nullptr) << bufferId;
        std::vector<EventPtr> events;
        if (entry == nullptr) return events;
        // A chain may add events while the test reads, so the buffer's mutex is held for the whole
        // walk. The returned pointers share ownership and stay usable after the unlock.
        std::lock_guard<std::mutex> lock(entry->Get()->GetMutex());
        for (auto it = entry->Get()->Begin(); it != entry->Get()->End(); ++it) {
            events.push_back((*it)->GetEvent());
        }
        return events;
    }
    bool HeldCount(const std::string& bufferId, std::size_t count) {
        // Waits for exactly this count, so a buffer that has already gone past it fails. It
        // returns at the first match and does not notice events that come later.
        const bool ok = WaitFor([&] { return Held(bufferId).size() == count; });
        // One failure is added for each held event, so an empty buffer adds none here. Callers
        // must assert the returned value.
        if (!ok) {
            for (const auto& event : Held(bufferId)) ADD_FAILURE() << bufferId << " holds " << *event;
        }
        return ok;
    }
    // The reference stays good when more buffers are added, because the vector holds pointers. An
    // unknown id throws, which gtest reports as a failure.
    BufferDouble& Buffer(const std::string& id) {
        for (auto& buffer : buffers) {
            if (buffer->GetId() == id) return *buffer;
        }
        throw std::runtime_error("no buffer " + id);
    }
    std::vector<std::string> Order() const {
        std::vector<std::string> ids;
        for (auto* object : access->GetCalculationOrder()) ids.push_back(object->GetId());
        return ids;
    }

    XmlConfig::XMLNodeExt document;
    // Creation writes attributes such as class and nullCounter into this tree, and the creation
    // test reads them back from it.
    XmlConfig::XMLNodeExt device;
    std::unique_ptr<Formula::FormulaAccess> access;
    std::vector<Database::DbObject*> all;
};

TEST_F(FormulaAccessTest, CreationWritesClassesAndNullCountersAndOrdersByReference) {
    Create();
    EXPECT_EQ(all.size(), 7u);
    const auto objects = device.GetChild("Objects");
    const auto f1 = objects.FindByAttribute("id", "AI_f1", -1);
    EXPECT_STREQ(f1.GetChild("Buffer").GetAttribute("nullCounter"), "1");
    EXPECT_STREQ(f1.GetChild("Expression").GetAttribute("class"), "ExpressionTwo");
    EXPECT_STREQ(objects.FindByAttribute("id", "DI_f3", -1).GetChild("Expression").GetAttribute("class"),
                 "ExpressionTwoIf");
    EXPECT_STREQ(objects.FindByAttribute("id", "AI_f4", -1).GetChild("Expression").GetAttribute("class"),
                 "ExpressionOne");
    // the expression ids count the element's children: MxValue, Buffer, Expression
    EXPECT_TRUE(ObjectLocator::Contains("AI_f1_expr_3"));
    EXPECT_TRUE(ObjectLocator::Contains("AI_f6_expr_2"));
    access->CollectObjectIds();
    // AI_f2 must come after AI_f1, whose value it reads.
    EXPECT_EQ(Order(), (std::vector<std::string>{"AI_f1", "DI_f3", "AI_f4", "AI_f6", "DI_f7", "AI_f5", "AI_f2"}));
    const auto tree = access->ObjectsToPtree();
    // The tree's keys are positions as text. It begins with DI_f3 while the calculation begins
    // with AI_f1, so the two orders are independent.
    EXPECT_EQ(tree.get<std::string>("0.type"), "DI");
    EXPECT_EQ(tree.get<std::string>("0.id"), "DI_f3");
    EXPECT_EQ(tree.get<std::string>("2.id"), "AI_f1");
    EXPECT_EQ(tree.get<std::string>("2.type"), "AI");
}

TEST_F(FormulaAccessTest, EveryKindComputesFromTheInputs) {
    Create();
    Start();

    // the first results reach the values; the buffers take before the gateway's initialisation
    // only what carries Ingore_init (a constant operand, or a chain that starts with the buffer)
    EXPECT_DOUBLE_EQ(ValueOf("AI_f1_value"), 10.0);
    EXPECT_TRUE(Held("AI_f1_t1_buf").empty());
    EXPECT_DOUBLE_EQ(ValueOf("AI_f2_value"), 8.5);  // after AI_f1: its value is there
    ASSERT_TRUE(HeldCount("AI_f2_t1_buf", 1));
    EXPECT_TRUE(Held("AI_f2_t1_buf")[0]->GetBits().Test(Bitmask::Ingore_init));
    // FFCalc marks a result of the first calculation; the results from pushed events below are
    // checked not to carry it.
    EXPECT_TRUE(Held("AI_f2_t1_buf")[0]->GetBits().Test(Bitmask::FFCalc));
    ASSERT_TRUE(HeldCount("DI_f3_t1_buf", 1));
    EXPECT_EQ(Held("DI_f3_t1_buf")[0]->GetUnsigned(), 2u);
    EXPECT_TRUE(Held("DI_f3_t1_buf")[0]->HasTime());
    ASSERT_TRUE(HeldCount("AI_f6_t1_buf", 1));
    // The square root of u, which is 5.
    EXPECT_NEAR(Held("AI_f6_t1_buf")[0]->GetDouble(), 2.2360679775, 1e-9);
    ASSERT_TRUE(HeldCount("DI_f7_t1_buf", 1));
    // The inversion swaps the two states: the switch is at 2, so the result is 1.
    EXPECT_EQ(Held("DI_f7_t1_buf")[0]->GetUnsigned(), 1u);

    // new input events: u = 4 at 10:00:01, then i = 3 at 10:00:02
    Buffer("AI_u_t1_buf").Push(Analog(4.0, At("2024-01-01 10:00:01")));
    // Waiting between the two pushes keeps both results apart: 4 x 2 = 8 has to be stored before i
    // becomes 3 and gives 4 x 3 = 12.
    ASSERT_TRUE(HeldCount("AI_f1_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_f1_t1_buf")[0]->GetDouble(), 8.0);
    Buffer("AI_i_t1_buf").Push(Analog(3.0, At("2024-01-01 10:00:02")));
    ASSERT_TRUE(HeldCount("AI_f1_t1_buf", 2));
    EXPECT_DOUBLE_EQ(Held("AI_f1_t1_buf")[1]->GetDouble(), 12.0);
    EXPECT_FALSE(Held("AI_f1_t1_buf")[1]->GetBits().Test(Bitmask::FFCalc));
    EXPECT_DOUBLE_EQ(ValueOf("AI_f1_value"), 12.0);
    // the chained point follows
    ASSERT_TRUE(WaitFor([&] { return Held("AI_f2_t1_buf").size() >= 2 && Held("AI_f2_t1_buf").back()->GetDouble() == 10.5; }));

    // the conditional and the inversion follow the switch
    Buffer("DI_s_t1_buf").Push(Digital(1, At("2024-01-01 10:00:03")));
    Buffer("DI_s_t3_buf").Push(Digital(1, At("2024-01-01 10:00:03")));
    ASSERT_TRUE(HeldCount("DI_f3_t1_buf", 2));
    EXPECT_EQ(Held("DI_f3_t1_buf")[1]->GetUnsigned(), 1u);
    // The result takes over the time of the switch event that caused it.
    EXPECT_EQ(Held("DI_f3_t1_buf")[1]->GetTime(), At("2024-01-01 10:00:03"));
    EXPECT_TRUE(Held("DI_f3_t1_buf")[1]->GetBits().Test(Bitmask::Force_Change));
    ASSERT_TRUE(HeldCount("DI_f7_t1_buf", 2));
    EXPECT_EQ(Held("DI_f7_t1_buf")[1]->GetUnsigned(), 2u);
}

TEST_F(FormulaAccessTest, IntegralOfAKnownSignalOnTheInjectedClock) {
    Create();
    Start();
    ASSERT_TRUE(HeldCount("AI_f4_t1_buf", 1));
    EXPECT_DOUBLE_EQ(Held("AI_f4_t1_buf")[0]->GetDouble(), 0.0);  // the located value set to 0

    auto& u = Buffer("AI_u_t2_buf");
    auto& s = Buffer("DI_s_t2_buf");
    auto feed = [&](int64_t at, double value, std::size_t expectedCount) {
        // The clock moves before the push, because the step reads it when the value arrives.
        // Waiting for the count keeps the next move from reaching a step still under way.
        clockMs = kStart + at;
        u.Push(Analog(value));
        return HeldCount("AI_f4_t1_buf", expectedCount);
    };
    // each value counts for the time since the previous step: 2 s x 5, then 1 s x 3
    ASSERT_TRUE(feed(2000, 5.0, 2));
    ASSERT_TRUE(feed(3000, 3.0, 3));
    // switch off at +3.5 s: the sum drops to 0; values while off change nothing
    s.Push(Digital(1, Value::FromEpochMicroseconds((kStart + 3500) * 1000)));
    ASSERT_TRUE(HeldCount("AI_f4_t1_buf", 4));
    clockMs = kStart + 4000;
    u.Push(Analog(4.0));
    // That nothing happens cannot be polled for, so the test allows a fixed pause before it checks
    // the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Held("AI_f4_t1_buf").size(), 4u);
    // on again at +4.5 s; the next step counts from the reset: 3 s x 2.5
    s.Push(Digital(2, Value::FromEpochMicroseconds((kStart + 4500) * 1000)));
    ASSERT_TRUE(feed(6500, 2.5, 5));
    std::vector<double> sums;
    for (const auto& event : Held("AI_f4_t1_buf")) sums.push_back(event->GetDouble());
    EXPECT_EQ(sums, (std::vector<double>{0.0, 10.0, 13.0, 0.0, 7.5}));
}

TEST_F(FormulaAccessTest, AMissingPointDisablesOnlyItsFormula) {
    // The capture must stand before Create so that it also catches lines logged during creation.
    LogCapture capture("Gateway.Formula");
    Create();
    access->CollectObjectIds();
    access->FirstCalculation();
    // A disabled formula must not hold up the start: the access still has to report itself
    // initialised.
    EXPECT_TRUE(WaitFor([&] { return access->IsInitialized(); }));
    std::vector<std::string> lines;
    for (const auto& line : capture.Lines()) {
        if (line.find("AI_f99") != std::string::npos) lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this checks the line's
    // level.
    EXPECT_EQ(lines[0].rfind("ERROR ", 0), 0u);
    EXPECT_DOUBLE_EQ(ValueOf("AI_f1_value"), 10.0);  // the others run
    EXPECT_TRUE(Held("AI_f5_t1_buf").empty());
}

TEST_F(FormulaAccessTest, AFormulaPointNamedOnlyAsAValueIsReportedAndLeftOut) {
    // a second setup: one formula reads a formula point that does not exist, by value only
    document = Xml(
        "<Device><Objects>"
        "<Object type='AI' id='AI_f1' oldId='1' comment='reads a ghost'><Buffer id='AI_f1_t1_buf'/>"
        "<Expression type='AI'><Operation>mul</Operation><a value='AI_f42_value'/><b value='AI_u_value'/>"
        "<Filter class='AddToBuffer'><Target ref='AI_f1_t1_buf'/></Filter></Expression></Object>"
        "<Object type='AI' id='AI_f2' oldId='2' comment='fine'><Buffer id='AI_f2_t1_buf'/>"
        "<Expression type='AI'><Operation>assign</Operation><a value='AI_u_value'/>"
        "<Filter class='AddToBuffer'><Target ref='AI_f2_t1_buf'/></Filter></Expression></Object>"
        "</Objects></Device>");
    // Create reads device, so the fixture's setup has to be replaced there as well.
    device = document;
    LogCapture capture("Gateway.Formula");
    Create();
    access->CollectObjectIds();
    access->FirstCalculation();
    EXPECT_TRUE(WaitFor([&] { return access->IsInitialized(); }));
    EXPECT_EQ(capture.Count("AI_f42"), 1u);
    // isGatewayInitialized is still false here. The first result is taken all the same, because
    // this chain starts with AddToBuffer.
    EXPECT_TRUE(HeldCount("AI_f2_t1_buf", 1));
    EXPECT_TRUE(Held("AI_f1_t1_buf").empty());
}

TEST_F(FormulaAccessTest, RefusedOperationsAndTypes) {
    document = Xml(
        "<Device><Objects><Object type='AI' id='AI_f1' comment='c'><Expression type='AI'><Operation>Add</Operation>"
        "</Expression></Object></Objects></Device>");
    try {
        // Called directly, since the exception leaves before there are chains to configure. Any
        // other exception type escapes the catch and fails the test.
        access->CreateObjects(document, nullptr, nullptr, nullptr, runner, all);
        FAIL() << "no exception";
    } catch (const Filter::UnknownFilterException& e) {
        // The comparison is exact: the text ends after the colon and the space, without the
        // refused operation's name.
        EXPECT_STREQ(e.what(), "Unknown filter: ");
    }
    document = Xml(
        "<Device><Objects><Object type='DO' id='DO_f1' comment='c'><Expression type='DI'><Operation>not</Operation>"
        "<a value='DI_s_value'/></Expression></Object></Objects></Device>");
    try {
        access->CreateObjects(document, nullptr, nullptr, nullptr, runner, all);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown object type");
    }
    // The expression is built and registered before the object's type is refused. It is the
    // object's only child, hence the 1 in its id.
    EXPECT_TRUE(ObjectLocator::Contains("DO_f1_expr_1"));  // what was made stays registered
    EXPECT_TRUE(access->IsInitialized());                  // no objects: nothing to wait for
}

}  // namespace
