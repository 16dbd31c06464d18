/*
 * Keeps each timer as an absolute expiry on the time of day, where zero means stopped and reads as
 * expired. Arithmetic goes through 64-bit microseconds, and the current time comes from TimerNow,
 * which a replacement clock can take over. Timers register themselves for their whole lifetime, so
 * Notify can move pending expiries along with the system clock and leave the remaining time
 * unchanged.
 */
#include "runtime/Timer.h"

#include <mutex>
#include <set>

namespace libcpp {

namespace {

std::mutex clockMutex;
std::function<timeval()>& ClockFn() {
    static std::function<timeval()> fn;
    return fn;
}

// Never destroyed: an observer still alive at exit leaves them after the statics are gone.
std::mutex& ObserversMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<TimeChangeObserver*>& Observers() {
    static auto* s = new std::set<TimeChangeObserver*>();
    return *s;
}

long long ToUs(const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

timeval FromUs(long long us) {
    timeval t;
    t.tv_sec = static_cast<time_t>(us / 1000000LL);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000LL);
    // Division truncates toward zero, so -1 us gives 0 s and -1 us; the borrow turns that into -1
    // s and 999999 us.
    if (t.tv_usec < 0) {
        t.tv_usec += 1000000;
        t.tv_sec -= 1;
    }
    return t;
}

bool IsZero(const timeval& t) {
    return t.tv_sec == 0 && t.tv_usec == 0;
}

}  // namespace

timeval TimerNow() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The replacement runs under clockMutex, so it must not call TimerNow or SetTimerClock
        // itself.
        if (ClockFn()) return ClockFn()();
    }
    timeval now;
    ::gettimeofday(&now, nullptr);
    return now;
}

void SetTimerClock(std::function<timeval()> now) {
    std::lock_guard<std::mutex> lock(clockMutex);
    ClockFn() = std::move(now);
}

void TimeChangeObservers::Add(TimeChangeObserver* observer) {
    std::lock_guard<std::mutex> lock(ObserversMutex());
    Observers().insert(observer);
}

void TimeChangeObservers::Remove(TimeChangeObserver* observer) {
    std::lock_guard<std::mutex> lock(ObserversMutex());
    Observers().erase(observer);
}

void TimeChangeObservers::Notify(const timeval& shift, bool forward) {
    std::lock_guard<std::mutex> lock(ObserversMutex());
    // Called with the registry locked: an observer must not add or remove observers, nor create or
    // destroy a Timer, in OnTimeShift.
    for (auto* observer : Observers()) observer->OnTimeShift(shift, forward);
}

Timer::Timer() {
    TimeChangeObservers::Add(this);
}

Timer::Timer(uint32_t ms) : periodMs_(ms) {
    Restart();
    TimeChangeObservers::Add(this);
}

Timer::Timer(const Timer& other) {
    {
        // Released before Add: Notify takes the registry mutex first and a timer's lock second,
        // and the opposite order could deadlock.
        Lock guard(other.lock_);
        periodMs_ = other.periodMs_;
        expiry_ = other.expiry_;
    }
    TimeChangeObservers::Add(this);
}

Timer& Timer::operator=(const Timer& other) {
    if (this == &other) return *this;
    // Copied through locals so that the two locks are never held together; a = b alongside b = a
    // cannot deadlock.
    uint32_t period;
    timeval expiry;
    {
        Lock guard(other.lock_);
        period = other.periodMs_;
        expiry = other.expiry_;
    }
    Lock guard(lock_);
    periodMs_ = period;
    expiry_ = expiry;
    return *this;
}

Timer::~Timer() {
    TimeChangeObservers::Remove(this);
}

void Timer::StartMs(uint32_t ms) {
    Lock guard(lock_);
    periodMs_ = ms;
    Restart();
}

void Timer::Start(const timeval& period) {
    StartMs(static_cast<uint32_t>(ToUs(period) / 1000));
}

void Timer::Restart() {
    Lock guard(lock_);
    if (periodMs_ == 0) {
        expiry_ = timeval{0, 0};
        return;
    }
    expiry_ = FromUs(ToUs(TimerNow()) + static_cast<long long>(periodMs_) * 1000LL);
}

void Timer::Stop() {
    Lock guard(lock_);
    expiry_ = timeval{0, 0};
}

bool Timer::IsExpired() const {
    Lock guard(lock_);
    if (IsZero(expiry_)) return true;
    const timeval now = TimerNow();
    if (now.tv_sec != expiry_.tv_sec) return now.tv_sec > expiry_.tv_sec;
    return now.tv_usec > expiry_.tv_usec;
}

uint32_t Timer::RemainingMs() const {
    Lock guard(lock_);
    if (IsExpired()) return 0;
    const long long us = ToUs(expiry_) - ToUs(TimerNow());
    // The clock is read again after IsExpired, so the expiry may have passed in between.
    if (us < 0) return 0;
    // Rounds past the expiry, as IsExpired needs a strictly later time: 1500 us left gives 2 ms,
    // exactly 0 us gives 1.
    return static_cast<uint32_t>(us / 1000 + 1);
}

uint32_t Timer::GetPeriodMs() const {
    Lock guard(lock_);
    return periodMs_;
}

void Timer::OnTimeShift(const timeval& shift, bool forward) {
    Lock guard(lock_);
    // Shifting a stopped timer would give it a nonzero expiry and could make it look started.
    if (IsZero(expiry_)) return;
    const long long delta = ToUs(shift);
    expiry_ = FromUs(ToUs(expiry_) + (forward ? delta : -delta));
}

}  // namespace libcpp
