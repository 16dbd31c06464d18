// The Python expression over a scripted stand-in for the calculation server: association,
// the events it sends, the result it makes of the answer, and its failures.
#include "formula/PythonExpression.h"

#include "formula/FormulaTestSupport.h"
#include "database/EventTime.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"

#include <cmath>
#include <deque>
#include <limits>
#include <sstream>

namespace {

using namespace lumox::test;
using namespace Gateway;
using Filter::Expression::PyAny;
using PythonCalc::PythonEvent;
using Value::Bitmask;

// Answers as scripted and remembers what it was asked.
class ScriptedFunctions : public PythonCalc::PythonFunctions {
public:
    // Writes a handle on failure too: status 0 gives nextHandle, any other status gives
    // rememberedHandle. A test can thus script a failure that leaves no handle (0) or one that
    // still hands out a usable handle.
    int Associate(const std::string& name, uint16_t* handle) override {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
        *handle = associateStatus == 0 ? nextHandle : rememberedHandle;
        return associateStatus;
    }
    // Records the handle and a copy of the events before it picks a status, so failed calls show
    // up in Requests() as well. On a non-zero status *result is left untouched.
    int Calculate(uint16_t handle, const PythonEvent* events, uint8_t count, PythonEvent* result) override {
        std::lock_guard<std::mutex> lock(mutex);
        handles.push_back(handle);
        requests.emplace_back(events, events + count);
        // Queued statuses win over calculateStatus and are used up one per call. With {PY_TIMEOUT,
        // PY_OK} the first call fails, the second returns the answer, and the third falls through
        // to calculateStatus.
        if (!statuses.empty()) {
            const int status = statuses.front();
            statuses.pop_front();
            if (status != 0) return status;
            *result = answer;
            return 0;
        }
        if (calculateStatus != 0) return calculateStatus;
        *result = answer;
        return 0;
    }
    // Returns a copy made under the lock, so a test can poll it while an enabled expression is
    // still making calls.
    std::vector<std::vector<PythonEvent>> Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    // Held by each method that reads or changes the script and the records. Tests set the fields
    // without it before the expression is enabled, and take it themselves once calls may come from
    // elsewhere.
    std::mutex mutex;
    int associateStatus = 0;
    uint16_t nextHandle = 7;
    uint16_t rememberedHandle = 0;
    int calculateStatus = 0;
    // the statuses of the next calls, one each, before calculateStatus
    std::deque<int> statuses;
    // The order is timestamp, flags, value, so the default answer is 1.0 with no flags and time 0.
    PythonEvent answer{0, 0, 1.0};
    std::vector<std::string> names;
    std::vector<uint16_t> handles;
    std::vector<std::vector<PythonEvent>> requests;
};

// Gives each test a fresh scripted server and builds expressions around it. Script the association
// before calling Make, because Make already constructs the expression and so asks for the handle.
class PythonExpressionTest : public FormulaFixture {
protected:
    void SetUp() override {
        FormulaFixture::SetUp();
        functions = std::make_shared<ScriptedFunctions>();
    }

    // The expression of the function element's first Expression child, configured, its results
    // going to a recorder.
    std::unique_ptr<PyAny> Make(const std::string& functionXml, const std::string& subType = "missing") {
        // Kept in a member so that the parsed document outlives this call; a second Make replaces
        // it.
        document = Xml(functionXml);
        auto expression = std::make_unique<PyAny>(document.GetChild("Expression"), runner, "AI_p1", "", "comment",
                                                  log4cxx::Logger::getLogger("test.python"), nullptr, subType, 4u,
                                                  functions);
        // The expression owns the recorder through the unique_ptr passed to AddNext, and the
        // member is only a plain pointer to it. It is valid while that expression lives, and after
        // another Make it points to the newer expression's recorder.
        recorder = new Recorder();
        expression->AddNext(std::unique_ptr<Filter::FilterInterface>(recorder));
        expression->Configure(ObjectLocator::Instance());
        return expression;
    }
    // The body lands after the Operation element, inside Expression, so it can hold arguments as
    // well as a Filter. The id stays AI_p1 whatever the type.
    static std::string Function(const std::string& type, const std::string& body) {
        return "<PyFunction id='AI_p1' type='" + type + "'><Expression><Operation>calc</Operation>" + body +
               "</Expression></PyFunction>";
    }

    XmlConfig::XMLNodeExt document;
    std::shared_ptr<ScriptedFunctions> functions;
    Recorder* recorder = nullptr;
};

TEST_F(PythonExpressionTest, AssociatesOnceAtConstruction) {
    LogCapture capture("test.python");
    auto expression = Make(Function("AI", ""));
    // Comparing the whole list also proves that Make, which configures the expression after
    // constructing it, led to just one association.
    EXPECT_EQ(functions->names, std::vector<std::string>{"calc"});
    EXPECT_EQ(expression->GetOperationId(), 7);
    EXPECT_EQ(capture.Count("Associated operation: calc with id: 7"), 1u);
    EXPECT_EQ(expression->ToText(), "PyAny");
}

TEST_F(PythonExpressionTest, OperationNamesUpTo255Characters) {
    LogCapture capture("test.python");
    const std::string longest(255, 'f');
    // Swaps the four characters of "calc" for the long name; the position is looked up in a
    // second, identical string. The text before the Operation element does not contain "calc", so
    // the first match is the right one.
    auto fits = Make(Function("AI", "").replace(Function("AI", "").find("calc"), 4, longest));
    EXPECT_EQ(fits->GetOperationId(), 7);
    ASSERT_EQ(functions->names.size(), 1u);
    EXPECT_EQ(functions->names[0], longest);

    const std::string tooLong(256, 'f');
    auto refused = Make(Function("AI", "").replace(Function("AI", "").find("calc"), 4, tooLong));
    EXPECT_EQ(functions->names.size(), 1u);  // not asked
    EXPECT_EQ(refused->GetOperationId(), 0);
    EXPECT_EQ(capture.Count("Operation name too long: 256 max size: 255"), 1u);
    // With operation id 0 the calculation ends before the server is called: it returns an empty
    // result and logs the reason.
    EXPECT_FALSE(refused->Calculate(At("2024-01-01 10:00:00"), false));
    EXPECT_EQ(capture.Count("Python module not init"), 1u);
    EXPECT_TRUE(functions->Requests().empty());
}

TEST_F(PythonExpressionTest, UnknownFunctionLeavesTheExpressionWithoutOne) {
    LogCapture capture("test.python");
    // rememberedHandle keeps its default 0 here, so the failed association also leaves the
    // expression with operation id 0.
    functions->associateStatus = PythonCalc::PY_NOT_INITIALIZED;
    auto expression = Make(Function("AI", ""));
    EXPECT_EQ(expression->GetOperationId(), 0);
    EXPECT_EQ(capture.Count("Failed to associate operation: -613"), 1u);
    expression->FirstCalculation(ObjectLocator::Instance());
    EXPECT_EQ(capture.Count("Python module not init"), 1u);
    EXPECT_EQ(recorder->Count(), 0u);
}

TEST_F(PythonExpressionTest, UnreachableServerKeepsTheFunctionForTheNextServer) {
    LogCapture capture("test.python");
    // Differs from the unknown function in the handle: the association fails again, but 3 is
    // written along with the error, and the expression keeps it and calculates with it.
    functions->associateStatus = PythonCalc::PY_SERVER_START;
    functions->rememberedHandle = 3;
    auto expression = Make(Function("AI", ""));
    EXPECT_EQ(capture.Count("Failed to associate operation: -631"), 1u);
    EXPECT_EQ(expression->GetOperationId(), 3);
    EXPECT_TRUE(expression->Calculate(At("2024-01-01 10:00:00"), false));
    EXPECT_EQ(functions->handles, std::vector<uint16_t>{3});
}

TEST_F(PythonExpressionTest, SendsEveryArgumentAsItsRawNumberInArgumentOrder) {
    // State 3 carries two flags and its own time, so the checks below can tell whether value,
    // flags and timestamp each arrive unchanged.
    AddValue("DI_x_value", Digital(3, At("2024-01-01 10:00:00"), Bitmask::Invalid | Bitmask::GwTime));
    AddValue("AI_y_value", Analog(-2.5));
    // The count -5 has the same 32 bits as 4294967296 - 5 = 4294967291, which is the number
    // expected in the request.
    AddValue("CN_z_value", Gateway::Value::MakeCounterEvent(-5, 0, boost::posix_time::not_a_date_time));
    // "c" before "a" in the document: the arguments still go a, b, c
    auto expression = Make(Function("AI", "<c value='CN_z_value'/><a value='DI_x_value'/><b value='AI_y_value'/>"));
    // The metric is looked up by name and not tied to this test's objects, so the check compares
    // against the value read before the calculation instead of an absolute number.
    const unsigned before = MetricsRegistry::Get("python_calculate_calls_total");
    // Read before the calculation, as the reference for the argument that has no time; the check
    // allows 5000 ms either way.
    const int64_t now = Value::ToEpochMilliseconds(Value::UtcNow());
    expression->FirstCalculation(ObjectLocator::Instance());  // takes the start values, calculates
    ASSERT_EQ(recorder->Count(), 1u);
    const auto requests = functions->Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].size(), 3u);
    EXPECT_EQ(requests[0][0].value, 3.0);  // the double-point state itself
    EXPECT_EQ(requests[0][0].flags, Bitmask::Invalid | Bitmask::GwTime);
    EXPECT_EQ(requests[0][0].timestamp, uint64_t(Value::ToEpochMilliseconds(At("2024-01-01 10:00:00"))));
    EXPECT_EQ(requests[0][1].value, -2.5);
    EXPECT_NEAR(double(requests[0][1].timestamp), double(now), 5000.0);  // no time: the current time
    EXPECT_EQ(requests[0][2].value, 4294967291.0);  // a counter as its unsigned 32-bit count (-5 in its bits)
    EXPECT_EQ(functions->handles, std::vector<uint16_t>{7});
    EXPECT_EQ(MetricsRegistry::Get("python_calculate_calls_total"), before + 1);
}

TEST_F(PythonExpressionTest, TwentyFiveArgumentsAtMost) {
    LogCapture capture("test.python");
    AddValue("AI_v_value", Analog(1.0));
    std::string arguments;
    // All 25 share the name "a" and the same value, yet each one counts and is sent as its own
    // event.
    for (int i = 0; i < 25; ++i) arguments += "<a value='AI_v_value'/>";
    auto fits = Make(Function("AI", arguments));
    fits->FirstCalculation(ObjectLocator::Instance());
    EXPECT_EQ(recorder->Count(), 1u);
    ASSERT_EQ(functions->Requests().size(), 1u);
    EXPECT_EQ(functions->Requests()[0].size(), 25u);

    // One more argument makes 26. Make also replaces the recorder, so the count of 0 below belongs
    // to the refused expression, while the request list is shared and must stay at the one earlier
    // call.
    auto refused = Make(Function("AI", arguments + "<b value='AI_v_value'/>"));
    refused->FirstCalculation(ObjectLocator::Instance());
    EXPECT_EQ(recorder->Count(), 0u);
    EXPECT_EQ(functions->Requests().size(), 1u);
    EXPECT_EQ(capture.Count("Too many arguments for operation: 26, max is: 25"), 1u);
}

// The fraction is cut off, not rounded (1.9 gives 1), and the outcome is held within 0 to 3. A
// number outside that range takes the nearest end and is marked Invalid: 5.7 gives 3, -1.0 gives
// 0. NaN gives 0 and Invalid.
TEST_F(PythonExpressionTest, DigitalResultsAreDoublePointStates) {
    struct Row {
        double returned;
        uint32_t state;
        bool invalid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Row& row : {Row{2.0, 2, false}, Row{1.9, 1, false}, Row{0.5, 0, false}, Row{3.0, 3, false},
                           Row{5.7, 3, true}, Row{-1.0, 0, true}, Row{nan, 0, true}, Row{1e12, 3, true}}) {
        functions->answer = PythonEvent{0, 0, row.returned};
        auto expression = Make(Function("DI", ""));
        auto result = expression->Calculate(At("2024-01-01 10:00:00"), false);
        // A value out of range still yields a result; it is flagged, not dropped.
        ASSERT_TRUE(result) << row.returned;
        EXPECT_EQ(result->GetObjectType(), Object::DI);
        EXPECT_EQ(result->GetUnsigned(), row.state) << row.returned;
        EXPECT_EQ(result->GetBits().Test(Bitmask::Invalid), row.invalid) << row.returned;
    }
}

TEST_F(PythonExpressionTest, ResultTakesTheFunctionsFlagsAndTheTimeTag) {
    LogCapture capture("test.python");
    // Time 0 together with flags 0x201. Of these flags 0x1 survives in the result, and 0x200, the
    // GwTime bit, does not.
    functions->answer = PythonEvent{0, 0x201, 5.7};
    auto normalized = Make(Function("AI", ""), "Normalized");
    auto result = normalized->Calculate(At("2024-01-01 10:00:00"), false);
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->GetDouble(), 5.7);
    EXPECT_EQ(result->GetBits().Word(), 0x1u | Bitmask::Normalized);  // GwTime cleared, sub-type added
    EXPECT_EQ(result->GetTime(), At("2024-01-01 10:00:00"));
    EXPECT_EQ(capture.Count("PyTime is 0, using rTimeTag"), 1u);

    // This half changes three inputs at once: a non-zero time, the sub-type Float and true as the
    // second argument of Calculate. Here 0x201 is kept whole and the sub-type's own bit is added.
    functions->answer = PythonEvent{1700000000000, 0x201, 1.0};
    auto floating = Make(Function("AI", ""), "Float");
    result = floating->Calculate(At("2024-01-01 10:00:00"), true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetBits().Word(), 0x201u | Bitmask::Step_Pos_Transient);
    EXPECT_EQ(result->GetTime(), At("2024-01-01 10:00:00"));  // the returned time is not used
}

// The function's own time is only logged, and a time no time stamp holds is logged as its
// number: the calculation still gives its result, the first calculation as every later one.
TEST_F(PythonExpressionTest, AnswerTimesOutsideTheTimeStampsAreShownAsNumbers) {
    // One answer time and the text it must appear as in the log.
    struct Row {
        const char* what;
        uint64_t milliseconds;
        const char* shown;
    };
    // The rows sit on the edges. 253402300799999 is the last millisecond of year 9999 and one more
    // is out of range. 9223372036854776 ms times 1000 is 9223372036854776000, just above the
    // signed 64-bit maximum of 9223372036854775807. 0x8000000000000000 is 2 to the power of 63,
    // the first number that turns negative when read as signed.
    const Row rows[] = {
        {"none", 0, "PyTime: 1970-Jan-01 00:00:00"},
        {"ordinary", 1700000000000, "PyTime: 2023-Nov-14 22:13:20"},
        {"last that a time stamp holds", 253402300799999, "PyTime: 9999-Dec-31 23:59:59.999000"},
        {"year 10000", 253402300800000, "PyTime: out of range (253402300800000 ms)"},
        {"far future", 9300000000000000, "PyTime: out of range (9300000000000000 ms)"},
        {"overflow of the microseconds", 9223372036854776, "PyTime: out of range (9223372036854776 ms)"},
        {"far past (negative as signed)", 0x8000000000000000ull, "PyTime: out of range (9223372036854775808 ms)"},
        {"the largest", std::numeric_limits<uint64_t>::max(), "PyTime: out of range (18446744073709551615 ms)"},
    };
    AddValue("AI_x_value", Analog(1.0));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Created anew for each row, so that the count below starts from zero.
        LogCapture capture("test.python");
        functions->answer = PythonEvent{row.milliseconds, 0, 4.5};
        auto expression = Make(Function("AI", "<a value='AI_x_value'/>"));
        expression->FirstCalculation(ObjectLocator::Instance());
        ASSERT_EQ(recorder->Count(), 1u);
        EXPECT_DOUBLE_EQ(recorder->Last()->GetDouble(), 4.5);
        auto result = expression->Calculate(At("2024-01-01 10:00:00"), false);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->GetTime(), At("2024-01-01 10:00:00"));
        // Two lines are expected: one from FirstCalculation and one from the direct call to
        // Calculate.
        EXPECT_EQ(capture.Count(row.shown), 2u) << ::testing::PrintToString(capture.Lines());
    }
}

TEST_F(PythonExpressionTest, ConstantArgumentMarksEveryResultIgnoreInit) {
    // The argument holds its value in the configuration itself instead of naming a stored one, so
    // no AddValue is needed.
    auto expression = Make(Function("AI", "<a><MxValue><Value>2</Value></MxValue></a>"));
    expression->FirstCalculation(ObjectLocator::Instance());
    ASSERT_EQ(recorder->Count(), 1u);
    EXPECT_TRUE(recorder->Last()->GetBits().Test(Bitmask::Ingore_init));
    EXPECT_TRUE(recorder->Last()->GetBits().Test(Bitmask::FFCalc));
    auto result = expression->Calculate(At("2024-01-01 10:00:00"), false);
    ASSERT_TRUE(result);
    // The direct call comes after the first calculation, which shows that the mark is not limited
    // to the first result.
    EXPECT_TRUE(result->GetBits().Test(Bitmask::Ingore_init));
    // The constant reaches the server like any other argument, as the number 2.
    EXPECT_EQ(functions->Requests()[0][0].value, 2.0);
}

TEST_F(PythonExpressionTest, PythonPointBufferAsFirstTargetMarksIgnoreInit) {
    // The rows differ from the matching name in one respect each: another letter before the
    // number, extra text after "_buf", and a lower-case prefix. The match therefore covers the
    // whole name and respects case.
    struct Row {
        const char* target;
        bool ignoreInit;
    };
    for (const Row& row : {Row{"AI_p12_t1_buf", true}, Row{"AI_f12_t1_buf", false}, Row{"AI_p12_t1_buf_x", false},
                           Row{"ai_p12_t1_buf", false}}) {
        // Configuring alone settles the mark; no calculation runs in this test.
        auto expression = Make(Function("AI", std::string("<Filter class='AddToBuffer'><Target ref='") + row.target +
                                                  "'/></Filter>"));
        EXPECT_EQ(expression->IsIgnoreInit(), row.ignoreInit) << row.target;
    }
}

TEST_F(PythonExpressionTest, ResultTypeIsThatOfThePythonPoint) {
    functions->answer = PythonEvent{0, 0, 2.0};
    // Written out in full because Function() puts no type on the Expression element. The two types
    // conflict on purpose, and the outer DI must win over the inner AI.
    auto expression = Make(
        "<PyFunction id='DI_p1' type='DI'><Expression type='AI'><Operation>calc</Operation></Expression></PyFunction>");
    EXPECT_EQ(expression->GetResultType(), Object::DI);
    auto result = expression->Calculate(At("2024-01-01 10:00:00"), false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetObjectType(), Object::DI);
}

TEST_F(PythonExpressionTest, FailedCalculationGivesNoResultAndTheNextTriesAgain) {
    LogCapture capture("test.python");
    auto& a = AddBuffer("AI_x_t1_buf");
    AddValue("AI_x_value", Analog(1.0));
    // Set before Make and left in place, so the first calculation fails and sends nothing on.
    functions->calculateStatus = PythonCalc::PY_FUNCTION_FAILED;
    auto expression = Make(Function("AI", "<a value='AI_x_value' buffer='AI_x_t1_buf'/>"));
    expression->FirstCalculation(ObjectLocator::Instance());
    expression->Enable();
    EXPECT_EQ(capture.Count("Failed to calculate: -621"), 1u);
    EXPECT_EQ(recorder->Count(), 0u);

    // the first result that comes later is still the first one
    {
        // The expression is enabled by now, so status and answer change together under the lock
        // and no call can see only one of them.
        std::lock_guard<std::mutex> lock(functions->mutex);
        functions->calculateStatus = 0;
        functions->answer = PythonEvent{0, 0, 9.0};
    }
    a.Push(Analog(3.0, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return recorder->Count() == 1u; }));
    EXPECT_DOUBLE_EQ(recorder->Last()->GetDouble(), 9.0);
    // The first-calculation mark goes with the first result that gets out, not with the first
    // attempt, which failed above.
    EXPECT_TRUE(recorder->Last()->GetBits().Test(Bitmask::FFCalc));
    // The latest request carries the pushed 3.0 and no longer the start value 1.0.
    EXPECT_EQ(functions->Requests().back()[0].value, 3.0);
}

// Several changes wait when the function's calls go wrong: each call of the drain is made, and
// a call without a result (a failed or a suspended function) leaves the result of the one before
// it to go out. A function that stops answering shows its last value Invalid even when its time-
// out and its suspension come in one drain, and a value calculated before a failure goes out.
TEST_F(PythonExpressionTest, ACallWithoutAResultLeavesTheOneBeforeItToGoOut) {
    using namespace PythonCalc;
    // The value before the drain is 9.0 and an answer in the drain is 5.0. Row one: the time-out
    // marks 9.0 Invalid and the suspended calls leave that. Row two: 5.0 arrives, then the
    // time-out marks it Invalid. Row three: plain failures leave 5.0 unmarked. Row four: the
    // answer 5.0 replaces the 9.0 marked Invalid, and the failure changes nothing.
    const struct {
        const char* name;
        std::vector<int> statuses;  // of the drain's three calls
        bool invalid;               // the result that goes out is the last value marked Invalid
        double value;
    } rows[] = {
        {"time-out, then suspended", {PY_TIMEOUT, PY_SUSPENDED, PY_SUSPENDED}, true, 9.0},
        {"answer, then time-out, then suspended", {PY_OK, PY_TIMEOUT, PY_SUSPENDED}, true, 5.0},
        {"answer, then failures", {PY_OK, PY_FUNCTION_FAILED, PY_FUNCTION_FAILED}, false, 5.0},
        {"time-out, answer, failure", {PY_TIMEOUT, PY_OK, PY_FUNCTION_FAILED}, false, 5.0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so each gets its own value and buffer names, AI_x1 to AI_x4,
        // and starts without the changes pushed by the row before.
        const std::string x = "AI_x" + std::to_string(++n);
        // A new server per row lets the request count below start from zero.
        functions = std::make_shared<ScriptedFunctions>();
        functions->answer = PythonEvent{0, 0, 9.0};
        auto& a = AddBuffer(x + "_t1_buf");
        AddValue(x + "_value", Analog(1.0));
        auto expression = Make(Function("AI", "<a value='" + x + "_value' buffer='" + x + "_t1_buf'/>"));
        expression->FirstCalculation(ObjectLocator::Instance());
        ASSERT_EQ(recorder->Count(), 1u);
        {
            std::lock_guard<std::mutex> lock(functions->mutex);
            functions->statuses.assign(row.statuses.begin(), row.statuses.end());
            // Applies once the three queued statuses are used up, so a call beyond them would
            // bring no answer that could hide a wrong outcome.
            functions->calculateStatus = PY_SUSPENDED;
            functions->answer = PythonEvent{0, 0, 5.0};
        }
        // three changes wait; the drain that the expression's enabling starts takes them all
        a.Push(Analog(2.0, At("2024-01-01 10:00:00")));
        a.Push(Analog(3.0, At("2024-01-01 10:00:01")));
        a.Push(Analog(4.0, At("2024-01-01 10:00:02")));
        expression->Enable();
        // Four requests: the first calculation and one for each of the three changes.
        ASSERT_TRUE(WaitFor([&] { return functions->Requests().size() == 4u; }));
        // Two results: the one from the first calculation and a single one for the whole drain,
        // although the drain made three calls.
        ASSERT_TRUE(WaitFor([&] { return recorder->Count() == 2u; })) << recorder->Count();
        const auto result = recorder->Last();
        EXPECT_EQ(result->GetBits().Test(Bitmask::Invalid), row.invalid);
        EXPECT_DOUBLE_EQ(result->GetDouble(), row.value);
        // Stops the expression's work before the row ends, while the expression and its recorder
        // still exist.
        expression->StopTasks();
    }
}

TEST_F(PythonExpressionTest, ResultTypeThatIsNoValueTypeEndsTheDrainWithOneLine) {
    LogCapture capture("test.python");
    auto& a = AddBuffer("AI_x_t1_buf");
    AddValue("AI_x_value", Analog(1.0));
    // XX is passed through as the type. Construction and configuration accept it, and it only
    // fails once a result has to be made from an answer.
    auto expression = Make(Function("XX", "<a value='AI_x_value' buffer='AI_x_t1_buf'/>"));
    // The caller gets the exception here, whereas during the drain it is caught and turned into
    // the one log line awaited below.
    EXPECT_THROW(expression->FirstCalculation(ObjectLocator::Instance()), std::runtime_error);
    expression->Enable();
    a.Push(Analog(3.0, At("2024-01-01 10:00:00")));
    ASSERT_TRUE(WaitFor([&] { return capture.Count("PyAny Update threw exception") == 1u; }));
    EXPECT_EQ(recorder->Count(), 0u);
}

TEST_F(PythonExpressionTest, ArgumentWithoutValueSendsNothing) {
    AddValue("AI_x_value", Analog(1.0));
    // No value was added under AI_nowhere_value, so b has nothing to send.
    auto expression = Make(Function("AI", "<a value='AI_x_value'/><b value='AI_nowhere_value'/>"));
    expression->FirstCalculation(ObjectLocator::Instance());
    // One argument without a value holds back the whole call. The server is not asked with the
    // remaining arguments, and the caller gets an empty result.
    EXPECT_FALSE(expression->Calculate(At("2024-01-01 10:00:00"), false));
    EXPECT_TRUE(functions->Requests().empty());
    EXPECT_EQ(recorder->Count(), 0u);
}

TEST_F(PythonExpressionTest, PrintsItsArguments) {
    AddBuffer("AI_x_t1_buf");
    AddValue("AI_x_value", Analog(1.0));
    // One argument of each kind: a is fed by a buffer, b is a constant.
    auto expression =
        Make(Function("AI", "<a value='AI_x_value' buffer='AI_x_t1_buf'/><b><MxValue><Value>2</Value></MxValue></b>"));
    expression->FirstCalculation(ObjectLocator::Instance());
    std::ostringstream out;
    expression->PrintOn(out);
    const std::string text = out.str();
    // Arguments are numbered from 1 in the output. The search stops after the LogIdentification
    // label, so the text that follows it is left open.
    EXPECT_NE(text.find("Expression::PyAny\nArg 1 IsBuffer: 1\nArg 1 IsConstant: 0\nArg 1 LogIdentification: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Arg 2 IsBuffer: 0\nArg 2 IsConstant: 1\n"), std::string::npos) << text;
}

}  // namespace
