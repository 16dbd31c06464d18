/*
 * Checks the filters that decide where an event goes: to several branches, to a chain known by
 * name, into buffers or into a stored latest value. The last tests then run whole roads from an
 * input object through its chain to a buffer. Targets are named in XML and looked up in the object
 * locator at Configure, so a test registers them first, configures next and calls last. The
 * gateway's state is read from the value store and counters go to the metrics registry. Both are
 * shared by the process, so the fixture resets them.
 */
#include "database/AccessFactories.h"
#include "database/Events.h"
#include "database/InputObject.h"
#include "database/ProtocolAccess.h"
#include "filter/FilterFactory.h"
#include "database/LatestValuesInterface.h"
#include "filter/Deadband.h"
#include "filter/Scale.h"
#include "filter/AddToBuffer.h"
#include "filter/Mathematical.h"
#include "filter/Proxy.h"
#include "filter/Reference.h"
#include "filter/UpdateLatest.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "runtime/TaskIo.h"
#include "runtime/ValueStore.h"
#include "storage/MemoryBuffer.h"

#include "FilterTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace Gateway::Filter;
using namespace Gateway::Value;
using namespace lumox::test;
using Gateway::ObjectLocator;
using Gateway::TemplateId;

namespace {

using Holder = boost::shared_ptr<EventInterface>;

// Value holders registered in the object locator, as the latest-values store does.
class ValuesStub : public LatestValues {
public:
    // The locator entries point at holders_, so they are removed here, before the map is
    // destroyed.
    ~ValuesStub() override {
        for (auto& entry : holders_) {
            ObjectLocator::Remove(entry.first);
        }
    }
    ValueSharedPtrType* InitialValue(const std::string& id, ValueSharedPtrType value) override {
        auto& holder = holders_[id];
        // A second call for the same id destroys the earlier holder, so pointers returned for that
        // id before must not be used any more.
        holder = std::make_unique<ValueSharedPtrType>(value);
        // What is registered is the address of the holder, not of an event. Whoever looks it up
        // therefore sees each new event put into the holder later.
        ObjectLocator::Add(new TemplateId<ValueSharedPtrType>(id, holder.get()), id);
        return holder.get();
    }
    // An unknown id throws std::out_of_range from at(); it does not give a null pointer.
    ValueSharedPtrType* Find(const std::string& id) override { return holders_.at(id).get(); }
    bool IsChanged() override { return false; }
    // Keeps the argument of each write, so a test can check how often the store was written and
    // with which flag.
    void Serialize(bool full) override { serialized.push_back(full); }
    void DoSnapshot(const std::string&) override {}
    std::vector<DatabaseRow> DoSnapshot() override { return {}; }
    nlohmann::json ToJson() override { return nlohmann::json::object(); }
    void FromJson(const nlohmann::json&) override {}

    std::vector<bool> serialized;

private:
    std::map<std::string, std::unique_ptr<ValueSharedPtrType>> holders_;
};

// Registers an entry in the object locator for the life of the test.
class Registered {
public:
    // T comes from the pointer's static type, and the entry is stored under that type. Callers
    // therefore cast to the interface that the filter under test will look for.
    template <class T>
    Registered(const std::string& name, T* object) : name_(name) {
        ObjectLocator::Add(new TemplateId<T>(name, object), name);
    }
    // Declare this after the object it registers: locals are destroyed in reverse order, so the
    // entry is gone before the object is.
    ~Registered() { ObjectLocator::Remove(name_); }

private:
    std::string name_;
};

// A branch that fails in one of two ways: with NoChange, the normal end of an event, or with a
// real error. Update fails with an error in both cases.
class Thrower : public FilterBase {
public:
    explicit Thrower(bool noChange) : noChange_(noChange) {}
    void Call(const EventPtr&) override {
        // Counted before the throw, so a test can see that the call arrived.
        ++calls;
        if (noChange_) {
            throw NoChange();
        }
        throw std::runtime_error("next filter not available");
    }
    void Update() override { throw std::runtime_error("cannot update"); }
    int calls = 0;

private:
    bool noChange_;
};

// Stands for a filter that turns values into output commands.
class CommandStub : public Recorder, public CommandIssuer {
    // The text is given here because the proxy's warning quotes the description of the branch it
    // spared.
    void PrintOn(std::ostream& os) const override { os << "Filter: [DO_1_filter]\nOutputController"; }
};

class RoutingTest : public ::testing::Test {
protected:
    // Cleared before and after each test: before, because tests outside this fixture write to the
    // same store and registry; after, so that they find no flag left over.
    void SetUp() override {
        MetricsRegistry::Instance().Reset();
        Gateway::System::ValueStore::Instance().Clear();
    }
    void TearDown() override { Gateway::System::ValueStore::Instance().Clear(); }
};

}  // namespace

// ---- proxy ----

TEST_F(RoutingTest, ProxyHandsTheEventToEveryBranchWhateverOneOfThemDoes) {
    LogCapture log("Gateway.Filter.Proxy.AI_5_filter");
    Proxy proxy("AI_5_filter");
    proxy.Call(Analog(1.0));  // no branches: nothing happens
    auto* first = new Recorder;
    auto* stopper = new Thrower(true);
    auto* broken = new Thrower(false);
    auto* last = new Recorder;
    proxy.AddNext(first);
    proxy.AddNext(std::unique_ptr<FilterInterface>(stopper));
    proxy.AddNext(broken);
    proxy.AddNext(last);
    EXPECT_EQ(proxy.BranchCount(), 4u);
    // An empty branch is refused when it is added, so it cannot become a null call at the first
    // event.
    EXPECT_THROW(proxy.AddNext(std::unique_ptr<FilterInterface>()), std::exception);
    auto event = Analog(2.0);
    EXPECT_NO_THROW(proxy.Call(event));
    // The pointers are compared, so this proves that each branch got the same event and not a
    // copy. The two throwing branches stand between first and last, so last is reached only if
    // neither of them ends the round.
    EXPECT_EQ(first->events.at(0), event);
    EXPECT_EQ(last->events.at(0), event);
    EXPECT_EQ(stopper->calls, 1);
    // NoChange from a branch is a normal end and leaves no line; the real error from the next
    // branch is written once, under the proxy's own id.
    EXPECT_EQ(log.Count("Filter::NoChange"), 0u);
    EXPECT_EQ(log.Count("ERROR Filter chain of 'AI_5_filter' failed: next filter not available"), 1u);
    // With several branches there is no single next filter, so Next throws even though branches
    // exist.
    EXPECT_THROW(proxy.Next(), std::runtime_error);

    proxy.Update();
    EXPECT_EQ(first->updates, 1);
    EXPECT_EQ(last->updates, 1);
    // Both throwing branches fail in Update, whatever their flag, so there are two lines. The
    // recorder behind them is still updated.
    EXPECT_EQ(log.Count("ERROR Update caught exception: cannot update"), 2u);

    proxy.Configure(ObjectLocator::Instance());
    EXPECT_EQ(first->configured, 1);
    EXPECT_EQ(last->configured, 1);
    // Each branch's description is followed by an empty line, in the order of adding. The two
    // throwers were built without a name and print as [none].
    EXPECT_EQ(Describe(proxy), "Filter: [AI_5_filter]\nProxy\nFilter: [recorder]\n\nFilter: [none]\n\n"
                               "Filter: [none]\n\nFilter: [recorder]\n\n");
}

TEST_F(RoutingTest, ProxyKeepsValuesThatAreNotANumberFromOutputCommands) {
    LogCapture log("Gateway.Filter.Proxy.p");
    Proxy proxy("p");
    // The two branches differ in that this one is a CommandIssuer. It must not be handed NaN,
    // while the plain recorder beside it still gets the value.
    auto* command = new CommandStub;
    auto* buffer = new Recorder;
    proxy.AddNext(command);
    proxy.AddNext(buffer);
    proxy.Call(Analog(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(command->Count(), 0u);
    EXPECT_EQ(buffer->Count(), 1u);
    EXPECT_EQ(log.Count("WARN NaN filtered out for Filter: [DO_1_filter]\nOutputController"), 1u);
    // An ordinary number reaches the command branch, so the zero above came from the NaN and not
    // from a branch that is cut off.
    proxy.Call(Analog(1.0));
    EXPECT_EQ(command->Count(), 1u);
}

// ---- reference ----

TEST_F(RoutingTest, ReferenceFeedsTheRegisteredChain) {
    auto* shared = new Recorder;
    // sharedHead owns both links and stays the owner: the locator entry and the reference merely
    // point at the chain.
    std::unique_ptr<FilterInterface> sharedHead(Link(new DoNothing, shared));
    Registered entry("shared_chain_ref", sharedHead.get());
    Reference reference(Xml("<Filter class='Ref' ref='shared_chain_ref'/>"), "AI_6_filter");
    // Before Configure has looked the name up there is nothing to follow, so Next throws.
    EXPECT_THROW(reference.Next(), std::runtime_error);
    reference.Configure(ObjectLocator::Instance());
    ASSERT_TRUE(reference.IsResolved());
    EXPECT_EQ(reference.Next(), sharedHead.get());
    auto event = Analog(4.0);
    reference.Call(event);
    EXPECT_EQ(shared->events.at(0), event);
    // The head's description, not the rest of the chain.
    EXPECT_EQ(Describe(reference), "Filter: [AI_6_filter]\nReference\nDoNothing\n");
}

TEST_F(RoutingTest, UnresolvedReferenceReportsAtConfigureAndAtEveryEvent) {
    LogCapture log("Gateway.Filter.Reference.AI_7_filter");
    Reference reference(Xml("<Filter class='Ref' ref='no_such_chain'/>"), "AI_7_filter");
    reference.Configure(ObjectLocator::Instance());
    // Configure reports the unknown name and returns normally, so one wrong reference does not end
    // the set-up of the rest.
    EXPECT_EQ(log.Count("ERROR Configure error: IdNotFound 'no_such_chain'"), 1u);
    // Without a target, an event is dropped with a line and no exception: two events, two lines.
    reference.Call(Analog(1.0));
    reference.Call(Analog(2.0));
    EXPECT_EQ(log.Count("but not ref. noop"), 2u);

    // A name of another kind (a buffer) is refused rather than used as a chain.
    BufferStub buffer("buf_ref_kind");
    // The cast makes the locator keep the entry as a buffer interface. The name is then found, but
    // with the wrong kind, which is another error than an unknown id.
    Registered entry("buf_ref_kind", static_cast<Gateway::Database::DataEventBufferInterface*>(&buffer));
    Reference wrong(Xml("<Filter class='Ref' ref='buf_ref_kind'/>"), "AI_7_filter");
    wrong.Configure(ObjectLocator::Instance());
    EXPECT_FALSE(wrong.IsResolved());
    EXPECT_EQ(log.Count("'buf_ref_kind' is not a filter chain"), 1u);
}

TEST_F(RoutingTest, ReferenceLoopIsBrokenWithAnError) {
    Reference reference(Xml("<Filter class='Ref' ref='self_loop_ref'/>"), "loop");
    // The reference is registered under the very name it refers to, so following it leads back to
    // itself. Unchecked, Call would recurse until the stack is used up.
    Registered entry("self_loop_ref", static_cast<FilterInterface*>(&reference));
    reference.Configure(ObjectLocator::Instance());
    try {
        reference.Call(Analog(1.0));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The text names the entry the loop goes through, which is what a maintainer needs to find
        // it in the setup.
        EXPECT_STREQ(e.what(), "reference loop through 'self_loop_ref'");
    }
}

// ---- add to buffer ----

namespace {

// Members are built in this order and destroyed in reverse, so each registration goes before the
// buffer it points at. Keep the registrations below the buffers.
struct Buffers {
    BufferStub regular1{"DI_buf_1"};
    BufferStub regular2{"DI_buf_2"};
    BufferStub diagnostics{"DI_diag"};
    Registered r1{"DI_buf_1", static_cast<Gateway::Database::DataEventBufferInterface*>(&regular1)};
    Registered r2{"DI_buf_2", static_cast<Gateway::Database::DataEventBufferInterface*>(&regular2)};
    Registered r3{"DI_diag", static_cast<Gateway::Database::DataEventBufferInterface*>(&diagnostics)};
};

// Seven Target elements that give three targets: two regular ones, where an empty "for" counts as
// regular, and one for diagnostics. The lower-case "diagnostics", the empty ref, the absent ref
// and the unknown id add none.
const char* kTargets =
    "<Filter class='AddToBuffer'>"
    "<Target ref='DI_buf_1'/><Target ref='DI_diag' for='Diagnostics'/><Target ref='DI_buf_2' for=''/>"
    "<Target ref='DI_buf_1' for='diagnostics'/><Target ref=''/><Target/><Target ref='DI_missing'/>"
    "</Filter>";

}  // namespace

TEST_F(RoutingTest, AddToBufferHoldsBackUntilTheGatewayIsInitialised) {
    LogCapture log("Gateway.Filter.AddToBuffer");
    Buffers buffers;
    AddToBuffer filter(Xml(kTargets), "DI_1_filter");
    filter.Configure(ObjectLocator::Instance());
    // The unknown id is reported once, and the other targets are resolved all the same.
    EXPECT_EQ(log.Count("ERROR IdNotFound 'DI_missing'"), 1u);
    EXPECT_EQ(filter.GetTargets().size(), 2u);
    EXPECT_EQ(filter.GetDiagnosticsTargets().size(), 1u);

    // A unit of a redundant pair that stands by buffers nothing; one that took over buffers
    // every value while it initialises again.
    struct Case {
        bool initialised;
        uint32_t bits;
        bool buffered;
        // The metric that must stand at 1 after a refusal, null for a value that is buffered.
        const char* counter;
        // The defaults let the rows without a redundant pair leave both flags out.
        bool standingBy = false;
        bool tookOver = false;
    };
    // Read the rows as an order of precedence. Standing by refuses everything, even with
    // Ingore_init or after a takeover. A first calculation is refused next, unless FFControl or
    // Ingore_init comes with it. An uninitialised gateway refuses what is left, unless Ingore_init
    // is set or the unit took over.
    const std::vector<Case> cases = {
        {false, 0, false, "input_events_drop_not_initialized_total"},
        {false, Bitmask::Ingore_init, true, nullptr},
        {true, 0, true, nullptr},
        {true, Bitmask::FFCalc, false, "input_events_drop_first_calc_total"},
        {true, Bitmask::FFCalc | Bitmask::FFControl, true, nullptr},
        {true, Bitmask::FFCalc | Bitmask::Ingore_init, true, nullptr},
        {true, 0, false, "input_events_drop_standing_by_total", true},
        {true, Bitmask::Ingore_init, false, "input_events_drop_standing_by_total", true},
        {false, 0, false, "input_events_drop_standing_by_total", true, true},
        {false, 0, true, nullptr, false, true},
        {false, Bitmask::FFCalc, false, "input_events_drop_first_calc_total", false, true},
    };
    std::size_t diagnosed = 0;
    std::size_t buffered = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // The metrics start from zero in each case, while the buffers are not emptied. That is why
        // the queue sizes are compared with running totals.
        MetricsRegistry::Instance().Reset();
        Gateway::System::ValueStore::Set("isGatewayInitialized", cases[i].initialised);
        Gateway::System::ValueStore::Set("isGatewayStandingBy", cases[i].standingBy);
        Gateway::System::ValueStore::Set("isGatewayTakenOver", cases[i].tookOver);
        // A refusal shows in the metric and the log but not as an exception.
        EXPECT_NO_THROW(filter.Call(Digital(2, cases[i].bits)));
        // The diagnostics buffer gets each event, refused or not, so its size rises by one per
        // case.
        EXPECT_EQ(buffers.diagnostics.GetQueueSize(), ++diagnosed);
        buffered += cases[i].buffered ? 1 : 0;
        EXPECT_EQ(buffers.regular1.GetQueueSize(), buffered);
        // Both regular targets move together. The metric still rises by one for the two of them,
        // because it counts events and not pushes.
        EXPECT_EQ(buffers.regular2.GetQueueSize(), buffered);
        EXPECT_EQ(MetricsRegistry::Get("input_events_buffered_total"), cases[i].buffered ? 1u : 0u);
        if (cases[i].counter != nullptr) {
            EXPECT_EQ(MetricsRegistry::Get(cases[i].counter), 1u);
        }
    }
    EXPECT_EQ(log.Count("WARN Abort buffering. GW not initialized and ignore init flag not set, "), 1u);
    // Two rows meet this refusal: the plain FFCalc on an initialised gateway, and the one on a
    // unit that took over. The second gets the same text although its initialised flag is false.
    EXPECT_EQ(log.Count("WARN Abort buffering. GW initialized and BIT_FORMULA_FIRST_CALC set, "), 2u);
    Gateway::System::ValueStore::Set("isGatewayStandingBy", false);
    Gateway::System::ValueStore::Set("isGatewayTakenOver", false);
    // The description lists the two regular targets; the diagnostics target is not in it.
    EXPECT_EQ(Describe(filter), "Filter: [DI_1_filter]\nAddToBuffer: \nmTargets: 2\n"
                                "DataEventBuffer id: DI_buf_1\n\nDataEventBuffer id: DI_buf_2\n\n");
}

// Before the gateway is initialised every polled value is refused: one line per object kind,
// then counted; the counts are told when the gateway is initialised.
TEST_F(RoutingTest, ValuesRefusedBeforeInitialisationAreLoggedOncePerKindWithACount) {
    Buffers buffers;
    std::vector<std::unique_ptr<AddToBuffer>> filters;
    // Many filters, each with its own name, so that a limit kept per filter would show up as 80
    // lines per kind.
    for (int i = 0; i < 80; ++i) {
        filters.push_back(std::make_unique<AddToBuffer>(Xml("<Filter class='AddToBuffer'><Target ref='DI_buf_1'/></Filter>"),
                                                        "P_" + std::to_string(i) + "_filter"));
        filters.back()->Configure(ObjectLocator::Instance());
    }
    // What earlier tests left untold is told before the capture starts.
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    filters[0]->Call(Digital(1, 0));
    LogCapture log("Gateway.Filter.AddToBuffer", log4cxx::Level::getInfo());
    Gateway::System::ValueStore::Set("isGatewayInitialized", false);
    // 160 values are refused, 80 of each kind. One line per kind is written at once, which leaves
    // 79 per kind to be counted.
    for (auto& filter : filters) {
        filter->Call(Digital(2, 0));
        filter->Call(Gateway::Value::MakeAnalogEvent(1.5, 0, {}));
    }
    EXPECT_EQ(log.Count("WARN Abort buffering. GW not initialized and ignore init flag not set, "), 2u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("later values of DI objects are counted until the gateway is initialized"), 1u);
    EXPECT_EQ(log.Count("later values of AI objects are counted until the gateway is initialized"), 1u);
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    // Two calls follow the initialisation, but the counts may be told once. The four lines in all
    // are two warnings and two totals.
    filters[0]->Call(Digital(1, 0));
    filters[1]->Call(Digital(1, 0));
    EXPECT_EQ(log.Count("WARN Abort buffering. GW not initialized: values of DI objects not buffered: 79 more times"), 1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("WARN Abort buffering. GW not initialized: values of AI objects not buffered: 79 more times"), 1u);
    EXPECT_EQ(log.Lines().size(), 4u) << ::testing::PrintToString(log.Lines());
}

TEST_F(RoutingTest, ACommandHeldBackBeforeInitialisationIsRefusedToItsSender) {
    // A command that cannot reach its target's buffer yet is answered at once with a negative
    // confirmation that the sender's own buffer takes before initialisation; values and
    // answers passing the same filter are held back without an answer.
    LogCapture log("Gateway.Filter.AddToBuffer.DO_1_filter");
    Buffers buffers;
    AddToBuffer filter(Xml(kTargets), "DO_1_filter");
    filter.Configure(ObjectLocator::Instance());
    Recorder sender;
    struct Case {
        const char* name;
        bool initialised;
        uint32_t bits;
        bool withSender;
        // True where the sender must get a negative confirmation: the gateway is not initialised,
        // the event has a sender, and its bits do not mark it as an answer itself. Answering an
        // answer would send messages back and forth.
        bool refused;
    };
    const Case cases[] = {
        {"select", false, Bitmask::Select_Command | Bitmask::Activation, true, true},
        {"execute", false, Bitmask::Activation, true, true},
        {"command without a way back", false, Bitmask::Activation, false, false},
        {"answer of a device", false, Bitmask::Activation | Bitmask::Response, true, false},
        {"negative answer", false, Bitmask::Negative_Response, true, false},
        {"termination", false, Bitmask::Execution_Finished, true, false},
        {"initialised", true, Bitmask::Activation, true, false},
    };
    std::size_t answers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway::System::ValueStore::Set("isGatewayInitialized", c.initialised);
        // Refusing a command is not an error for the caller, so nothing is thrown in any row.
        EXPECT_NO_THROW(filter.Call(boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), c.bits, T0(),
                                                                            c.withSender ? &sender : nullptr)));
        answers += c.refused ? 1 : 0;
        // The running total is 1 after the select, 2 after the execute and stays 2 to the end.
        // ASSERT is used because the next lines read the last answer, which would not exist in an
        // empty recorder.
        ASSERT_EQ(sender.Count(), answers);
        if (c.refused) {
            const EventPtr& answer = sender.events.back();
            // The answer keeps the bits of the command and adds two, so a refused select still
            // shows as a select. Its value is the command's own, here 2.
            EXPECT_EQ(answer->GetBits().Word(), c.bits | Bitmask::Ingore_init | Bitmask::Negative_Response);
            EXPECT_EQ(answer->GetValue().GetUnsigned(), 2u);
        }
    }
    // Of the seven rows only the last runs on an initialised gateway, so one entry is in the
    // buffer.
    EXPECT_EQ(buffers.regular1.GetQueueSize(), 1u);
    EXPECT_EQ(log.Count("WARN Command refused, GW not initialized: "), 2u);
}

TEST_F(RoutingTest, AddToBufferGoesOnAfterAFailingTargetAndNeverCallsNext) {
    LogCapture log("Gateway.Filter.AddToBuffer.DI_2_filter");
    Buffers buffers;
    // DI_buf_1 comes first in the target list, so its failure happens before DI_buf_2 has had its
    // turn.
    buffers.regular1.failPush = true;
    AddToBuffer filter(Xml(kTargets), "DI_2_filter");
    auto* after = new Recorder;
    filter.AddNext(after);
    filter.Configure(ObjectLocator::Instance());
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    filter.Call(Digital(1));
    EXPECT_EQ(buffers.regular2.GetQueueSize(), 1u);
    // The event counts as buffered since one target took it; the failed push is counted apart.
    EXPECT_EQ(MetricsRegistry::Get("input_events_buffered_total"), 1u);
    EXPECT_EQ(MetricsRegistry::Get("input_events_buffer_push_error_total"), 1u);
    EXPECT_EQ(log.Count("ERROR Abort buffering. Call error: disk full"), 1u);
    // The filter ends its chain: a link hung behind it is owned like any other but gets no event.
    EXPECT_EQ(after->Count(), 0u);

    AddToBuffer empty(Xml("<Filter class='AddToBuffer'/>"), "DI_3_filter");
    MetricsRegistry::Instance().Reset();
    // There is no target at all, so the event goes nowhere and must not be counted as buffered,
    // although the gateway is initialised.
    empty.Call(Digital(1));
    EXPECT_EQ(MetricsRegistry::Get("input_events_buffered_total"), 0u);
}

// ---- update latest ----

namespace {

class UpdateLatestTest : public RoutingTest {
protected:
    void SetUp() override {
        RoutingTest::SetUp();
        // Set before a test builds its first filter, and erased again in TearDown because the
        // settings are shared by the process and the base fixture does not clear them.
        Gateway::System::Settings::Instance().Set("db.sync.output.presync", boost::any(true));
    }
    void TearDown() override {
        Gateway::System::Settings::Instance().Erase("db.sync.output.presync");
        RoutingTest::TearDown();
    }

    // Builds the filter with a recorder behind it and configures it at once, so the target must be
    // registered before the call. Without noFlags the attribute is left out altogether.
    std::unique_ptr<UpdateLatest> Make(const std::string& target, const char* noFlags = nullptr) {
        std::string element = "<Filter class='UpdateValue'";
        if (noFlags != nullptr) {
            element += std::string(" NoFlags='") + noFlags + "'";
        }
        element += "><Target ref='" + target + "'/></Filter>";
        // Each call points end at a new recorder that belongs to the filter being returned. It
        // must not be used after that filter is gone, and the recorder of an earlier call is no
        // longer reachable through it.
        end = new Recorder;
        // The filter is given the outputs store here. Targets registered through values are found
        // by way of the locator and cause no write of that store.
        auto filter = std::make_unique<UpdateLatest>(Xml(element), "chain", &outputs);
        filter->AddNext(end);
        filter->Configure(ObjectLocator::Instance());
        return filter;
    }

    ValuesStub values;
    ValuesStub outputs;
    Recorder* end = nullptr;
};

}  // namespace

TEST_F(UpdateLatestTest, CopiesTheEventIntoTheTargetAndPassesItOn) {
    Holder* holder = values.InitialValue("AI_17", Holder());
    auto filter = Make("AI_17");
    auto event = Analog(12.5, 0x2007);
    filter->Call(event);
    // Pointers are compared: the target shares the event that passes on and holds no copy.
    EXPECT_EQ(*holder, event);
    EXPECT_EQ(end->events.at(0), event);
    EXPECT_EQ(event->GetBits().Word(), 0x2007u);
    EXPECT_TRUE(outputs.serialized.empty());
    EXPECT_EQ(Describe(*filter), "Filter: [chain]\nUpdateValue\nmpId: AI_17\n");

    auto cleared = Make("AI_17", "true");
    cleared->Call(event);
    // NoFlags='true' takes the low bits 0x7 out of 0x2007 and leaves 0x2000. The event itself is
    // changed, so the links behind see the cleared bits too.
    EXPECT_EQ(event->GetBits().Word(), 0x2000u);
    auto lenient = Make("AI_17", "yes");
    auto other = Analog(1.0, 0x7);
    lenient->Call(other);
    // "yes" does not count as true, so the bits stay at 0x7.
    EXPECT_EQ(other->GetBits().Word(), 0x7u);

    // The last link of its chain: the event is stored and the chain ends there, without an
    // exception.
    auto last = Make("AI_17");
    // Resetting the link destroys the recorder behind this filter. From here on end points at
    // nothing valid, and the result is read from the holder.
    last->NextRef().reset();
    auto stored = Analog(3.0);
    EXPECT_NO_THROW(last->Call(stored));
    EXPECT_EQ(*holder, stored);
}

TEST_F(UpdateLatestTest, OutputTargetsWriteTheOutputsStoreAtOnce) {
    outputs.InitialValue("DO_3", Holder());
    auto filter = Make("DO_3");
    filter->Call(Digital(2));
    filter->Call(Digital(1));
    // One write per event, at once and each time with the flag from the presync setting.
    EXPECT_EQ(outputs.serialized, (std::vector<bool>{true, true}));
    Gateway::System::Settings::Instance().Set("db.sync.output.presync", boost::any(false));
    // A new filter is built after the setting was changed. The store is still written with presync
    // off, but with false as the argument.
    auto partial = Make("DO_3");
    partial->Call(Digital(2));
    EXPECT_EQ(outputs.serialized.back(), false);
}

TEST_F(UpdateLatestTest, UnknownTargetIsReportedAndEventsStillPass) {
    LogCapture log("Gateway.Filter.UpdateLatest.chain");
    auto filter = Make("AI_nowhere");
    EXPECT_EQ(log.Count("ERROR Configure, id not found, IdNotFound 'AI_nowhere'"), 1u);
    // The lookup fails without an exception. The filter merely has nothing to update and works as
    // a plain link from then on.
    EXPECT_FALSE(filter->HasTarget());
    auto event = Analog(1.0);
    filter->Call(event);
    EXPECT_EQ(end->events.at(0), event);
}

TEST_F(UpdateLatestTest, MessageBuildingAndApplying) {
    Holder* holder = values.InitialValue("AI_17", Holder());
    auto filter = Make("AI_17");
    const auto time = boost::posix_time::time_from_string("2021-01-01 00:00:00.250");
    auto event = MakeAnalogEvent(12.5, 0x10, time);
    const std::string text = filter->ToJson(*event);
    // nlohmann::json sorts the keys, which makes the text predictable. The bits 0x10 are written
    // as 16, and the time as milliseconds since 1970: 1609459200 seconds for the first of January
    // 2021, plus 250.
    EXPECT_EQ(text, R"({"TYPE":"UPDATE_LATEST_EVT","bid":"AI_17","f":16,"is_time":true,"t":1609459200250,"v":12.5})");

    filter->SyncState(text);
    ASSERT_TRUE(*holder);
    // The message builds a new event and puts it into the target. It is not sent down the chain,
    // so the recorder behind stays empty.
    EXPECT_NE(*holder, event);
    EXPECT_NE(dynamic_cast<AnalogEvent*>(holder->get()), nullptr);
    EXPECT_DOUBLE_EQ((*holder)->GetDouble(), 12.5);
    EXPECT_EQ((*holder)->GetBits().Word(), 16u);
    EXPECT_EQ((*holder)->GetTime(), time);
    EXPECT_EQ(end->Count(), 0u);

    // A copy of the shared pointer: comparing with it shows whether the target was replaced, even
    // by an event of equal value.
    const Holder before = *holder;
    filter->SyncState(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"AI_18","f":0,"is_time":false,"v":1})");
    // A message for another target, or of another type, is left alone without an error, so a
    // filter may be offered messages that are not meant for it.
    filter->SyncState(R"({"TYPE":"OTHER","bid":"AI_17"})");
    EXPECT_EQ(*holder, before);
    filter->SyncState(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"AI_17","f":1,"is_time":false,"v":-2})");
    EXPECT_FALSE((*holder)->HasTime());
    EXPECT_DOUBLE_EQ((*holder)->GetDouble(), -2);

    // Broken messages do throw, so whoever delivers them has to catch: text that is not JSON, a
    // TYPE that is not a string, and is_time set without a "t".
    EXPECT_THROW(filter->SyncState("{not json"), nlohmann::json::parse_error);
    EXPECT_THROW(filter->SyncState(R"({"TYPE":1})"), nlohmann::json::type_error);
    EXPECT_THROW(filter->SyncState(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"AI_17","f":1,"is_time":true,"v":1})"),
                 nlohmann::json::exception);
    EXPECT_DOUBLE_EQ((*holder)->GetDouble(), -2);  // unchanged by the broken message
}

TEST_F(UpdateLatestTest, MessagesByTargetKind) {
    Holder* di = values.InitialValue("DI_8", Holder());
    Holder* cn = values.InitialValue("CN_8", Holder());
    Holder* ao = outputs.InitialValue("AO_8", Holder());
    auto toDi = Make("DI_8");
    toDi->FromJson(nlohmann::json::parse(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"DI_8","f":0,"is_time":false,"v":2})"));
    // The message carries no type for the value; the class of the new event follows the target: a
    // digital input for DI_8, a counter for CN_8.
    ASSERT_NE(dynamic_cast<DigitalInputEvent*>(di->get()), nullptr);
    EXPECT_EQ((*di)->GetUnsigned(), 2u);
    auto toCn = Make("CN_8");
    toCn->FromJson(nlohmann::json::parse(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"CN_8","f":0,"is_time":false,"v":42})"));
    ASSERT_NE(dynamic_cast<CounterEvent*>(cn->get()), nullptr);
    EXPECT_EQ((*cn)->GetInt(), 42);
    auto toAo = Make("AO_8");
    toAo->FromJson(nlohmann::json::parse(R"({"TYPE":"UPDATE_LATEST_EVT","bid":"AO_8","f":0,"is_time":false,"v":3})"));
    // A message for an output target changes nothing: the holder stays empty and the outputs store
    // is not written.
    EXPECT_FALSE(*ao);
    EXPECT_TRUE(outputs.serialized.empty());

    // Neither a target nor an outputs store. The description then has an empty id, and a message
    // built from the filter carries "n/a" as its bid.
    UpdateLatest unconfigured(Xml("<Filter class='UpdateValue'/>"), "x", nullptr);
    EXPECT_EQ(Describe(unconfigured), "Filter: [x]\nUpdateValue\nmpId: \n");
    EXPECT_NE(unconfigured.ToJson(*Analog(1.0)).find(R"("bid":"n/a")"), std::string::npos);
}

// A value's time is the time of its last change: readings that repeat the value and its quality
// (polls of a value that stands still, an interrogation's or a cyclic report's repeat) leave the
// target's time where it was, while each event passes on with its own time; a new value, a new
// quality, a forced change, a reading without a time and the first reading after the value of the
// setup or of the store take the reading's time. The partner's
// copy of the value follows the same rule; an output takes every state it is given.
TEST_F(UpdateLatestTest, AValuesTimeIsTheTimeOfItsLastChange) {
    using boost::posix_time::seconds;
    struct Reading {
        double value;
        uint32_t bits;
        int at;        // seconds after T0; -1: no time
        int expected;  // the target's time after it, in seconds after T0; -1: none
    };
    struct Case {
        const char* what;
        // The prefix picks the store and the class of the events below, so a new row must begin
        // with AI, DI or DO.
        std::string target;
        std::vector<Reading> readings;
    };
    const uint32_t gi = Bitmask::GI;
    const uint32_t cyclic = Bitmask::Cyclic;
    const uint32_t forced = Bitmask::Force_Change;
    const uint32_t invalid = Bitmask::Invalid;
    const uint32_t notTopical = Bitmask::NotTopical;
    const uint32_t setup = Bitmask::Setup;
    const uint32_t cache = Bitmask::Cache;
    // In the second row 5 is first seen at 0, and its repeat at 1 keeps that time; 6 arrives at 2,
    // and its repeat keeps 2; the return to 5 at 4 is a change again. In the sixth row the reading
    // without a time leaves the target with none, so the next reading supplies its own, 2, which
    // the repeat at 3 keeps.
    const std::vector<Case> cases = {
        {"a value polled again and again", "AI_1", {{5, 0, 0, 0}, {5, 0, 1, 0}, {5, 0, 2, 0}, {5, 0, 3, 0}}},
        {"a value that changes", "AI_2", {{5, 0, 0, 0}, {5, 0, 1, 0}, {6, 0, 2, 2}, {6, 0, 3, 2}, {5, 0, 4, 4}}},
        {"a quality that changes", "AI_3",
         {{5, 0, 0, 0}, {5, notTopical, 1, 1}, {5, notTopical, 2, 1}, {5, 0, 3, 3}, {5, invalid, 4, 4}}},
        {"an interrogation's and a cyclic report's repeat", "AI_4",
         {{5, 0, 0, 0}, {5, gi, 1, 0}, {5, cyclic, 2, 0}, {5, 0, 3, 0}, {7, gi, 4, 4}}},
        {"a forced change", "AI_5", {{5, 0, 0, 0}, {5, forced, 1, 1}, {5, 0, 2, 1}}},
        {"a reading without a time", "AI_6", {{5, 0, 0, 0}, {5, 0, -1, -1}, {5, 0, 2, 2}, {5, 0, 3, 2}}},
        {"a digital input", "DI_7", {{1, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 2}, {2, gi, 3, 2}}},
        {"an output", "DO_8", {{1, 0, 0, 0}, {1, 0, 1, 1}, {1, 0, 2, 2}}},
        {"the value of the setup", "AI_9", {{5, setup, 0, 0}, {5, 0, 1, 1}, {5, 0, 2, 1}}},
        {"the value of the store", "AI_10", {{5, cache, 0, 0}, {5, 0, 1, 1}, {5, 0, 2, 1}}},
    };
    // A negative offset becomes not_a_date_time, boost's value for "no time", which compares equal
    // to itself. The same lambda can therefore build both the readings and the expected times.
    const auto timeAt = [](int at) {
        return at < 0 ? boost::posix_time::ptime(boost::posix_time::not_a_date_time) : T0() + seconds(at);
    };
    // Each row runs twice: once through Call, and once as a message that the same filter writes
    // and reads back.
    for (const bool partner : {false, true}) {
        for (const Case& c : cases) {
            const bool output = c.target.rfind("DO", 0) == 0;
            // Whatever does not begin with AI is fed as a digital input event, the output row
            // included.
            const bool digital = c.target.rfind("AI", 0) != 0;
            // The "_p" suffix gives the second pass a holder of its own, so that it starts empty
            // and not with the last value of the first pass.
            Holder* holder = (output ? outputs : values).InitialValue(c.target + (partner ? "_p" : ""), Holder());
            auto filter = Make(c.target + (partner ? "_p" : ""));
            std::size_t step = 0;
            for (const Reading& r : c.readings) {
                SCOPED_TRACE(std::string(c.what) + (partner ? " (the partner's copy)" : "") + ", reading " +
                             std::to_string(++step));
                // The two makers are wrapped in EventPtr so that both arms of the conditional have
                // one type.
                const EventPtr event = digital ? EventPtr(MakeDigitalInputEvent(static_cast<uint32_t>(r.value), r.bits, timeAt(r.at)))
                                               : EventPtr(MakeAnalogEvent(r.value, r.bits, timeAt(r.at)));
                if (partner) {
                    if (output) break;  // the partner copies no output
                    filter->FromJson(nlohmann::json::parse(filter->ToJson(*event)));
                } else {
                    // Emptied before each reading, so that exactly one event must have passed.
                    end->events.clear();
                    filter->Call(event);
                    // The event passes on as it came.
                    ASSERT_EQ(end->events.size(), 1u);
                    EXPECT_EQ(end->events[0], event);
                    // The kept time must not be written into the event that passes on. For a
                    // repeat, the target therefore has to hold another object than this event.
                    EXPECT_EQ(event->GetTime(), timeAt(r.at));
                }
                ASSERT_TRUE(*holder);
                EXPECT_EQ((*holder)->GetTime(), timeAt(r.expected));
                EXPECT_FALSE((*holder)->GetValue().Differs(event->GetValue()));
                // The target's quality is the reading's, whatever time it keeps.
                EXPECT_EQ((*holder)->GetBits().Word(), event->GetBits().Word());
            }
        }
    }
}

// ---- a whole input road into a memory buffer ----

TEST_F(RoutingTest, InputObjectThroughScaleDeadbandIntoAMemoryBuffer) {
    using namespace Gateway::Database;
    LogCapture log("test.routing.road");
    MemoryBuffer buffer(Xml("<Buffer id='AI_road_buf'><Depth>3</Depth></Buffer>"));
    Registered entry("AI_road_buf", static_cast<DataEventBufferInterface*>(&buffer));
    // The threshold of 1 percent on a scale of 0 to 1000 makes the deadband 10 wide. Scale comes
    // first, so the deadband compares scaled values and not raw ones.
    std::unique_ptr<FilterInterface> chain(Link(
        new Scale(Xml("<Filter class='Scale'><Min>0</Min><Max>1000</Max></Filter>"), "AI_road_filter"),
        new Deadband(Xml("<Filter class='Deadband'><Type>Legacy</Type><Threshold db1='1' db2='0.5'/>"
                         "<Scale min='0' max='1000'/></Filter>"),
                     "AI_road_filter"),
        new AddToBuffer(Xml("<Filter class='AddToBuffer'><Target ref='AI_road_buf'/></Filter>"), "AI_road_filter")));
    chain->Configure(ObjectLocator::Instance());
    ValueHolder holder;
    ObjectSetup setup;
    setup.id = "AI_road";
    setup.type = "AI";
    ObjectLinks links;
    // One logger serves all three roles, so the lines about reading, buffering and dropping land
    // in the same capture.
    links.setupLogger = links.dbLogger = links.eventsLogger = log.Logger();
    links.holder = &holder;
    links.chain = chain.get();
    links.buffer = &buffer;
    AnalogInputObject object(setup, links);

    // This value passes scale and deadband and is then kept by the buffer filter. The newer values
    // below take its place, so it is not among the four that are buffered.
    object.NewValue(0.0, 0u, T0());  // before initialisation: held back
    EXPECT_TRUE(buffer.IsEmpty());
    Gateway::System::ValueStore::Set("isGatewayInitialized", true);
    // Scaled, these are 100, 105, 250, 750, 755 and 950.
    for (double value : {-0.8, -0.79, -0.5, 0.5, 0.51, 0.9}) {
        object.NewValue(value, 0u, T0());
    }
    // -0.79 (+5) and 0.51 (+5) stay inside the deadband of 10; the oldest is dropped at depth 3.
    std::vector<double> stored;
    {
        // The iterators are valid only while nobody changes the buffer, so the whole walk is done
        // under its mutex.
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        for (auto it = buffer.Begin(); it != buffer.End(); ++it) {
            stored.push_back((*it)->GetDouble());
        }
    }
    EXPECT_EQ(stored, (std::vector<double>{250, 750, 950}));
    EXPECT_EQ(buffer.GetOverflowCount(), 1u);
    // 100, 250, 750 and 950 went in. With a depth of 3 the fourth pushed out the 100, which is the
    // one overflow.
    EXPECT_EQ(log.Count("buffered"), 4u);
    EXPECT_EQ(log.Count("dropped - overflow"), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

// ---- the road through an object's chain ----

namespace {

// A master object in the setup's own form, with the real filters: the raw value is normalised,
// scaled, kept in the object's value and routed to the buffer of the slave object that names it.
class ObjectRoadTest : public RoutingTest {
protected:
    void SetUp() override {
        RoutingTest::SetUp();
        // Set before any value is fed, so that the buffer filter takes values at once and does not
        // hold them back.
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        // Both factories are process-wide hooks and must be in place before RegisterAccess below
        // builds the objects from their XML. TearDown takes them out again.
        Gateway::Database::SetFilterChainFactory([](const XmlConfig::XMLNodeExt& element, const std::string& id,
                                                    LatestValues& store, const std::shared_ptr<Gw::TaskIo>& tasks) {
            return Helper::CreateFilters(element, tasks, id, &store);
        });
        Gateway::Database::SetBufferFactory([](const std::string&, const XmlConfig::XMLNodeExt& element,
                                               const std::string&, bool, bool) {
            return std::unique_ptr<Gateway::Database::DataEventBufferInterface>(
                std::make_unique<Gateway::Database::MemoryBuffer>(element));
        });
        // The master comes first: the slave object refers to AI_0_1_value, which the master's
        // setup declares. The order also fixes the indexes used below.
        for (const char* device : {kMaster, kSlave}) {
            auto access = std::make_unique<Gateway::Database::GatewayAccess>(&ObjectLocator::Instance(), values, outputs);
            access->RegisterAccess(Xml(device), nullptr, nullptr, nullptr, all, tasks);
            accesses.push_back(std::move(access));
        }
        // Configured in a second pass, when both devices are registered: the master's last filter
        // names the buffer AI_1_0_1_buf, which belongs to the slave.
        for (const auto& access : accesses) {
            for (const auto& head : access->GetFilterHeads()) head.second->Configure(ObjectLocator::Instance());
        }
        master = accesses[0]->GetAnalogInputs().at(0);
        served = accesses[1]->GetAnalogInputs().at(0);
    }
    void TearDown() override {
        // Destroys the objects while the factories are still set and the value stores still exist.
        // master and served point into them and must not be used afterwards.
        accesses.clear();
        Gateway::Database::SetFilterChainFactory({});
        Gateway::Database::SetBufferFactory({});
        RoutingTest::TearDown();
    }
    // Returns a copy made under the buffer's mutex, so the caller can look at it while the buffer
    // goes on changing. The local vector hides the fixture's store of the same name.
    std::vector<double> Buffered() {
        std::vector<double> values;
        auto* buffer = served->GetBuffer();
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        for (auto it = buffer->Begin(); it != buffer->End(); ++it) values.push_back((*it)->GetDouble());
        return values;
    }

    // The Filter elements are nested, and each one is the next link of the one around it:
    // normalise, scale, store the value, then buffer.
    static constexpr const char* kMaster = R"(<Device><Protocol><Type isMaster="1">ModBus TCP</Type></Protocol><Objects>
        <Object type="AI" id="AI_0_1" comment="Tank level"><Address>40001</Address>
          <MxValue id="AI_0_1_value"><Value>0</Value><Bitmask><Bit>Invalid</Bit><Bit>NotTopical</Bit></Bitmask></MxValue>
          <Filter class="Normalization"><Min>0</Min><Max>32767</Max>
            <Filter class="Scale"><Min>0</Min><Max>10</Max>
              <Filter class="UpdateValue"><Target ref="AI_0_1_value"/>
                <Filter class="AddToBuffer"><Target ref="AI_1_0_1_buf"/></Filter></Filter></Filter></Filter>
        </Object></Objects></Device>)";
    // The slave object has no filter and no value of its own. It refers to the master's value by
    // id and owns the buffer the master's chain writes to.
    static constexpr const char* kSlave = R"(<Device><Protocol><Type>ModBus TCP</Type></Protocol><Objects>
        <Object type="AI" id="AI_1_1" comment="Tank level"><Address>30001</Address><MxValue ref="AI_0_1_value"/>
          <Buffer id="AI_1_0_1_buf"><Depth>10</Depth></Buffer></Object></Objects></Device>)";

    std::shared_ptr<Gw::TaskIo> tasks = std::make_shared<Gw::TaskIo>(1);
    ValuesStub values;
    ValuesStub outputs;
    std::vector<Gateway::Database::DbObject*> all;
    // Declared after the stores and the tasks, so that even without TearDown the objects would be
    // destroyed before what they were given.
    std::vector<std::unique_ptr<Gateway::Database::GatewayAccess>> accesses;
    Gateway::Database::AnalogInputObject* master = nullptr;
    Gateway::Database::AnalogInputObject* served = nullptr;
};

}  // namespace

TEST_F(ObjectRoadTest, TheServedObjectHoldsTheScaledValueAndAnOutageMarksItNotTopicalScaledOnce) {
    master->NewValue(16384, 0u, boost::posix_time::ptime());
    ASSERT_TRUE(served->GetValue());
    EXPECT_NEAR(served->GetValue()->GetDouble(), 16384.0 / 32767.0 * 10.0, 1e-6);
    // Both objects use one holder, so the served object shows the master's value without any
    // copying between them.
    EXPECT_EQ(served->GetValueHolder(), master->GetValueHolder());

    // The master loses its device: the last value stays, marked not topical, and is not
    // normalised and scaled again on its way.
    accesses[0]->SetInputsNotTopical(true);
    ASSERT_TRUE(served->GetValue());
    // The value is about 5.0002. Sent through the chain from the start it would be taken as a raw
    // reading and come out near 0.0015, so this check shows that the outage enters behind the
    // scaling.
    EXPECT_NEAR(served->GetValue()->GetDouble(), 16384.0 / 32767.0 * 10.0, 1e-6);
    EXPECT_TRUE(served->GetValue()->GetBits().Test(Bitmask::NotTopical));
    const std::vector<double> events = Buffered();
    // One event from the reading and one from the outage. ASSERT guards the indexed reads that
    // follow.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NEAR(events[1], events[0], 1e-9);

    // At the next channel start the served buffer hears that value as invalid.
    accesses[0]->AddInvalidToBuffers();
    // The third event joins the two before it, well within the depth of 10, so nothing was pushed
    // out and the first entry is still the original reading.
    ASSERT_EQ(Buffered().size(), 3u);
    EXPECT_NEAR(Buffered()[2], events[0], 1e-9);
}
