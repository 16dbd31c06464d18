#pragma once
// The reset component: every restart, clear, reboot and power-off request ends here and is
// carried out from the task "Reset task" a moment later, so that the requester's answer still
// goes out. Restarting means stopping the main task runner's event loop; the program then
// shuts down in order and the service supervisor starts it again.
#include "core/ResetInterface.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class PeriodicErrTask;
}
namespace Lumox::PwrMan {
class PwrManIface;
}
namespace libcpp {
class SystemActions;
}

namespace Lumox::Reset {

constexpr const char* kResetTaskName = "Reset task";
// Flag files in the variable data directory (setting "var.lumox.path").
constexpr const char* kNoRestartFlag = "no-restart-lumoxgw";
constexpr const char* kClearSetupOnBootFlag = "clear_setup_on_boot";

class CReset : public ResetInterface {
public:
    // The power manager may be null. Reboot and power-off go through the given system actions,
    // or through the process-wide ones (setting "system.actions.record") when none is given.
    CReset(const std::shared_ptr<Gw::TaskIo>& taskIo, PwrMan::PwrManIface* powerManager,
           std::shared_ptr<libcpp::SystemActions> actions = {});
    ~CReset() override;
    CReset(const CReset&) = delete;
    CReset& operator=(const CReset&) = delete;

    // Delay: 1 s for a power-off, 10 s for the I/O-board power-off, 1.5 s otherwise. A request
    // before the task ran replaces the pending one.
    void Reset(EResetMode mode) override;
    EResetMode GetResetMode() override;
    // Creates "clear_setup_on_boot" and "no-restart-lumoxgw", then reboots ("Clear Setup").
    void ClearSetupOnBoot() override;

    // The task body: carries out the pending mode.
    void CheckResetTask();

    static boost::posix_time::time_duration DelayOf(EResetMode mode);

private:
    void StopApplication();
    void SetNoRestartFlag();
    void TouchDatabaseDeleteFile();
    void Reboot(const std::string& reason);
    void Poweroff(const std::string& reason);

    std::shared_ptr<Gw::TaskIo> taskIo_;
    PwrMan::PwrManIface* powerManager_;
    std::shared_ptr<libcpp::SystemActions> actions_;
    std::atomic<int> mode_{0};
    Gateway::PeriodicErrTask* task_ = nullptr;
    log4cxx::LoggerPtr logger_;
};

}  // namespace Lumox::Reset
