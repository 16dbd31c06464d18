/*
 * Computes a time-weighted running sum of the events passing through a filter chain, gated and
 * zeroed by a digital switch. Construct settles the start value and first switch state and
 * connects DiSwitch to the switch's buffer. After that Call adds one step per input event and
 * DiSwitch reacts to switch events; both change the sum and the switch state under mutex_ and hand
 * the new sum on after releasing it. The maximum step, the clock and the status file are shared
 * between integrals and have guards of their own.
 */
#include "formula/Integral.h"

#include "database/DataEventBufferInterface.h"
#include "database/EventTime.h"
#include "database/Events.h"
#include "database/NumberText.h"
#include "runtime/RepeatedLog.h"
#include "runtime/StatusFile.h"
#include "storage/StatementQueue.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <string>

namespace Gateway::Filter {

namespace {

using Value::Bitmask;

// Atomic because integrals step under their own mutex_, so several may load and store this shared
// limit at once.
std::atomic<uint64_t>& MaxStep() {
    static std::atomic<uint64_t> step{60000};
    return step;
}

std::mutex& ClockMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty until SetClock is called; NowMilliseconds then falls back to the wall clock.
Integral::Clock& ClockFunction() {
    static Integral::Clock clock;
    return clock;
}

// The status file is shared by every integral.
std::mutex& StatusMutex() {
    // Without this lock two integrals stepping at once would truncate and write the same status
    // file together.
    static std::mutex mutex;
    return mutex;
}

// A refused maximum step is written once, then counted, while the file keeps it: every step of
// every integral reads the file. Never destroyed, so an integral ending at exit still has it.
Gw::RepeatedLog& RangeLog() {
    static auto* log = new Gw::RepeatedLog();
    return *log;
}

const LoggerPtr& Logger() {
    static const auto* logger = new LoggerPtr(log4cxx::Logger::getLogger("Gateway.Expression.Integral"));
    return *logger;
}

// NoNumber and OutOfRange both leave the maximum step alone; only OutOfRange is also logged as a
// warning.
enum class StepText { Number, NoNumber, OutOfRange };

// The first word of the time file as an unsigned decimal number of milliseconds, as a formatted
// read takes it (an optional '+', the digits, anything after them ignored), but a minus sign or a
// number past 64 bits is out of range rather than wrapped or cut.
StepText ParseStep(const std::string& word, uint64_t& step) {
    std::size_t at = 0;
    if (at < word.size() && word[at] == '-') return StepText::OutOfRange;
    if (at < word.size() && word[at] == '+') ++at;
    const std::size_t first = at;
    uint64_t value = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
        const auto digit = static_cast<uint64_t>(word[at] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum, while a digit 6
        // is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return StepText::OutOfRange;
        value = value * 10 + digit;
    }
    // "abc" or a lone "+" ends here, whereas "250ms" has already yielded 250. The caller's step is
    // written only on success.
    if (at == first) return StepText::NoNumber;
    step = value;
    return StepText::Number;
}

int64_t WallClockMilliseconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    return (micros / 1000000) * 1000 + (micros % 1000000) / 1000;
}

boost::shared_ptr<Value::EventInterface> MakeAnalog(double value, uint32_t flags,
                                                     const boost::posix_time::ptime& time) {
    return boost::shared_ptr<Value::EventInterface>(
        new Value::AnalogEvent(Value::AnalogValueImpl(value), flags, time));
}

}  // namespace

void Integral::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    ClockFunction() = std::move(clock);
}

int64_t Integral::NowMilliseconds() {
    // The clock is copied under the lock and called outside it, so a clock function that itself
    // calls SetClock does not deadlock.
    Clock clock;
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        clock = ClockFunction();
    }
    return clock ? clock() : WallClockMilliseconds();
}

uint64_t Integral::GetMaxStep() { return MaxStep().load(); }
// A value set here lasts only until a step reads a valid number from the time file.
void Integral::SetMaxStep(uint64_t milliseconds) { MaxStep().store(milliseconds); }

Integral::Integral(std::unique_ptr<Expression::Argument> switchArgument, ObjectLocator& locator)
    : switchArgument_(std::move(switchArgument)) {
    Construct(nullptr, locator);
}

Integral::Integral(Value::EventInterface* startValue, std::unique_ptr<Expression::Argument> switchArgument,
                   ObjectLocator& locator, const std::string& latestValueId)
    : switchArgument_(std::move(switchArgument)), latestValueId_(latestValueId) {
    Construct(startValue, locator);
}

void Integral::Construct(Value::EventInterface* startValue, ObjectLocator& locator) {
    current_ = startValue != nullptr ? boost::shared_ptr<Value::EventInterface>(startValue)
                                     : MakeAnalog(0.0, 0, boost::posix_time::not_a_date_time);
    // The first step is measured from construction, not from the time carried by the start value.
    lastTime_ = NowMilliseconds();
    logger_ = log4cxx::Logger::getLogger("Gateway.Expression.Integral");
    if (!switchArgument_) {
        // without a switch the integral always runs
        switchState_ = boost::make_shared<Value::DigitalInputEvent>(Value::DigitalValueImpl::On, 0u);
        return;
    }
    switchArgument_->InitializeValue(locator, false);
    Database::DataEventBufferInterface* buffer = switchArgument_->GetBuffer();
    // Without a buffer there is no signal to connect to, so the state chosen here stays for the
    // life of the integral.
    if (buffer == nullptr) {
        if (switchArgument_->HasValue()) {
            switchState_ = boost::make_shared<Value::DigitalInputEvent>(*switchArgument_->GetValue());
        } else {
            LOG4CXX_INFO(logger_, "Integral without switch buffer and value: always on");
            switchState_ = boost::make_shared<Value::DigitalInputEvent>(Value::DigitalValueImpl::On, 0u);
        }
        return;
    }
    // Connected before the buffer is read, so that a switch event stored in between still reaches
    // DiSwitch.
    connection_ = buffer->mChangeSignal.connect([this] { DiSwitch(); });
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    switchArgument_->TakeFromBuffer();
    if (buffer->IsEmpty()) {
        if (switchArgument_->HasValue()) {
            switchState_ = boost::make_shared<Value::DigitalInputEvent>(*switchArgument_->GetValue());
        } else {
            switchState_ = boost::make_shared<Value::DigitalInputEvent>(Value::DigitalValueImpl::Intermediate,
                                                                        static_cast<uint32_t>(Bitmask::Setup));
        }
    } else {
        // A buffer entry may carry an inner event, which then counts instead of the entry. Cloning
        // keeps the switch state independent of the buffer's own object.
        auto newest = buffer->Back();
        switchState_.reset(newest->GetEvent() ? newest->GetEvent()->Clone() : newest->Clone());
    }
}

// The connected slot holds a bare this, so it is disconnected before any member is destroyed.
Integral::~Integral() { connection_.disconnect(); }

void Integral::PrintOn(std::ostream& os) const { os << "Integral"; }

double Integral::GetSum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_->GetDouble();
}

bool Integral::IsSwitchOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switchState_ && switchState_->GetBool();
}

void Integral::RefreshMaxStep() {
    std::lock_guard<std::mutex> lock(StatusMutex());
    const std::filesystem::path timePath = LocalStatePath("integral_time");
    std::ofstream status(LocalStatePath("integral_status"), std::ios::trunc);
    if (status) {
        status << "Init update min delta time\n";
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error; such an error is treated like
    // a missing file.
    if (!std::filesystem::exists(timePath, ec)) {
        if (status) {
            status << "File not found: " << std::quoted(timePath.string()) << "\n";
        }
        return;
    }
    std::ifstream in(timePath);
    std::string word;
    uint64_t step = 0;
    const StepText read = in && (in >> word) ? ParseStep(word, step) : StepText::NoNumber;
    if (read == StepText::Number) {
        // Zero is accepted too: each step is then cut to 0 ms and a finite input adds nothing.
        MaxStep().store(step);
        RangeLog().End(Logger(), log4cxx::Level::getWarn(), "Integral: maximum step out of range");
        if (status) {
            status << "OK\n";
        }
        return;
    }
    if (read == StepText::OutOfRange) {
        RangeLog().Log(Logger(), log4cxx::Level::getWarn(), [&] {
            return "Integral: maximum step in " + timePath.string() + " out of range (0.." +
                   std::to_string(std::numeric_limits<uint64_t>::max()) + " ms): " + word.substr(0, 24) +
                   "; it stays " + std::to_string(MaxStep().load()) + " ms";
        });
    }
    if (status) {
        // an unreadable, malformed or out-of-range file leaves the step as it was
        status << "Failed to apply value from file\n";
    }
}

// Builds the new sum under mutex_ but passes it on only after the lock is released, because a
// following filter that came back to GetSum or Call would otherwise deadlock. While the switch is
// off the event ends here and nothing goes down the chain.
void Integral::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    boost::shared_ptr<Value::EventInterface> passed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!switchState_ || !switchState_->GetBool()) {
            return;
        }
        // Read ahead of the limit below, so a changed file already applies to this step.
        RefreshMaxStep();
        const int64_t now = NowMilliseconds();
        double delta = static_cast<double>(static_cast<uint64_t>(now - lastTime_));
        const double maxStep = static_cast<double>(MaxStep().load());
        // With a limit of 60000 ms, a gap of 90000 ms and an input of 2 add 60 x 2 = 120 rather
        // than 180.
        if (maxStep < delta) {
            LOG4CXX_TRACE(logger_, "time delta (" << delta << ") bigger than max integral delta allowed: " << maxStep);
            delta = maxStep;
        }
        const double input = event->GetDouble();
        const uint32_t flags = event->GetBits();
        if (std::isnan(input)) {
            // a missing measurement adds nothing; the total is kept and the value is marked
            passed = MakeAnalog(current_->GetDouble(), flags | Bitmask::Invalid, event->GetTime());
        } else {
            // A sum of 10, a delta of 2500 ms and an input of 4 give 10 + 2.5 x 4 = 20.
            const double result = current_->GetDouble() + delta / 1000.0 * input;
            LOG4CXX_TRACE(logger_, "result (double): " << Gateway::Value::NumberText(result));
            // The input is a number here, but infinities can still produce NaN, for instance an
            // infinite sum plus a negative infinite input. The sum then restarts at 0, marked
            // Overflow, since a NaN kept in it would spoil each later step.
            if (std::isnan(result)) {
                passed = MakeAnalog(0.0, Bitmask::Overflow, boost::posix_time::not_a_date_time);
            } else {
                passed = MakeAnalog(result, flags, event->GetTime());
            }
        }
        current_ = passed;
        // Moved on after a NaN input as well, so the time of a missing measurement is not credited
        // to the next value.
        lastTime_ = now;
        if (!latestValueId_.empty()) {
            try {
                // a value without a time is stored with the time of storing
                const int64_t micros = current_->HasTime() ? Value::ToEpochMicroseconds(current_->GetTime()) : 0;
                Gw::UpsertLatestValue(latestValueId_.c_str(), current_->GetBits(), micros, current_->GetDouble(),
                                      "latest_values");
            } catch (...) {
                // the stored copy is a convenience for the next start
            }
        }
    }
    CallNext(passed);
}

void Integral::DiSwitch() {
    if (!switchArgument_ || switchArgument_->GetBuffer() == nullptr) {
        return;
    }
    Database::DataEventBufferInterface* buffer = switchArgument_->GetBuffer();
    boost::shared_ptr<Value::EventInterface> sw;
    {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        if (buffer->IsEmpty()) {
            return;
        }
        switchArgument_->TakeFromBuffer();
        // Taking from the buffer may have emptied it; the value now held by the argument is used
        // in that case.
        if (!buffer->IsEmpty()) {
            auto newest = buffer->Back();
            sw.reset(newest->GetEvent() ? newest->GetEvent()->Clone() : newest->Clone());
        } else if (switchArgument_->HasValue()) {
            sw.reset(switchArgument_->GetValue()->Clone());
        }
    }
    if (!sw) {
        return;
    }
    boost::shared_ptr<Value::EventInterface> reset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only an event that reads off zeroes the sum and sends that 0 down the chain; one that
        // reads on just opens the gate.
        if (!sw->GetBool()) {
            current_ = MakeAnalog(0.0, 0, sw->GetTime());
            // The next step is measured from the switch event's own time, converted from
            // microseconds to milliseconds, or from now if it has none.
            lastTime_ = sw->HasTime() ? Value::ToEpochMicroseconds(sw->GetTime()) / 1000 : NowMilliseconds();
            reset = current_;
        }
        switchState_ = sw;
    }
    if (reset) {
        // the buffer's mutex is free again: the following filters may store into any buffer
        try {
            // This runs inside the buffer's change signal, so an exception let through would reach
            // the code that stored the switch event.
            if (FilterInterface* next = NextIfAny()) CallOrThrow(*next, reset);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger_, "Integral: " << e.what());
        }
    }
}

}  // namespace Gateway::Filter
