/*
 * Tests timers, locks and threads. The timer tests run on a clock that moves only through Advance,
 * so remaining times compare exactly; a clock jump is played by moving that clock and passing the
 * same shift to TimeChangeObservers. The thread tests run in real time, on subclasses whose main()
 * loops until asked to stop or throws.
 */
#include "runtime/Lock.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"

#include "SettableTimeOfDay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/time.h>

namespace {

// A clock of the test's own; restores gettimeofday afterwards.
class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = timeval{1700000000, 0};
        libcpp::SetTimerClock([this] { return now_.load(); });
    }
    // The installed function captures this, so it has to go before the fixture does.
    void TearDown() override { libcpp::SetTimerClock({}); }
    void Advance(long long us) {
        timeval t = now_;
        long long total = t.tv_sec * 1000000LL + t.tv_usec + us;
        now_ = timeval{static_cast<time_t>(total / 1000000), static_cast<suseconds_t>(total % 1000000)};
    }
    lumox::test::SettableTimeOfDay now_;
};

TEST_F(FakeClock, TimerKeepsItsRemainingTimeAcrossAnAnnouncedClockJump) {
    timeval machineBefore;
    ::gettimeofday(&machineBefore, nullptr);

    libcpp::Timer timer(1000);
    Advance(400000);
    // 1000 - 400 leaves 600 ms; the timer reports one more, as with 2501 and 101 below.
    EXPECT_EQ(601u, timer.RemainingMs());

    struct Jump {
        long long us;
        bool forward;
    };
    // The shift is a positive amount with its direction given apart. Without the adjustment, the
    // hour forward would expire this one-second timer.
    for (const Jump jump : {Jump{3600LL * 1000000, true}, Jump{7200LL * 1000000, false}}) {
        Advance(jump.forward ? jump.us : -jump.us);
        timeval shift{static_cast<time_t>(jump.us / 1000000), 0};
        libcpp::TimeChangeObservers::Notify(shift, jump.forward);
        EXPECT_FALSE(timer.IsExpired());
        EXPECT_EQ(601u, timer.RemainingMs());
    }
    Advance(600000);
    EXPECT_FALSE(timer.IsExpired());  // expiry itself is not yet "later than"
    Advance(1001);
    EXPECT_TRUE(timer.IsExpired());
    EXPECT_EQ(0u, timer.RemainingMs());

    timeval machineAfter;
    ::gettimeofday(&machineAfter, nullptr);
    EXPECT_LT(machineAfter.tv_sec - machineBefore.tv_sec, 60);  // the machine clock was not touched
}

TEST_F(FakeClock, StoppedZeroAndRestartedTimers) {
    libcpp::Timer stopped;
    EXPECT_TRUE(stopped.IsExpired());
    // The clock stands still here, and a timer exactly at its end is not yet expired, so a zero
    // duration has to count as expired by itself.
    libcpp::Timer zero(0);
    EXPECT_TRUE(zero.IsExpired());
    zero.Restart();
    EXPECT_TRUE(zero.IsExpired());

    libcpp::Timer t(50);
    EXPECT_FALSE(t.IsExpired());
    t.Stop();
    EXPECT_TRUE(t.IsExpired());
    libcpp::TimeChangeObservers::Notify(timeval{10, 0}, true);  // a stopped timer stays stopped
    EXPECT_TRUE(t.IsExpired());
    t.Start(timeval{2, 500000});
    EXPECT_EQ(2501u, t.RemainingMs());
    t.StartMs(10);
    Advance(10001);
    EXPECT_TRUE(t.IsExpired());

    libcpp::Timer copy(t);
    copy.StartMs(100);
    libcpp::Timer assigned;
    assigned = copy;
    // The assigned timer must follow the announcement too: unshifted, its 100 ms would be over
    // after the 5 s step.
    libcpp::TimeChangeObservers::Notify(timeval{5, 0}, true);
    Advance(5000000);
    EXPECT_EQ(101u, assigned.RemainingMs());
}

TEST(Lock, GuardAndRecursiveType) {
    libcpp::Lock recursive(libcpp::Lock::Recursive);
    {
        // Constructing a Lock from another one acquires that one until the scope ends; it is no
        // copy.
        libcpp::Lock g1(recursive);
        libcpp::Lock g2(recursive);  // same thread again
    }
    libcpp::Lock plain;
    {
        libcpp::Lock g(plain);
        EXPECT_FALSE(plain.TryAcquire());
    }
    EXPECT_TRUE(plain.TryAcquire());
    plain.Release();
}

class Counter : public libcpp::Thread {
public:
    // Stops here, while passes and this main() still exist; by the time the base destructor runs
    // they are gone.
    ~Counter() override { Stop(); }
    std::atomic<int> passes{0};

protected:
    void main() override {
        while (!IsStopRequested()) {
            ++passes;
            libcpp::Sleep(1);
        }
    }
};

TEST(Thread, RunsMainUntilStopped) {
    Counter c;
    EXPECT_FALSE(c.IsRunning());
    c.Start();
    EXPECT_TRUE(c.IsRunning());
    while (c.passes < 3) libcpp::Sleep(1);
    c.Stop();
    EXPECT_FALSE(c.IsRunning());
    EXPECT_TRUE(c.IsStopRequested());
    const int done = c.passes;
    libcpp::Sleep(10);
    EXPECT_EQ(done, c.passes);
    // The stop request is still set from Stop; unless Start clears it, main() returns without a
    // pass.
    c.Start();  // can run again
    while (c.passes < done + 3) libcpp::Sleep(1);
}

class Failing : public libcpp::Thread {
protected:
    void main() override { throw std::runtime_error("broken"); }
};

TEST(Thread, AThrowingBodyEndsTheThreadCleanly) {
    Failing f;
    f.Start();
    // The body may or may not have thrown by now; the outcome has to be the same.
    f.Stop();
    EXPECT_FALSE(f.IsRunning());
}

}  // namespace
