/*
 * Announces a power-off to subscribers and leaves the next wake-up time in a file. A caller can do
 * this directly, or arm a task that does it after a delay with a wake-up time computed from the
 * settings. Both ways end in SendIoBoardPowerOff.
 */
#include "core/PwrManViaIoBoard.h"

#include "runtime/DateTime.h"
#include "runtime/Settings.h"
#include "runtime/StatusFile.h"
#include "runtime/TaskIo.h"

#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/signals2/signal.hpp>

#include <fstream>

namespace Lumox::PwrMan {

namespace pt = boost::posix_time;

struct PwrManViaIoBoard::Impl {
    boost::signals2::signal<void(const pt::ptime&)> powerOff;
    Gateway::ErrTaskIo* task = nullptr;
    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("pwrman.via.io_board");
};

// The task's callback captures this, so the object must stay in place until the destructor has
// waited for the task.
PwrManViaIoBoard::PwrManViaIoBoard(const std::shared_ptr<Gw::TaskIo>& taskIo) : impl_(std::make_unique<Impl>()) {
    impl_->task = taskIo->AddErrTask(kBatteryPowerOffTaskName,
                                     [this](const boost::system::error_code& ec) { OnBatteryPowerOff(ec); });
}

// Waiting here, while impl_ still exists, keeps a running callback from using destroyed members.
PwrManViaIoBoard::~PwrManViaIoBoard() {
    impl_->powerOff.disconnect_all_slots();
    if (impl_->task) impl_->task->CancelAndWait();
}

void PwrManViaIoBoard::ConnectPowerOff(boost::function<void(const boost::posix_time::ptime&)> callback) {
    impl_->powerOff.connect(std::move(callback));
}

void PwrManViaIoBoard::SchedulePowerOff(const pt::time_duration& delay) {
    impl_->task->StartIn(delay);
}

void PwrManViaIoBoard::OnBatteryPowerOff(const boost::system::error_code& ec) {
    // Cancelling a waiting timer also calls the handler, with this code. Without the return,
    // tearing the object down would announce a power-off.
    if (ec == boost::asio::error::operation_aborted) return;
    const pt::ptime now = pt::microsec_clock::universal_time();
    const auto retry = libcpp::ParseDuration(Gateway::System::Settings::Instance().GetString("protocol.session.retry-period"));
    SendIoBoardPowerOff(now + retry);
}

std::filesystem::path PwrManViaIoBoard::WakeupFilePath() {
    return LocalStatePath(kWakeupFileName);
}

// Whole seconds since 1970 with the fraction cut off: 1970-01-02 00:00:01.5 is 86401500000
// microseconds and gives 86401. The time has to be UTC.
long long PwrManViaIoBoard::EpochSeconds(const pt::ptime& time) {
    const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return static_cast<long long>((time - epoch).total_microseconds() / 1000000);
}

// Subscribers are called first and synchronously, so they have been told even when writing the
// file fails afterwards.
void PwrManViaIoBoard::SendIoBoardPowerOff(const pt::ptime& wakeup) {
    impl_->powerOff(wakeup);
    const std::filesystem::path file = WakeupFilePath();
    bool written = false;
    {
        std::ofstream out(file, std::ios::out | std::ios::trunc);
        if (out) {
            out << EpochSeconds(wakeup);
            // Forces the buffered digits out so that a write error shows in the stream state read
            // next.
            out.flush();
            written = static_cast<bool>(out);
        }
    }
    if (!written) {
        // The board would cut the power without knowing when to wake the unit again.
        LOG4CXX_ERROR(impl_->logger, "Cannot write next device wakeup to " << file.string());
        return;
    }
    LOG4CXX_WARN(impl_->logger,
                 "Next device wakeup in " << pt::to_simple_string(wakeup - pt::microsec_clock::universal_time()));
}

}  // namespace Lumox::PwrMan
