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
    ClockFn clock;
    {
        std::lock_guard<std::mutex> lock(ClockMutex());
        clock = Current();
    }
    return clock ? clock() : boost::posix_time::microsec_clock::universal_time();
}

void SetClock(ClockFn clock) {
    std::lock_guard<std::mutex> lock(ClockMutex());
    Current() = std::move(clock);
}

}  // namespace protocol
