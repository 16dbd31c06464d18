/*
 * Checks what CReset does for its modes: the flag files it leaves, the system action it requests,
 * whether the io_context is stopped and which mode stays pending. Several tests arm a mode with
 * Reset and then call CheckResetTask themselves, so they need not wait for the delay. Two others
 * let the armed delay run out on the TaskIo worker and join it.
 */
#include "core/Reset.h"

#include "AppTestSupport.h"
#include "RecordingActions.h"
#include "core/PwrManViaIoBoard.h"
#include "runtime/TaskIo.h"
#include "support/LogCapture.h"

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace pt = boost::posix_time;
using namespace Lumox::Reset;

class ResetTest : public ::testing::Test {
protected:
    // Must stay declared before actions: members are initialised in declaration order, and actions
    // takes its path from dirs.Var().
    lumox::test::UnitDirs dirs;
    std::shared_ptr<Gw::TaskIo> taskIo = std::make_shared<Gw::TaskIo>(1);
    std::shared_ptr<lumox::test::FlagCheckingActions> actions =
        std::make_shared<lumox::test::FlagCheckingActions>(dirs.Var());

    bool Has(const char* name) const { return fs::exists(dirs.Var() / name); }
    bool Stopped() { return taskIo->GetIoContext().stopped(); }
};

// What each mode leaves behind once its task ran.
TEST_F(ResetTest, EachModeDoesItsActionWithTheNoRestartFlagAlreadyInPlace) {
    struct Case {
        EResetMode mode;
        bool stops;
        // An empty list means the mode must request no system action at all.
        std::vector<std::string> actions;
        bool noRestart;
        bool clearSetup;
        bool deleteFile;
        // The mode number still reported after the task ran; 0 is RESET_NONE, expected just for
        // the I/O board power-off.
        int pendingAfter;
    };
    // In the RESET_CLEAR_SETUP row both tags in the reboot line prove that both files existed
    // before the reboot was requested. The cast 7 leaves no trace and no stop, yet remains the
    // reported mode.
    const Case cases[] = {
        {RESET_APP_RESTART, true, {}, false, false, false, 1},
        {RESET_CLEAR_BUFFERS, true, {}, false, false, true, 2},
        {RESET_CLEAR_SETUP, true, {"reboot Clear Setup [no-restart] [clear-setup]"}, true, true, false, 3},
        {RESET_REBOOT, true, {"reboot Restart Gateway [no-restart]"}, true, false, false, 100},
        {RESET_POWEROFF, true, {"poweroff Poweroff Gateway [no-restart]"}, true, false, false, 101},
        {RESET_IO_BOARD_POWEROFF, false, {}, false, false, false, 0},
        {static_cast<EResetMode>(7), false, {}, false, false, false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // Fresh objects for each row, because a stopped io_context, a flag file or a recorded line
        // left by one row would falsify the next.
        lumox::test::UnitDirs unit;
        auto runner = std::make_shared<Gw::TaskIo>(1);
        auto recorder = std::make_shared<lumox::test::FlagCheckingActions>(unit.Var());
        // The power manager is null, so the I/O board row also covers that mode without one:
        // nothing recorded, no stop, mode back to 0.
        CReset reset(runner, nullptr, recorder);
        reset.Reset(c.mode);
        EXPECT_EQ(reset.GetResetMode(), c.mode);
        // Does the work in this thread right away, ahead of the delay armed by Reset.
        reset.CheckResetTask();
        EXPECT_EQ(runner->GetIoContext().stopped(), c.stops);
        EXPECT_EQ(recorder->Lines(), c.actions);
        EXPECT_EQ(fs::exists(unit.Var() / kNoRestartFlag), c.noRestart);
        EXPECT_EQ(fs::exists(unit.Var() / kClearSetupOnBootFlag), c.clearSetup);
        EXPECT_EQ(fs::exists(unit.Var() / "cleardb_1"), c.deleteFile);
        EXPECT_EQ(static_cast<int>(reset.GetResetMode()), c.pendingAfter);
    }
}

TEST_F(ResetTest, DelaysByMode) {
    EXPECT_EQ(CReset::DelayOf(RESET_POWEROFF), pt::seconds(1));
    EXPECT_EQ(CReset::DelayOf(RESET_IO_BOARD_POWEROFF), pt::seconds(10));
    for (auto mode : {RESET_APP_RESTART, RESET_CLEAR_BUFFERS, RESET_CLEAR_SETUP, RESET_REBOOT})
        EXPECT_EQ(CReset::DelayOf(mode), pt::milliseconds(1500));
}

TEST_F(ResetTest, RestartStopsTheRunnerAfterOneAndAHalfSeconds) {
    CReset reset(taskIo, nullptr, actions);
    const auto start = std::chrono::steady_clock::now();
    reset.Reset(RESET_APP_RESTART);
    // Returns once the worker has ended, which here depends on the reset stopping the io_context.
    taskIo->GetWorkerGroup().join_all();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_TRUE(actions->Lines().empty());
}

TEST_F(ResetTest, ALaterRequestReplacesAPendingOne) {
    CReset reset(taskIo, nullptr, actions);
    reset.Reset(RESET_POWEROFF);
    // The power-off delay is 1 s and the restart delay 1.5 s, so a first request that was still
    // armed would fire first and leave a poweroff line and the no-restart flag.
    reset.Reset(RESET_APP_RESTART);
    taskIo->GetWorkerGroup().join_all();
    EXPECT_TRUE(actions->Lines().empty());
    EXPECT_FALSE(Has(kNoRestartFlag));
    EXPECT_EQ(reset.GetResetMode(), RESET_APP_RESTART);
}

TEST_F(ResetTest, IoBoardPowerOffWritesTheWakeupOneSessionPeriodAheadAndKeepsRunning) {
    Lumox::PwrMan::PwrManViaIoBoard manager(taskIo);
    CReset reset(taskIo, &manager, actions);
    reset.Reset(RESET_IO_BOARD_POWEROFF);
    // Taken before the task runs, so the wakeup can't lie earlier than this time plus 24 h; the
    // upper bound allows 5 s for the call itself.
    const auto before = pt::microsec_clock::universal_time();
    reset.CheckResetTask();
    const long long written = std::stoll(lumox::test::TempDir::Read(dirs.Var() / "next_scheduled_wakeup"));
    EXPECT_GE(written, Lumox::PwrMan::PwrManViaIoBoard::EpochSeconds(before + pt::hours(24)));
    EXPECT_LE(written, Lumox::PwrMan::PwrManViaIoBoard::EpochSeconds(before + pt::hours(24) + pt::seconds(5)));
    EXPECT_FALSE(Stopped());
    EXPECT_EQ(reset.GetResetMode(), RESET_NONE);
}

TEST_F(ResetTest, ClearBuffersWithoutItsDirectoryLogsAndStillStops) {
    lumox::test::LogCapture log("ResetComponent");
    // The directory "no" is never created, so the file can't be written; the error must be logged
    // once and the stop must still follow.
    Gateway::System::Settings::Instance().Set("db.sqlite.delete.path", dirs.Var() / "no" / "cleardb_1");
    CReset reset(taskIo, nullptr, actions);
    reset.Reset(RESET_CLEAR_BUFFERS);
    reset.CheckResetTask();
    EXPECT_EQ(log.Count("ERROR Clear db reset file " + (dirs.Var() / "no" / "cleardb_1").string() +
                        " failed. ret val: -1"),
              1u);
    EXPECT_TRUE(Stopped());
}

TEST_F(ResetTest, ClearSetupOnBootFlagsRebootsAndKeepsTheSupervisorAway) {
    CReset reset(taskIo, nullptr, actions);
    // Acts within the call, without Reset or CheckResetTask; the reboot line equals that of
    // RESET_CLEAR_SETUP, but the runner keeps going.
    reset.ClearSetupOnBoot();
    EXPECT_EQ(actions->Lines(), std::vector<std::string>{"reboot Clear Setup [no-restart] [clear-setup]"});
    EXPECT_FALSE(Stopped());
}

TEST_F(ResetTest, WithoutInjectedActionsTheRecordSettingReceivesTheReboot) {
    const auto record = dirs.Var() / "actions.log";
    Gateway::System::Settings::Instance().Set("system.actions.record", record);
    // With the third argument left out, the reboot goes to the file named by the setting. That
    // line has no flag tags, as those come from FlagCheckingActions, so the flag is checked
    // separately.
    CReset reset(taskIo, nullptr);
    reset.Reset(RESET_REBOOT);
    reset.CheckResetTask();
    EXPECT_EQ(lumox::test::TempDir::Read(record), "reboot Restart Gateway\n");
    EXPECT_TRUE(Has(kNoRestartFlag));
}

}  // namespace
