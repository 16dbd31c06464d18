#pragma once
// Millisecond software timers over the time of day, which follow announced clock changes.
#include "runtime/Lock.h"

#include <sys/time.h>

#include <cstdint>
#include <functional>

namespace libcpp {

// The time source of every Timer: gettimeofday unless a test replaces it.
timeval TimerNow();
// Replaces the time source (an empty function restores gettimeofday).
void SetTimerClock(std::function<timeval()> now);

// Something that must follow when the system clock is set.
class TimeChangeObserver {
public:
    virtual ~TimeChangeObserver() = default;
    // The clock moved by shift, forward or backward.
    virtual void OnTimeShift(const timeval& shift, bool forward) = 0;
};

class TimeChangeObservers {
public:
    static void Add(TimeChangeObserver* observer);
    static void Remove(TimeChangeObserver* observer);
    // Tells every registered observer (each Timer moves its expiry by the shift).
    static void Notify(const timeval& shift, bool forward);
};

class Timer : public TimeChangeObserver {
public:
    // Stopped: period 0, expiry 0, reads as expired.
    Timer();
    // Stores the period and starts at once; 0 ms is expired at once.
    explicit Timer(uint32_t ms);
    Timer(const Timer& other);
    Timer& operator=(const Timer& other);
    ~Timer() override;

    // New period, then Restart.
    void StartMs(uint32_t ms);
    // New period given as seconds and microseconds, then Restart.
    void Start(const timeval& period);
    // Expiry = now + period (a period of 0 expires at once).
    void Restart();
    // Clears the expiry: the timer reads as expired.
    void Stop();
    // True when now is later than the expiry, and always for an expiry of zero.
    bool IsExpired() const;
    // Milliseconds to the expiry plus 1; 0 once expired.
    uint32_t RemainingMs() const;
    uint32_t GetPeriodMs() const;

    void OnTimeShift(const timeval& shift, bool forward) override;

private:
    mutable Lock lock_{Lock::Recursive};
    uint32_t periodMs_ = 0;
    timeval expiry_{0, 0};
};

}  // namespace libcpp
