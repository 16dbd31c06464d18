#pragma once
// The integral filter that a one-argument expression inserts behind itself for "integral" and
// "integral_zrb": every event that reaches it adds (time since the previous step, in seconds,
// at most the maximum step) x (the event's value) to a running sum, kept in double precision,
// which goes on down the chain as an analog event. A digital switch (the expression's "b"
// argument) gates it: while it is off the sum stands still, and every switch event that reads
// off sets the sum to 0. An input that is not a number leaves the sum as it is (the value
// passed on carries Invalid).
//
// Time comes from a clock that tests replace (SetClock); the program uses the wall clock. The
// maximum step (60000 ms at start) is shared by all integrals and read anew at every step from
// the file "integral_time" under the variable data directory; "integral_status" tells how that
// read went. A missing or unreadable file leaves the maximum step as it was, and so does a
// number out of range (negative, or past 64 bits), which is logged as a WARN once while the file
// keeps it.
//
// "integral_zrb" starts from a handed-over event and writes every new sum to the stored latest
// values ("latest_values") under its latest-value id.
#include "filter/FilterBase.h"
#include "formula/ExpressionBase.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Gateway::Filter {

class Integral : public FilterBase {
public:
    // Milliseconds since 1970-01-01 UTC.
    using Clock = std::function<int64_t()>;

    // "integral": the sum starts at 0; nothing is stored.
    Integral(std::unique_ptr<Expression::Argument> switchArgument, ObjectLocator& locator);
    // "integral_zrb": the sum starts from the start event (taken over; a null one starts at 0).
    Integral(Value::EventInterface* startValue, std::unique_ptr<Expression::Argument> switchArgument,
             ObjectLocator& locator, const std::string& latestValueId);
    ~Integral() override;

    // One step with the event's value.
    void Call(const boost::shared_ptr<Value::EventInterface>& event) override;
    void PrintOn(std::ostream& os) const override;
    // Reaction to a stored switch event (connected to the switch buffer's change signal).
    void DiSwitch();

    // The running sum and the state of the switch.
    double GetSum() const;
    bool IsSwitchOn() const;
    const std::string& GetLatestValueId() const { return latestValueId_; }

    // The clock of every integral; an empty function restores the wall clock.
    static void SetClock(Clock clock);
    static int64_t NowMilliseconds();
    // The process-wide maximum step in milliseconds.
    static uint64_t GetMaxStep();
    static void SetMaxStep(uint64_t milliseconds);

private:
    void Construct(Value::EventInterface* startValue, ObjectLocator& locator);
    // Reads the maximum step from its file and writes the status file.
    static void RefreshMaxStep();

    mutable std::mutex mutex_;
    boost::shared_ptr<Value::EventInterface> current_;
    int64_t lastTime_ = 0;
    LoggerPtr logger_;
    std::unique_ptr<Expression::Argument> switchArgument_;
    boost::shared_ptr<Value::EventInterface> switchState_;
    std::string latestValueId_;
    boost::signals2::scoped_connection connection_;
};

}  // namespace Gateway::Filter
