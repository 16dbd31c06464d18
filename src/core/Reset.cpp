/*
 * Carries out reset requests in two stages. Reset stores the mode in an atomic and arms one task;
 * when that task runs, CheckResetTask reads the mode and acts on it. Except for the I/O-board
 * power-off, each action ends by stopping the task runner, and flag files are written before the
 * reboot or power-off they belong to. Reboots and power-offs go through the injected system
 * actions when present, otherwise through the process-wide functions.
 */
#include "core/Reset.h"

#include "core/PwrManIface.h"
#include "runtime/DateTime.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/SysCall.h"
#include "runtime/SystemActions.h"
#include "runtime/TaskIo.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lumox::Reset {

namespace pt = boost::posix_time;

CReset::CReset(const std::shared_ptr<Gw::TaskIo>& taskIo, PwrMan::PwrManIface* powerManager,
               std::shared_ptr<libcpp::SystemActions> actions)
    : taskIo_(taskIo), powerManager_(powerManager), actions_(std::move(actions)), logger_(log4cxx::Logger::getLogger("ResetComponent")) {
    task_ = taskIo_->AddTask(
        kResetTaskName,
        [this](Gateway::PeriodicErrTask*, const boost::system::error_code& ec) {
            // A run reported with an error acts on nothing, even if a mode is pending.
            if (!ec) CheckResetTask();
        },
        pt::seconds(0), pt::seconds(1), false, false);
}

// The task's lambda captures this, so the task has to be finished before any member is destroyed.
CReset::~CReset() {
    if (task_) task_->CancelAndWait();
}

pt::time_duration CReset::DelayOf(EResetMode mode) {
    switch (mode) {
    case RESET_POWEROFF: return pt::seconds(1);
    case RESET_IO_BOARD_POWEROFF: return pt::seconds(10);
    default: return pt::milliseconds(1500);
    }
}

void CReset::Reset(EResetMode mode) {
    // The mode is stored before the task is armed, so that the run finds it.
    mode_.store(static_cast<int>(mode));
    task_->StartIn(DelayOf(mode));
}

EResetMode CReset::GetResetMode() {
    return static_cast<EResetMode>(mode_.load());
}

void CReset::SetNoRestartFlag() {
    StatusFile(LocalStatePath(kNoRestartFlag)).Set();
}

void CReset::ClearSetupOnBoot() {
    StatusFile(LocalStatePath(kClearSetupOnBootFlag)).Set();
    // The supervisor must not start the application again while the unit goes down.
    SetNoRestartFlag();
    Reboot("Clear Setup");
}

void CReset::Reboot(const std::string& reason) {
    if (!actions_) {
        libcpp::Reboot(reason);
        return;
    }
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gateway.SysCall"), "Rebooting. Reason: " << reason);
    actions_->Reboot(reason);
}

void CReset::Poweroff(const std::string& reason) {
    if (!actions_) {
        libcpp::Poweroff(reason);
        return;
    }
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gateway.SysCall"), "Powering off. Reason: " << reason);
    actions_->Poweroff(reason);
}

void CReset::StopApplication() {
    taskIo_->Stop();
}

// Without O_TRUNC an existing file keeps its content and just gets new timestamps. O_NONBLOCK
// keeps the open from hanging if the path is a FIFO without a reader. After a failure the caller
// still stops the application.
void CReset::TouchDatabaseDeleteFile() {
    const std::string path = Gateway::System::Settings::Instance().GetPath("db.sqlite.delete.path").string();
    // Only the file's presence matters; nobody but the owner needs to write it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG4CXX_ERROR(logger_, "Clear db reset file " << path << " failed. ret val: " << fd);
        return;
    }
    ::futimens(fd, nullptr);
    ::close(fd);
}

void CReset::CheckResetTask() {
    const int mode = mode_.load();
    switch (mode) {
    case RESET_APP_RESTART:
        StopApplication();
        break;
    case RESET_CLEAR_BUFFERS:
        TouchDatabaseDeleteFile();
        StopApplication();
        break;
    case RESET_CLEAR_SETUP:
        ClearSetupOnBoot();
        StopApplication();
        break;
    case RESET_REBOOT:
        SetNoRestartFlag();
        Reboot("Restart Gateway");
        StopApplication();
        break;
    case RESET_POWEROFF:
        SetNoRestartFlag();
        Poweroff("Poweroff Gateway");
        StopApplication();
        break;
    case RESET_IO_BOARD_POWEROFF:
        // This case leaves the program running, so it puts the mode back to RESET_NONE, even
        // without a power manager. The time sent is UTC now plus the session period: 12:00:00 with
        // a period of 30 s gives 12:00:30.
        if (powerManager_) {
            const auto period =
                libcpp::ParseDuration(Gateway::System::Settings::Instance().GetString("protocol.session.period"));
            powerManager_->SendIoBoardPowerOff(pt::microsec_clock::universal_time() + period);
        }
        mode_.store(RESET_NONE);
        break;
    default:
        break;
    }
}

}  // namespace Lumox::Reset
