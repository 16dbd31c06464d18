/*
 * Exercises the power-off manager, which stores the next wake-up time as epoch seconds in a file
 * under the var directory. A direct send calls the subscribers and then writes the file before
 * returning; a scheduled one does its work later on the task runner, with a wake-up fifteen
 * minutes ahead. The timing tests wait in real time, either polling the log for the closing line
 * or sleeping well past a deadline that must not fire.
 */
#include "core/PwrManViaIoBoard.h"

#include "AppTestSupport.h"
#include "runtime/TaskIo.h"
#include "support/LogCapture.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace pt = boost::posix_time;
using Lumox::PwrMan::PwrManViaIoBoard;

// Adding a duration to this gives a wake-up time whose expected file content is simply that number
// of seconds.
pt::ptime Epoch() {
    return pt::ptime(boost::gregorian::date(1970, 1, 1));
}

class PwrManTest : public ::testing::Test {
protected:
    lumox::test::UnitDirs dirs;
    std::shared_ptr<Gw::TaskIo> taskIo = std::make_shared<Gw::TaskIo>(1);

    std::string WakeupFile() const { return lumox::test::TempDir::Read(dirs.Var() / "next_scheduled_wakeup"); }
};

TEST_F(PwrManTest, WakeupTimeIsWrittenAsWholeEpochSecondsWithoutLineEnd) {
    struct Case {
        pt::ptime wakeup;
        const char* written;
    };
    // Fractions are cut off, not rounded: 1.999999 s becomes 1. The last case is 20803 days and 8
    // hours after the epoch, 20803 * 86400 + 28800 = 1797408000, with its half second dropped. One
    // manager writes all three, so each write must also replace the previous content.
    const Case cases[] = {
        {Epoch() + pt::microseconds(1999999), "1"},
        {Epoch(), "0"},
        {pt::ptime(boost::gregorian::date(2026, 12, 16), pt::hours(8) + pt::microseconds(500000)), "1797408000"},
    };
    PwrManViaIoBoard manager(taskIo);
    for (const auto& c : cases) {
        manager.SendIoBoardPowerOff(c.wakeup);
        EXPECT_EQ(WakeupFile(), c.written) << pt::to_simple_string(c.wakeup);
    }
}

TEST_F(PwrManTest, SubscribersRunInOrderWithTheWrittenTimeBeforeTheFileIsWritten) {
    PwrManViaIoBoard manager(taskIo);
    std::vector<std::string> calls;
    const pt::ptime wakeup = Epoch() + pt::seconds(1234567);
    manager.ConnectPowerOff([&](const pt::ptime& t) {
        // Reads the file from inside the callback to prove the order: nothing has been written yet
        // when the subscribers run.
        calls.push_back("first " + pt::to_simple_string(t) + " file=" + WakeupFile());
    });
    manager.ConnectPowerOff([&](const pt::ptime& t) { calls.push_back("second " + pt::to_simple_string(t)); });
    manager.SendIoBoardPowerOff(wakeup);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "first " + pt::to_simple_string(wakeup) + " file=");
    EXPECT_EQ(calls[1], "second " + pt::to_simple_string(wakeup));
    EXPECT_EQ(WakeupFile(), "1234567");
}

TEST_F(PwrManTest, ScheduledPowerOffWritesNowPlusRetryPeriod) {
    lumox::test::LogCapture log("pwrman.via.io_board");
    PwrManViaIoBoard manager(taskIo);
    // Taken before scheduling so that, with the time read after the wait, it brackets the moment
    // the timer fired. The stored value must lie between the two, each plus fifteen minutes.
    const auto before = pt::microsec_clock::universal_time();
    manager.SchedulePowerOff(pt::milliseconds(50));
    // The line is logged once the file is written and closed.
    for (int i = 0; i < 3000 && log.Count("Next device wakeup in") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto after = pt::microsec_clock::universal_time();
    // Stops here if the wait ran out after about 30 seconds, since std::stoll throws on text
    // without a number.
    ASSERT_FALSE(WakeupFile().empty());
    const long long written = std::stoll(WakeupFile());
    EXPECT_GE(written, PwrManViaIoBoard::EpochSeconds(before + pt::minutes(15)));
    EXPECT_LE(written, PwrManViaIoBoard::EpochSeconds(after + pt::minutes(15)));
    // The text is cut after "00:1" so that it matches both 00:15:00 and a remaining time slightly
    // below it, such as 00:14:59.
    EXPECT_EQ(log.Count("WARN Next device wakeup in 00:1"), 1u);
}

TEST_F(PwrManTest, CancelledPowerOffWritesNothing) {
    {
        PwrManViaIoBoard manager(taskIo);
        // The manager is destroyed at the end of this block, before the 100 ms are over, while the
        // fixture keeps the task runner alive. The destructor must therefore cancel the pending
        // power-off.
        manager.SchedulePowerOff(pt::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(std::filesystem::exists(dirs.Var() / "next_scheduled_wakeup"));
}

TEST_F(PwrManTest, RearmingReplacesTheDeadline) {
    PwrManViaIoBoard manager(taskIo);
    manager.SchedulePowerOff(pt::milliseconds(50));
    manager.SchedulePowerOff(pt::seconds(30));
    // Long enough for the first 50 ms deadline to have fired had it survived, yet far short of the
    // new 30 s one.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(std::filesystem::exists(dirs.Var() / "next_scheduled_wakeup"));
}

TEST_F(PwrManTest, UnwritableWakeupFileIsAnErrorNotASleep) {
    lumox::test::LogCapture log("pwrman.via.io_board");
    // The parent of this directory does not exist, so opening the wake-up file fails.
    Gateway::System::Settings::Instance().Set("var.lumox.path", dirs.Var() / "missing" / "dir");
    PwrManViaIoBoard manager(taskIo);
    manager.SendIoBoardPowerOff(Epoch() + pt::seconds(10));
    EXPECT_EQ(log.Count("ERROR Cannot write next device wakeup"), 1u);
    // The success line must be absent, as it would announce a wake-up that was never stored.
    EXPECT_EQ(log.Count("Next device wakeup in"), 0u);
}

}  // namespace
