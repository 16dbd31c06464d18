// Setting the unit's clock from a received time synchronisation. The clocks are set through
// the runtime's system actions, so that trial runs and tests record instead of setting them.
#include "core/CGateway.h"

#include "protocol/ChannelIface.h"
#include "runtime/DateTime.h"
#include "runtime/LogAppenders.h"
#include "runtime/SystemActions.h"
#include "runtime/TaskIo.h"
#include "runtime/Timer.h"
#include "runtime/Watchdog.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <log4cxx/logger.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

namespace {

timeval WallClock() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

long long Microseconds(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec; }

timeval AsTimeval(long long us) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / 1000000LL);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000LL);
    return t;
}

}  // namespace

void CGateway::TimeSync(boost::posix_time::ptime time, const boost::posix_time::time_duration& correction,
                        CProtocol* source, const std::string& sourceName, bool noForward) {
    (void)source;
    if (time.is_special() || correction.is_special() || time.date().year() <= 2012) {
        throw InvalidSyncTime("invalid time for syncing");
    }
    const boost::posix_time::ptime before = boost::posix_time::microsec_clock::universal_time();
    LOG4CXX_INFO(logger_, "before correction: " << libcpp::StreamText(before));

    const boost::posix_time::ptime newTime = time + correction;
    if (newTime.is_special()) throw InvalidSyncTime("invalid time for syncing");
    const timeval newTv = ToTimeval(newTime);

    ::sync();
    FlushAppenders();

    // The software timers are told how far the clock moved as it was set, measured around the
    // setting itself: the flushes above take seconds on a busy machine, so that the new time
    // lies that much behind the clock as it stands by then, and a unit that records its system
    // actions does not move its clock at all. (Told the distance to `before`, every running
    // timer would run late by the flushes' time, or by the whole difference.)
    const timeval wallBefore = WallClock();
    const std::chrono::steady_clock::time_point steadyBefore = std::chrono::steady_clock::now();
    if (!libcpp::GetSystemActions()->SetSystemClock(newTv)) throw std::runtime_error("Setting system time failed.");
    const timeval wallAfter = WallClock();
    const long long elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - steadyBefore)
                                    .count();
    const long long movedUs = Microseconds(wallAfter) - Microseconds(wallBefore) - elapsedUs;

    const boost::posix_time::time_duration difference = newTime - before;
    libcpp::TimeChangeObservers::Notify(AsTimeval(movedUs < 0 ? -movedUs : movedUs), movedUs > 0);
    if (watchdog_) watchdog_->KickAll();
    if (watchdogTask_ != nullptr) watchdogTask_->StartIn(boost::posix_time::time_duration());
    for (ChannelIface* channel : channels_) channel->TriggerTask();
    ClearTimeInvalid();

    LOG4CXX_INFO(logger_, "Syncronized time from: " << libcpp::StreamText(before) << " to: "
                                                     << libcpp::StreamText(newTime) << " (difference: "
                                                     << libcpp::StreamText(difference) << ", source: " << sourceName
                                                     << ")");
    LOG4CXX_TRACE(logger_, "Update RTC time.");

    libcpp::DateTime current;
    if (current.IsValid()) {
        libcpp::GetSystemActions()->SyncHardwareClock();
    } else {
        std::ostringstream text;
        current.Print(text);
        LOG4CXX_ERROR(logger_, "Time to set is incorrect, " << text.str());
    }

    if (!noForward) {
        for (ChannelIface* channel : channels_) channel->ForwardTimesync(source);
    }
}
