#pragma once
// The wall clock of the protocol framework (UTC, microseconds). Tests replace it.
#include <chrono>
#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

namespace protocol {

using ClockFn = std::function<boost::posix_time::ptime()>;

boost::posix_time::ptime UtcNow();
// An empty function restores the system clock.
void SetClock(ClockFn clock);
// The time of the steady clock, for what counts time spans that a change of the wall clock must
// not stretch (how long ago a line was written); with a test's clock set, that clock's time.
std::chrono::steady_clock::time_point SteadyNow();

// A one-shot deadline on that clock: stopped reads as expired.
class Deadline {
public:
    void Start(const boost::posix_time::time_duration& period) {
        period_ = period;
        Restart();
    }
    void Restart() { expiry_ = UtcNow() + period_; }
    void Stop() { expiry_ = boost::posix_time::ptime(); }
    bool IsExpired() const { return expiry_.is_not_a_date_time() || UtcNow() > expiry_; }
    const boost::posix_time::time_duration& GetPeriod() const { return period_; }
    void SetPeriod(const boost::posix_time::time_duration& period) { period_ = period; }

private:
    boost::posix_time::time_duration period_;
    boost::posix_time::ptime expiry_;
};

}  // namespace protocol
