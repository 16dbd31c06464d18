#pragma once
// A time of day the test sets, for the timer clock (libcpp::SetTimerClock) to read.
#include <sys/time.h>

#include <mutex>

namespace lumox::test {

struct SettableTimeOfDay {
    timeval load() const {
        std::lock_guard<std::mutex> lock(m);
        return t;
    }
    SettableTimeOfDay& operator=(const timeval& v) {
        std::lock_guard<std::mutex> lock(m);
        t = v;
        return *this;
    }
    operator timeval() const { return load(); }
    mutable std::mutex m;
    timeval t{1700000000, 0};
};

}  // namespace lumox::test
