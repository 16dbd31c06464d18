#pragma once
// The timers of the ports (open back-off, device check, virtual port binding) on a monotonic
// clock that tests can replace, so back-off and time-outs are tested without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Gateway::Port {

using SteadyTime = std::chrono::steady_clock::time_point;
using ClockFn = std::function<SteadyTime()>;

// The monotonic clock of the system.
inline SteadyTime SystemNow() { return std::chrono::steady_clock::now(); }

// A period and an expiry time under the timer's own lock. The clock function is held by
// reference, so its owner can replace the function for all its timers at once.
class PortTimer {
public:
    // Starts the timer; a period of 0 counts as expired at once.
    PortTimer(const ClockFn& clock, uint32_t periodMs) : clock_(clock) { StartMs(periodMs); }

    // Sets a new period and restarts.
    void StartMs(uint32_t periodMs) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        period_ = std::chrono::milliseconds(periodMs);
        expiry_ = clock_() + period_;
    }
    // Expiry = now + the stored period.
    void Restart() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        expiry_ = clock_() + period_;
    }
    bool IsExpired() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return clock_() >= expiry_;
    }
    // Milliseconds until the expiry; 0 once expired.
    uint32_t RemainingMs() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(expiry_ - clock_());
        return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    }
    uint32_t PeriodMs() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return static_cast<uint32_t>(period_.count());
    }

private:
    const ClockFn& clock_;
    mutable std::recursive_mutex mutex_;
    std::chrono::milliseconds period_{0};
    SteadyTime expiry_{};
};

}  // namespace Gateway::Port
