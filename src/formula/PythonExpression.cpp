/*
 * Turns the current values of a Python point's arguments into one call of a named Python function
 * and the answer into a value of the point's type. The constructor fetches a handle for the
 * function, Configure reads the result type and the arguments, and then FirstCalculation and
 * Update drain the argument buffers with Ready as the gate and Calculate as the worker. A failed
 * call goes to NoAnswer, which decides whether the point's last value is sent again marked
 * Invalid. Calculate and NoAnswer share lastAnswer_ and noAnswerSent_, so that such a value goes
 * out once per outage.
 */
#include "formula/PythonExpression.h"

#include "database/Bitmask.h"
#include "database/EventTime.h"
#include "database/Events.h"
#include "database/NumberText.h"
#include "runtime/Metrics.h"
#include "runtime/TextPattern.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <string>

namespace Gateway::Filter::Expression {

namespace {

using Value::Bitmask;
using PythonCalc::PythonEvent;
using PythonCalc::PYTHON_MAX_EVENTS;

// The buffer of a Python point: its AddToBuffer target.
const libcpp::TextPattern& PythonBufferPattern() {
    // A function-local static is compiled once, at the first call, and its initialization is
    // thread-safe. A name such as AB_p12_t3_buf fits the pattern.
    static const libcpp::TextPattern pattern(R"(([A-Z][A-Z]_p\d+_t\d+)(_buf))");
    return pattern;
}

// A time of the calculation server's records as a date-time. The answer's time comes from the
// function: one past the last time a time stamp holds (or, read as signed, before 1970) is shown
// as its number, never converted.
std::string ShowTime(uint64_t milliseconds) {
    if (milliseconds > static_cast<uint64_t>(Value::kLastEpochMilliseconds)) {
        return "out of range (" + std::to_string(milliseconds) + " ms)";
    }
    return boost::posix_time::to_simple_string(Value::FromEpochMilliseconds(static_cast<int64_t>(milliseconds)));
}

// The event's time stamp is unsigned, so a time before 1970 becomes 0; a plain cast of -5 ms would
// give an enormous time instead.
uint64_t EpochMilliseconds(const boost::posix_time::ptime& time) {
    const int64_t ms = Value::ToEpochMilliseconds(time);
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The double-point state of a number the function returned: truncated toward zero. A number
// outside 0 to 3 is no state: it is brought to the nearest one and *valid becomes false.
uint32_t DoublePointState(double value, bool* valid) {
    // NaN fails each comparison below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) {
        *valid = false;
        return 0;
    }
    // 2.9 gives state 2 and -0.5 gives state 0, both valid, because truncation comes before the
    // range test. 4.0 gives 3 and -1.0 gives 0, both not valid. The two bounds are handled before
    // the cast, since converting a double outside the target's range is undefined.
    const double truncated = std::trunc(value);
    *valid = truncated >= 0.0 && truncated <= 3.0;
    if (truncated <= 0.0) return 0;
    if (truncated >= 3.0) return 3;
    return static_cast<uint32_t>(truncated);
}

}  // namespace

PyAny::PyAny(const XmlConfig::XMLNodeExt& element, std::shared_ptr<Gw::TaskIo> taskRunner, std::string objectId,
             std::string address, std::string comment, LoggerPtr parentLogger, FilterInterface* objectFilter,
             std::string subType, uint32_t index, std::shared_ptr<PythonCalc::PythonFunctions> functions)
    : Base(element, std::move(taskRunner), std::move(objectId), std::move(address), std::move(comment),
           std::move(parentLogger), objectFilter, index),
      functions_(std::move(functions)) {
    operation_ = OperationOf(element);
    LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "operation: " << operation_);
    // With a longer name Associate is not called: operationId_ stays 0, and Calculate then refuses
    // each call.
    if (operation_.size() <= kMaxOperationLength) {
        uint16_t handle = 0;
        // Without a functions object the status is a failure and handle stays 0, the same outcome
        // as for an unknown function.
        const int status = functions_ ? functions_->Associate(operation_, &handle) : PythonCalc::PY_NOT_INITIALIZED;
        if (status == PythonCalc::PY_OK) {
            operationId_ = handle;
            LOG4CXX_INFO(GetExpressionLogger(),
                         LogIdentification << "Associated operation: " << operation_ << " with id: " << handle);
        } else {
            LOG4CXX_ERROR(GetExpressionLogger(), LogIdentification << "Failed to associate operation: " << status);
            if (handle != 0) {
                // the server was out of reach, not the function unknown: a new server takes it
                operationId_ = handle;
                LOG4CXX_INFO(GetExpressionLogger(), LogIdentification << "Operation " << operation_
                                                                      << " is associated when the server runs again");
            }
        }
    } else {
        LOG4CXX_ERROR(GetExpressionLogger(), LogIdentification << "Operation name too long: " << operation_.size()
                                                               << " max size: " << kMaxOperationLength);
    }
    subTypeFlags_ = SubTypeFlags(subType);
}

// The tasks are stopped here and not left to the base class, because arguments_ and functions_,
// which the calculation callbacks use, are destroyed before the base destructor runs.
PyAny::~PyAny() { StopTasks(); }

std::vector<Argument*> PyAny::Arguments() const { return ArgumentPointers(arguments_); }

// The result type is read before the arguments, since CreateArgument takes it for each of them.
void PyAny::Configure(ObjectLocator& locator) {
    FilterBase::Configure(locator);
    ConfigureGuarded([&] {
        // the point's type: that of the PyFunction element around the expression
        const XmlConfig::XMLNodeExt function(GetElement().getParentNode());
        const std::string typeText = function.isEmpty() ? "" : Text(function.GetAttribute("type"));
        mResultType = Object::TypeFromString(typeText);
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "Configure. Result type: " << typeText << " ("
                                                               << static_cast<int>(mResultType) << ")");
        // The index runs on across the three names, and the order of arguments_ is the order in
        // which the function receives its events. One "a", two "b" and one "c" child give indexes
        // 0, 1 to 2, and 3. The position is GetChild's cursor among the children of one name, so
        // it starts at 0 again for the next name.
        uint32_t index = static_cast<uint32_t>(arguments_.size());
        for (const char* name : {"a", "b", "c"}) {
            int position = 0;
            for (auto child = GetElement().GetChild(name, &position); !child.isEmpty();
                 child = GetElement().GetChild(name, &position)) {
                arguments_.push_back(CreateArgument(child, locator, index++, mResultType));
            }
        }
        // A point that writes to a Python buffer sets ignoreInit, which puts the Ingore_init bit
        // on each result of Calculate and NoAnswer.
        const XmlConfig::XMLNodeExt filter = GetElement().GetChild("Filter");
        if (!filter.isEmpty() && Text(filter.GetAttribute("class")) == "AddToBuffer") {
            const XmlConfig::XMLNodeExt target = filter.GetChild("Target");
            if (!target.isEmpty() && PythonBufferPattern().Matches(Text(target.GetAttribute("ref")))) {
                ignoreInit = true;
            }
        }
    });
}

// One argument without a value holds back the calculation. With no arguments at all the answer is
// true, and the function is called with zero events.
bool PyAny::Ready() const {
    for (const auto& argument : arguments_) {
        if (!argument->HasValue()) {
            LOG4CXX_TRACE(GetExpressionLogger(),
                          LogIdentification << argument->GetLogIdentification() << ")) Calculate. No value.");
            return false;
        }
    }
    return true;
}

// Builds one event per argument, calls the function and wraps its answer. An empty pointer means
// that there is nothing to pass on: no handle, an argument without a value, too many arguments, or
// a failure that NoAnswer does not report.
EventSharedPtrType PyAny::Calculate(const boost::posix_time::ptime& timeTag, bool gwTime) {
    const LoggerPtr& logger = GetExpressionLogger();
    if (operationId_ == 0 || !functions_) {
        LOG4CXX_ERROR(logger, "Python module not init");
        return {};
    }
    std::vector<PythonEvent> events;
    bool constant = false;
    for (const auto& argument : arguments_) {
        // Checked again although the drain asks Ready first: this method is public and can be
        // called without that gate, and the value is dereferenced below.
        if (!argument->HasValue()) {
            LOG4CXX_TRACE(logger, LogIdentification << argument->GetLogIdentification() << ")) Calculate. No value.");
            return {};
        }
        const EventSharedPtrType& value = argument->GetValue();
        PythonEvent event;
        // A value without a time of its own is sent with the present time, so the function does
        // not see it as 1970.
        event.timestamp = EpochMilliseconds(value->HasTime() ? value->GetTime() : Now());
        event.flags = value->GetBits().Word();
        event.value = value->GetRawDouble();
        LOG4CXX_DEBUG(logger, "Event PyValue: " << Value::NumberText(event.value) << " PyFlags: " << Value::FlagsToString(event.flags)
                                                << " PyTime: " << ShowTime(event.timestamp));
        LOG4CXX_TRACE(logger, LogIdentification << "Calculate " << *value << " " << argument->GetLogIdentification());
        // One constant argument is enough to mark the whole result with Ingore_init.
        constant = constant || argument->IsConstant();
        events.push_back(event);
    }
    // This has to come before the count is narrowed to uint8_t below, where 256 events would turn
    // into 0.
    if (events.size() > PYTHON_MAX_EVENTS) {
        LOG4CXX_ERROR(logger, LogIdentification << "Too many arguments for operation: " << events.size()
                                                << ", max is: " << PYTHON_MAX_EVENTS);
        return {};
    }

    IncrementMetricCounter("python_calculate_calls_total");
    PythonEvent answer;
    const int status = functions_->Calculate(operationId_, events.data(), static_cast<uint8_t>(events.size()), &answer);
    if (status != PythonCalc::PY_OK) {
        if (status == PythonCalc::PY_SUSPENDED) {
            // logged once when the function was suspended
            LOG4CXX_DEBUG(logger, LogIdentification << "Failed to calculate: " << status);
        } else {
            LOG4CXX_ERROR(logger, LogIdentification << "Failed to calculate: " << status);
        }
        return NoAnswer(status, timeTag, gwTime, constant);
    }
    // The raw number is kept, not the converted result, so that NoAnswer can build a value from it
    // later. Clearing the flag lets the next outage send its own Invalid value.
    lastAnswer_ = answer.value;
    noAnswerSent_ = false;
    LOG4CXX_DEBUG(logger, "PyValue: " << Value::NumberText(answer.value) << " PyFlags: " << Value::FlagsToString(answer.flags)
                                      << " PyTime: " << ShowTime(answer.timestamp));
    if (answer.timestamp == 0) {
        LOG4CXX_DEBUG(logger, "PyTime is 0, using rTimeTag");
    }

    EventSharedPtrType result(Value::CreateValue(mResultType));
    bool valid = true;
    if (mResultType == Object::DI) {
        result->SetUnsigned(DoublePointState(answer.value, &valid));
    } else {
        result->SetDouble(answer.value);
    }
    // This assignment replaces all bits, so the marks that the expression adds itself must follow
    // it.
    result->GetBits() = answer.flags;
    if (constant || ignoreInit) {
        result->GetBits() |= Bitmask::Ingore_init;
    }
    result->SetTime(timeTag);
    result->GetBits() |= subTypeFlags_;
    // Cleared after the function's flags and subTypeFlags_ are in, because either may carry the
    // bit.
    if (!gwTime) {
        result->GetBits().Clear(Bitmask::GwTime);
    }
    if (!valid) {
        result->GetBits() |= Bitmask::Invalid;
        LOG4CXX_ERROR(logger, LogIdentification << "Function " << operation_ << " returned " << Value::NumberText(answer.value)
                                                << ", which is no double-point state; stored as "
                                                << result->GetUnsigned() << " and marked Invalid");
    }
    LOG4CXX_TRACE(logger, LogIdentification << "Calculate result: ((" << *result << "))");
    return result;
}

// Builds a value from lastAnswer_ in the same way as Calculate does from a fresh answer. Before
// the first answer lastAnswer_ is 0.0, so the point then gets 0 marked Invalid.
EventSharedPtrType PyAny::NoAnswer(int status, const boost::posix_time::ptime& timeTag, bool gwTime, bool constant) {
    // A function that is stuck (its call timed out, or it waits its back-off after one) or has
    // no server to run in (one cannot be started) no longer computes its point: the point's
    // last value is marked Invalid, once, until an answer comes. A server lost under one call
    // is replaced at the next, and a function that answered with an error leaves the last
    // value as it is.
    if (status != PythonCalc::PY_TIMEOUT && status != PythonCalc::PY_SUSPENDED &&
        status != PythonCalc::PY_SERVER_START) {
        return {};
    }
    // A call that times out sends the Invalid value; the PY_SUSPENDED replies after it return
    // empty here until an answer resets the flag in Calculate.
    if (noAnswerSent_) return {};
    noAnswerSent_ = true;
    EventSharedPtrType result(Value::CreateValue(mResultType));
    if (mResultType == Object::DI) {
        bool valid = true;
        // The validity is not looked at, since the Invalid bit is set below in either case.
        result->SetUnsigned(DoublePointState(lastAnswer_, &valid));
    } else {
        result->SetDouble(lastAnswer_);
    }
    result->GetBits() = Bitmask::Invalid | subTypeFlags_;
    if (constant || ignoreInit) result->GetBits() |= Bitmask::Ingore_init;
    result->SetTime(timeTag);
    if (!gwTime) result->GetBits().Clear(Bitmask::GwTime);
    LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "no answer: last value marked Invalid ((" << *result << "))");
    return result;
}

void PyAny::FirstCalculation(ObjectLocator& locator) {
    LOG4CXX_TRACE(GetExpressionLogger(), LogIdentification << "First calculation");
    // without a result the first-result mark stays: the first result of a later drain carries it
    FirstCalculateArguments(
        locator, Arguments(), [this] { return Ready(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) { return Calculate(time, gwTime); });
}

// A disabled expression returns before the drain, so no call goes to the server on its behalf.
void PyAny::Update() {
    if (!IsEnabled()) {
        LOG4CXX_DEBUG(GetExpressionLogger(), LogIdentification << "not enabled");
        return;
    }
    DrainArguments(
        Arguments(), [this] { return Ready(); },
        [this](const boost::posix_time::ptime& time, bool gwTime) { return Calculate(time, gwTime); },
        "PyAny Update threw exception");
}

// Arguments are numbered from 1 here, while their indexes in Configure start at 0.
void PyAny::PrintOn(std::ostream& os) const {
    Base::PrintOn(os);
    os << "Expression::PyAny\n";
    int n = 1;
    for (const auto& argument : arguments_) {
        os << "Arg " << n << " IsBuffer: " << (argument->IsBuffer() ? 1 : 0) << "\n";
        os << "Arg " << n << " IsConstant: " << (argument->IsConstant() ? 1 : 0) << "\n";
        os << "Arg " << n << " LogIdentification: " << argument->GetLogIdentification() << "\n";
        ++n;
    }
}

}  // namespace Gateway::Filter::Expression
