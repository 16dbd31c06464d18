// The expressions built directly from their elements, over buffers and values of the test.
#include "formula/ExpressionMany.h"
#include "formula/ExpressionOne.h"
#include "formula/ExpressionTwo.h"

#include "FormulaTestSupport.h"
#include "database/ChainErrorLog.h"
#include "filter/Change.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Filter::Expression::Base;
using Value::Bitmask;

// An expression under test with the recorder that collects its results. The expression owns the
// recorder through its chain of next filters, so the raw pointer is good for as long as expression
// lives and must not be deleted here.
template <class E>
struct Built {
    std::unique_ptr<E> expression;
    Recorder* recorder = nullptr;
};

// Builds expressions from a piece of XML and puts a recorder behind them, so that a test can count
// and inspect what leaves the formula.
class ExpressionTest : public FormulaFixture {
protected:
    // Builds and configures an expression but neither calculates nor enables it, so a test can
    // still fill buffers or look at the state first. The extra arguments go just before the
    // closing number, where Many and ManyIf take a string that One and Two do not have.
    template <class E, class... Extra>
    Built<E> Make(const std::string& xml, Extra... extra) {
        element = Xml(xml);
        Built<E> built;
        built.expression = std::make_unique<E>(element, runner, "AI_f1", "", "comment", log4cxx::Logger::getLogger("test.formula"),
                                               nullptr, extra..., 3u);
        built.recorder = new Recorder();
        built.expression->AddNext(std::unique_ptr<Filter::FilterInterface>(built.recorder));
        built.expression->Configure(ObjectLocator::Instance());
        return built;
    }
    // The first calculation has to run before Enable lets buffered events in. Tests that need
    // events to wait in the buffers, or want to look between the two steps, make the two calls
    // themselves.
    template <class E>
    void Start(Built<E>& built) {
        built.expression->FirstCalculation(ObjectLocator::Instance());
        built.expression->Enable();
    }

    // The XML of the expression built last; another Make replaces it. It is kept as a member so
    // that a test can read back what an expression has written into its own setup.
    XmlConfig::XMLNodeExt element;
};

TEST_F(ExpressionTest, OperationTableGivesKindAndClass) {
    struct Row {
        const char* op;
        const char* kind;
        const char* cls;
    };
    // The lookup goes by the exact spelling: "add" is found, while "Add" and the empty string give
    // an empty kind and an empty class instead of an error.
    for (const Row& row : {Row{"add", "Many", "ExpressionMany"}, Row{"mul", "Two", "ExpressionTwo"},
                           Row{"bitwxor", "Two", "ExpressionTwo"}, Row{"integral_zrb", "One", "ExpressionOne"},
                           Row{"else", "TwoIf", "ExpressionTwoIf"}, Row{"Add", "", ""}, Row{"", "", ""}}) {
        const auto node = Xml(std::string("<Expression><Operation>") + row.op + "</Operation></Expression>");
        EXPECT_EQ(Base::ExpressionKindOf(node), row.kind) << row.op;
        EXPECT_EQ(Base::ExpressionClassOf(row.op), row.cls) << row.op;
    }
}

TEST_F(ExpressionTest, TwoDrainsInTimeOrderAndPassesTheLastResultOnly) {
    auto& a = AddBuffer("A_buf");
    auto& b = AddBuffer("B_buf");
    AddValue("A_value", Analog(2.0));
    AddValue("B_value", Analog(3.0));
    auto two = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>mul</Operation>"
        "<a value='A_value' buffer='A_buf'/><b value='B_value' buffer='B_buf'/></Expression>");
    Start(two);
    // The first result, 2 * 3 = 6, is made from the two value holders while both buffers are
    // empty. Waiting for the initialised state keeps it apart from the result of the event pushed
    // below.
    ASSERT_TRUE(WaitFor([&] { return two.expression->IsInitialized(); }));
    ASSERT_EQ(two.recorder->Count(), 1u);
    EventPtr first = two.recorder->Last();
    EXPECT_DOUBLE_EQ(first->GetDouble(), 6.0);
    EXPECT_TRUE(first->GetBits().Test(Bitmask::FFCalc));
    EXPECT_FALSE(first->HasTime());  // analog results carry no time

    // A alone gets a new event. B keeps the 3 read from its value holder, so the next result is 4
    // * 3 = 12, and it no longer carries the first-calculation flag.
    a.Push(Analog(4.0, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return two.recorder->Count() == 2u; }));
    EXPECT_DOUBLE_EQ(two.recorder->Last()->GetDouble(), 12.0);
    EXPECT_FALSE(two.recorder->Last()->GetBits().Test(Bitmask::FFCalc));
    EXPECT_TRUE(b.IsEmpty());
}

// A result the Change filter behind the formula stops ends its road at the formula: the chain
// that handed the formula its event is not stopped.
TEST_F(ExpressionTest, AResultStoppedBehindTheFormulaDoesNotStopTheChainThatCalledIt) {
    AddBuffer("A_buf");
    AddBuffer("B_buf");
    AddValue("A_value", Analog(2.0));
    AddValue("B_value", Analog(3.0));
    auto two = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>mul</Operation>"
        "<a value='A_value' buffer='A_buf'/><b value='B_value' buffer='B_buf'/></Expression>");
    // This recorder sits behind Change and counts what Change lets through, unlike the one Make
    // has attached to the expression. Both new filters pass into the ownership of the chain, so
    // the raw pointers serve for looking only.
    auto* end = new Recorder();
    auto* change = new Filter::Change("AI_f1_filter");
    change->AddNext(std::unique_ptr<Filter::FilterInterface>(end));
    two.expression->AddNext(std::unique_ptr<Filter::FilterInterface>(change));
    LogCapture log("test.formula.stop");
    Filter::ChainErrorLog errors;
    // Call hands the event to the expression directly, without a buffer. The same 5.0 is sent
    // twice: Change passes the first and stops the second, yet CallChain returns true both times
    // and nothing is logged.
    auto calling = [&] {
        return Filter::CallChain([&] { two.expression->Call(Analog(5.0)); }, log.Logger(), "AI_2", errors);
    };
    EXPECT_TRUE(calling());
    EXPECT_TRUE(calling());  // stopped by Change behind the formula
    EXPECT_EQ(end->Count(), 1u);
    EXPECT_EQ(log.Lines().size(), 0u);
}

TEST_F(ExpressionTest, TwoTakesEarlierEventsFirstAndEqualTimesInOnePass) {
    auto& a = AddBuffer("A_buf");
    auto& b = AddBuffer("B_buf");
    AddValue("A_value", Analog(1.0));
    AddValue("B_value", Analog(1.0));
    auto sum = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_2' type='DI'><Operation>gt</Operation>"
        "<a value='A_value' buffer='A_buf'/><b value='B_value' buffer='B_buf'/></Expression>");
    // Enable is left out on purpose here: the first calculation compares 1 with 1 and gives the
    // first result, and the events pushed next pile up until the expression is enabled.
    sum.expression->FirstCalculation(ObjectLocator::Instance());
    ASSERT_EQ(sum.recorder->Count(), 1u);
    // events wait in the buffers while the expression is not enabled
    a.Push(Analog(10.0, At("2024-01-01 10:00:00")));
    // Pushed after A's first event but one second older, so the order of pushing differs from the
    // order in time. Drained by time, the operands go from 1 and 20 to 10 and 20 and end at 30 and
    // 5.
    b.Push(Analog(20.0, At("2024-01-01 09:59:59")));
    a.Push(Analog(30.0, At("2024-01-01 10:00:05")));
    b.Push(Analog(5.0, At("2024-01-01 10:00:05")));
    EXPECT_EQ(sum.recorder->Count(), 1u);
    sum.expression->Enable();
    ASSERT_TRUE(WaitFor([&] { return sum.recorder->Count() == 2u; }));
    // The wait above ends as soon as the second result is there. The pause gives a surplus result,
    // one per event for instance, time to arrive and fail the count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(sum.recorder->Count(), 2u);  // one result per drain
    EventPtr last = sum.recorder->Last();
    EXPECT_EQ(last->GetUnsigned(), 2u);  // 30 > 5, computed in one pass
    EXPECT_EQ(last->GetTime(), At("2024-01-01 10:00:05"));  // digital results keep the event's time
    EXPECT_FALSE(last->GetBits().Test(Bitmask::FFCalc));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_TRUE(b.IsEmpty());
}

// With a constant operand the flag is on the first result, 4 / 2 = 2, as well as on the later one,
// 9 / 2 = 4.5, so it does not depend on the first calculation.
TEST_F(ExpressionTest, TwoWithAConstantMarksEveryResultIgnoreInit) {
    auto& a = AddBuffer("A_buf");
    AddValue("A_value", Analog(4.0));
    auto two = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>div</Operation>"
        "<a value='A_value' buffer='A_buf'/><b><MxValue><Value>2</Value></MxValue></b></Expression>");
    Start(two);
    a.Push(Analog(9.0, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return two.recorder->Count() == 2u; }));
    for (const EventPtr& event : two.recorder->Events()) {
        EXPECT_TRUE(event->GetBits().Test(Bitmask::Ingore_init));
    }
    EXPECT_DOUBLE_EQ(two.recorder->Last()->GetDouble(), 4.5);
    // the constant "2" is a counter with the Setup flag, added to the setup in memory
    EXPECT_EQ(std::string(element.GetChild("b").GetChild("MxValue").GetChild("Bitmask").GetChild("Bit").GetText()),
              "Setup");
}

// The type of a constant follows from how its text is written: 0 and 1 come out as AI, a larger
// whole number such as 12 as CN, and a fraction as AI with either a point or a comma.
TEST_F(ExpressionTest, ConstantTypesFromTheirText) {
    struct Row {
        const char* text;
        Object::ObjectTypes type;
    };
    for (const Row& row : {Row{"1", Object::AI}, Row{"0", Object::AI}, Row{"12", Object::CN}, Row{"1.5", Object::AI},
                           Row{"1,5", Object::AI}}) {
        const auto node = Xml(std::string("<a><MxValue><Value>") + row.text + "</Value></MxValue></a>");
        Filter::Expression::Argument argument(node, Object::AI, "o", "", "", log4cxx::Logger::getLogger("t"), nullptr, 0);
        argument.InitializeValue(ObjectLocator::Instance(), false);
        ASSERT_TRUE(argument.HasValue()) << row.text;
        EXPECT_EQ(argument.GetValue()->GetObjectType(), row.type) << row.text;
        EXPECT_TRUE(argument.IsConstant());
        EXPECT_TRUE(argument.GetValue()->GetBits().Test(Bitmask::Setup));
    }
}

// An unknown value id does not disable the expression, unlike a missing buffer. It costs one log
// line and the first result, and the first event from the buffer then supplies the operand.
TEST_F(ExpressionTest, UnresolvedValueWithoutConstantLogsAndWaits) {
    LogCapture capture("test.formula");
    auto& a = AddBuffer("A_buf");
    auto one = Make<Filter::Expression::One>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>assign</Operation>"
        "<a value='Nowhere_value' buffer='A_buf'/></Expression>");
    Start(one);
    EXPECT_EQ(capture.Count("InitializeValue. Value id: Nowhere_value, IdNotFound 'Nowhere_value'"), 1u);
    EXPECT_EQ(one.recorder->Count(), 0u);
    // The digital state 2 turns into the analog value 1.0 on its way through an expression of type
    // AI. As nothing could be calculated before, this late result is the one that carries the
    // first-calculation flag.
    a.Push(Digital(2, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return one.recorder->Count() == 1u; }));
    EventPtr result = one.recorder->Last();
    EXPECT_EQ(result->GetObjectType(), Object::AI);  // converted by Call
    EXPECT_DOUBLE_EQ(result->GetDouble(), 1.0);
    EXPECT_FALSE(result->HasTime());
    EXPECT_TRUE(result->GetBits().Test(Bitmask::FFCalc));
}

// With events already waiting, the first calculation sends nothing and leaves the work to the
// update after Enable. The single result is then 6.0: neither the value 1.0 nor the older event
// 5.0 shows up as a result of its own.
TEST_F(ExpressionTest, OneFirstCalculationLeavesTheNewerEventToTheUpdate) {
    auto& a = AddBuffer("A_buf");
    AddValue("A_value", Analog(1.0));
    a.Push(Analog(5.0));
    a.Push(Analog(6.0));
    auto one = Make<Filter::Expression::One>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>assign</Operation>"
        "<a value='A_value' buffer='A_buf'/></Expression>");
    one.expression->FirstCalculation(ObjectLocator::Instance());
    EXPECT_EQ(one.recorder->Count(), 0u);
    one.expression->Enable();
    ASSERT_TRUE(WaitFor([&] { return one.recorder->Count() == 1u && one.expression->IsInitialized(); }));
    EXPECT_DOUBLE_EQ(one.recorder->Last()->GetDouble(), 6.0);
    EXPECT_TRUE(one.recorder->Last()->GetBits().Test(Bitmask::FFCalc));
}

// The recorder is added after construction and still sees inverted states, so the inversion stands
// ahead of it. The value 1 gives 2, then the events 2 and 1 give 1 and 2.
TEST_F(ExpressionTest, OneNotInsertsTheInversionBeforeTheListedFilters) {
    auto& a = AddBuffer("D_buf");
    AddValue("D_value", Digital(1, At("2024-01-01 10:00:00")));
    auto one = Make<Filter::Expression::One>(
        "<Expression id='DI_f1_expr_1' type='DI'><Operation>not</Operation>"
        "<a value='D_value' buffer='D_buf'/></Expression>");
    Start(one);
    ASSERT_EQ(one.recorder->Count(), 1u);
    EXPECT_EQ(one.recorder->Last()->GetUnsigned(), 2u);
    a.Push(Digital(2, At("2024-01-01 10:00:01")));
    a.Push(Digital(1, At("2024-01-01 10:00:02")));
    // Three results are expected, one for the value and one for each event. Two passes on the last
    // result of a drain, whereas here no digital event may be merged away.
    ASSERT_TRUE(WaitFor([&] { return one.recorder->Count() == 3u; }));
    auto events = one.recorder->Events();
    EXPECT_EQ(events[1]->GetUnsigned(), 1u);  // every event on its own, oldest first
    EXPECT_EQ(events[2]->GetUnsigned(), 2u);
    EXPECT_EQ(events[2]->GetTime(), At("2024-01-01 10:00:02"));
}

// The operands are taken by their element names a, b, c: 10 - 3 - 2 = 5. Taken as they stand in
// the document, the result would be 2 - 10 - 3 = -11. None of them has a buffer, so the first
// calculation is the sole source of a result.
TEST_F(ExpressionTest, ManySubtractsInArgumentOrderWhateverTheDocumentOrder) {
    AddValue("X_value", Analog(10.0));
    AddValue("Y_value", Analog(3.0));
    AddValue("Z_value", Analog(2.0));
    auto many = Make<Filter::Expression::Many>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>sub</Operation>"
        "<c value='Z_value'/><a value='X_value'/><b value='Y_value'/></Expression>",
        std::string("Normalized"));
    Start(many);
    ASSERT_EQ(many.recorder->Count(), 1u);
    EXPECT_DOUBLE_EQ(many.recorder->Last()->GetDouble(), 5.0);
    EXPECT_TRUE(many.recorder->Last()->GetBits().Test(Bitmask::Normalized));
}

// With a single argument there is nothing to add up, so the input event itself could easily be
// passed on. The result gets extra flags and loses its time, and doing that to the input would
// change it for its other readers; hence the result has to be an event of its own.
TEST_F(ExpressionTest, ManyWithOneArgumentLeavesTheSourceEventUntouched) {
    EventPtr source = Analog(7.0, At("2024-01-01 10:00:00"));
    AddValue("X_value", source);
    auto many = Make<Filter::Expression::Many>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>add</Operation><a value='X_value'/></Expression>",
        std::string("Float"));
    Start(many);
    ASSERT_EQ(many.recorder->Count(), 1u);
    EXPECT_TRUE(many.recorder->Last()->GetBits().Test(Bitmask::Step_Pos_Transient));
    EXPECT_EQ(static_cast<uint32_t>(source->GetBits()), 0u);
    EXPECT_EQ(source->GetTime(), At("2024-01-01 10:00:00"));
}

// The condition is more than a test for zero: 0.7 selects b and 0.3 selects c.
TEST_F(ExpressionTest, ManyIfSelectsByTheCondition) {
    auto& cond = AddBuffer("C_buf");
    AddValue("C_value", Analog(0.7));
    AddValue("T_value", Analog(100.0, boost::posix_time::not_a_date_time, Bitmask::NotTopical | Bitmask::GI));
    AddValue("E_value", Analog(200.0));
    auto manyIf = Make<Filter::Expression::ManyIf>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>if</Operation>"
        "<a value='C_value' buffer='C_buf'/><b value='T_value'/><c value='E_value'/></Expression>",
        std::string("missing"));
    Start(manyIf);
    ASSERT_EQ(manyIf.recorder->Count(), 1u);
    EventPtr then = manyIf.recorder->Last();
    EXPECT_DOUBLE_EQ(then->GetDouble(), 100.0);
    // The flags of the selected branch are not copied as a whole: NotTopical survives, GI is
    // dropped, and Force_Change and the first-calculation flag are added.
    EXPECT_EQ(static_cast<uint32_t>(then->GetBits()),
              Bitmask::NotTopical | Bitmask::Force_Change | Bitmask::FFCalc);
    // Of the three arguments the condition alone has a buffer, so it is what triggers the second
    // calculation; 200 comes from the value of c read earlier.
    cond.Push(Analog(0.3, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return manyIf.recorder->Count() == 2u; }));
    EXPECT_DOUBLE_EQ(manyIf.recorder->Last()->GetDouble(), 200.0);
}

// The condition 0.2 asks for the third argument, which this element does not have. No result is
// sent, but the attempt is counted and the first calculation counts as done, so it does not stay
// pending for good.
TEST_F(ExpressionTest, ManyIfWithNothingToTakeCountsAndClearsTheFirstFlag) {
    LogCapture capture("test.formula");
    AddValue("C_value", Analog(0.2));
    AddValue("T_value", Analog(100.0));
    // The registry outlives a single test, so the count is compared with its state beforehand
    // rather than with a fixed number. It is read before the expression exists.
    const unsigned before = MetricsRegistry::Get("expression_manyif_nothing_to_do_total");
    auto manyIf = Make<Filter::Expression::ManyIf>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>else</Operation>"
        "<a value='C_value'/><b value='T_value'/></Expression>",
        std::string("missing"));
    // The line is logged while the expression is being built and configured, before any
    // calculation, because the operation is "else" and not "if".
    EXPECT_EQ(capture.Count(" not if"), 1u);
    Start(manyIf);
    EXPECT_EQ(manyIf.recorder->Count(), 0u);
    EXPECT_EQ(MetricsRegistry::Get("expression_manyif_nothing_to_do_total"), before + 1);
    EXPECT_FALSE(manyIf.expression->IsFirstCalculationPending());
}

// The buffer is looked up during Configure, and a failed lookup disables the expression for good:
// neither the first calculation nor Enable in Start brings it back, and no result is sent although
// b is a constant.
TEST_F(ExpressionTest, MissingBufferDisablesTheExpressionWithOneLine) {
    LogCapture capture("test.formula");
    auto two = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>mul</Operation>"
        "<a value='A_value' buffer='AI_gone_t1_buf'/><b><MxValue><Value>2</Value></MxValue></b></Expression>");
    EXPECT_TRUE(two.expression->IsDisabled());
    EXPECT_EQ(capture.Count("AI_gone_t1_buf"), 1u);
    Start(two);
    EXPECT_FALSE(two.expression->IsEnabled());
    EXPECT_EQ(two.recorder->Count(), 0u);
}

TEST_F(ExpressionTest, StatisticsReportOnlyWhenCounted) {
    // The counters are shared by all expressions of the process, so calculations of earlier tests
    // have to be cleared first. A report with nothing counted must not even create the history
    // file.
    Filter::Expression::Statistics::Reset();
    Filter::Expression::Statistics::Report(false);
    EXPECT_FALSE(std::filesystem::exists(dir / "expressions_per_hr"));
    AddValue("X_value", Analog(1.0));
    auto one = Make<Filter::Expression::One>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>assign</Operation><a value='X_value'/></Expression>");
    Start(one);
    EXPECT_EQ(Filter::Expression::Statistics::Count(), 1u);
    LogCapture capture("Gateway.Filter.Expression");
    Filter::Expression::Statistics::Report(false);
    // One calculation within a moment would extrapolate to a huge hourly rate; with so short an
    // elapsed time the average is reported as 0.0, and the whole-number file holds 0.
    EXPECT_EQ(capture.Count("Hourly expression statistics: total=1, elapsed_hours=0.00, avg_per_hour=0.0"), 1u);
    const std::string history = TempDir::Read(dir / "expressions_per_hr");
    EXPECT_NE(history.find("] Hourly - total=1 elapsed_h=0.00 avg_per_h=0.0\n"), std::string::npos);
    EXPECT_EQ(TempDir::Read(dir / "expressions_per_hr_int"), "0\n");
}

// Two formulas over the same two buffers in opposite order, fed from several threads: every
// event is consumed and nothing hangs.
TEST_F(ExpressionTest, CrossedArgumentsDoNotDeadlock) {
    // no TRACE left on by a capture of an earlier test: its buffer dumps would only slow this down
    log4cxx::Logger::getLogger("test.formula")->setLevel(log4cxx::Level::getInfo());
    auto& x = AddBuffer("X_buf");
    auto& y = AddBuffer("Y_buf");
    AddValue("X_value", Analog(1.0));
    AddValue("Y_value", Analog(1.0));
    auto xy = Make<Filter::Expression::Two>(
        "<Expression id='AI_f1_expr_1' type='AI'><Operation>mul</Operation>"
        "<a value='X_value' buffer='X_buf'/><b value='Y_value' buffer='Y_buf'/></Expression>");
    Start(xy);
    // The arguments name the buffers in the opposite order to the first formula, and Y_buf twice.
    // Locking by argument order could make the two formulas wait for each other, and locking once
    // per argument would take the same mutex a second time.
    auto yx = Make<Filter::Expression::Many>(
        "<Expression id='AI_f2_expr_1' type='AI'><Operation>add</Operation>"
        "<a value='Y_value' buffer='Y_buf'/><b value='X_value' buffer='X_buf'/><c value='Y_value' buffer='Y_buf'/>"
        "</Expression>",
        std::string("missing"));
    Start(yx);
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    // one producer per buffer (a buffer's change signal is raised by one thread at a time) and
    // the two workers of the runner, each draining either formula
    for (int t = 0; t < 2; ++t) {
        // The index is captured by value because the loop variable changes while the threads run.
        // The buffers and the stop flag are captured by reference and outlive the threads, which
        // are joined below.
        feeders.emplace_back([&, t] {
            auto& target = (t == 0) ? x : y;
            int n = 0;
            while (!stop.load()) {
                target.Push(Analog(++n, At("2024-01-01 10:00:00") + boost::posix_time::milliseconds(n)));
                if (n % 64 == 0) std::this_thread::yield();
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    // The feeders must be finished before the buffers are checked, otherwise new events could keep
    // them from ever being seen empty.
    for (auto& feeder : feeders) feeder.join();
    // Holds both mutexes while looking, so that the two buffers are judged at the same moment and
    // not while a formula is taking events out.
    auto drained = [&] {
        std::lock_guard<std::mutex> lx(x.GetMutex());
        std::lock_guard<std::mutex> ly(y.GetMutex());
        return x.IsEmpty() && y.IsEmpty();
    };
    // Raised by hand in case events are left without a signal to follow them. X_buf is enough, as
    // both formulas read it, and with the feeders joined the signal is still raised by one thread
    // at a time.
    x.mChangeSignal();
    EXPECT_TRUE(WaitFor(drained, std::chrono::seconds(10)));
    // a drain passes its last result on once the buffers are empty
    EXPECT_TRUE(WaitFor([&] { return xy.recorder->Count() > 1u && yx.recorder->Count() > 1u; }));
}

}  // namespace

namespace {

using namespace lumox::test;
using namespace Gateway;

// Built without Make, so no recorder follows and the filter list prints as none. Configured but
// not calculated, it still shows the first calculation as pending and itself as neither enabled
// nor initialised. The 3 passed to the constructor ends the printed name.
TEST_F(ExpressionTest, PrintedState) {
    AddValue("X_value", Analog(1.0));
    element = Xml("<Expression id='AI_f1_expr_1' type='AI'><Operation>assign</Operation><a value='X_value'/></Expression>");
    Filter::Expression::One one(element, runner, "AI_f1", "", "comment", log4cxx::Logger::getLogger("test.formula"),
                                nullptr, 3u);
    one.Configure(ObjectLocator::Instance());
    EXPECT_EQ(Filter::Describe(one),
              "Filter: [none]\n"
              "ExpressionBase: [Expression _AI_f1_3] AI_f1_expr_1 \n"
              "firstCalculation_: 1\nmResultType: 1002\nmIsEnabled: 0\nmIsInitialized: 0\nzeroOnInit: 0\n"
              "ignoreInit: 0\n"
              "Expression::One\n"
              "Arg 1 IsBuffer: 0\nArg 1 IsConstant: 0\nArg 1 LogIdentification: [Argument  val:X_value c:comment id:AI_f1] \n");
}

}  // namespace
