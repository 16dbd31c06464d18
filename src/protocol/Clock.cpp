/*
 * Gives the protocol code its current time, from the system or from a replacement function kept
 * behind one mutex.
 */
#include "protocol/Clock.h"

#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace protocol {

namespace {
std::mutex& ClockMutex() {
    static std::mutex m;
    return m;
}
ClockFn& Current() {
    static ClockFn clock;
    return clock;
}
}  // namespace

boost::posix_time::ptime UtcNow() {
    // The function is copied under the lock and called after it is released, so a clock that
    // itself calls UtcNow or SetClock does not deadlock.
    ClockFn clock;
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        clock = Current();
    }
    return clock ? clock() : boost::posix_time::microsec_clock::universal_time();
}

std::chrono::steady_clock::time_point SteadyNow() {
    ClockFn clock;
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        clock = Current();
    }
    if (!clock) return std::chrono::steady_clock::now();
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // The replacement's microseconds since 1970 become the steady time point.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds((clock() - epoch).total_microseconds()));
}

void SetClock(ClockFn clock) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    Current() = std::move(clock);
}

}  // namespace protocol
