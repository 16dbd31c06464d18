#pragma once
// The power manager of units whose I/O board cuts and restores the power: the wake-up time
// goes to the file "next_scheduled_wakeup" in the variable data directory, which the board's
// side reads.
#include "core/PwrManIface.h"

#include <boost/system/error_code.hpp>
#include <log4cxx/logger.h>

#include <filesystem>
#include <memory>

namespace Gw {
class TaskIo;
}
namespace Gateway {
class ErrTaskIo;
}

namespace Lumox::PwrMan {

// Name of the one-shot task that powers a battery unit off.
constexpr const char* kBatteryPowerOffTaskName = "VXQ Battery Power Off";
// File name of the wake-up time, in the directory of the setting "var.lumox.path".
constexpr const char* kWakeupFileName = "next_scheduled_wakeup";

class PwrManViaIoBoard : public PwrManIface {
public:
    explicit PwrManViaIoBoard(const std::shared_ptr<Gw::TaskIo>& taskIo);
    ~PwrManViaIoBoard() override;
    PwrManViaIoBoard(const PwrManViaIoBoard&) = delete;
    PwrManViaIoBoard& operator=(const PwrManViaIoBoard&) = delete;

    void ConnectPowerOff(boost::function<void(const boost::posix_time::ptime&)> callback) override;
    // Subscribers run first, in the order of subscription, on the calling thread; then the
    // wake-up time is written as whole seconds since 1970 (no line end) and the sleep logged.
    // A file that cannot be written is logged as an error instead of the sleep.
    void SendIoBoardPowerOff(const boost::posix_time::ptime& wakeup) override;
    void SchedulePowerOff(const boost::posix_time::time_duration& delay) override;

    // The handler of the battery power-off task: now + "protocol.session.retry-period".
    void OnBatteryPowerOff(const boost::system::error_code& ec);

    // <var.lumox.path>/next_scheduled_wakeup
    static std::filesystem::path WakeupFilePath();
    // Whole seconds since 1970-01-01 00:00:00 (the fraction dropped).
    static long long EpochSeconds(const boost::posix_time::ptime& time);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Lumox::PwrMan
