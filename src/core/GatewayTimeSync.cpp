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

#include <sstream>
#include <stdexcept>

void CGateway::TimeSync(boost::posix_time::ptime time, const boost::posix_time::time_duration& correction,
                        CProtocol* source, const std::string& sourceName, bool noForward) {
    (void)source;
    if (time.is_special() || correction.is_special() || time.date().year() <= 2012) {
        throw std::runtime_error("invalid time for syncing");
    }
    const boost::posix_time::ptime before = boost::posix_time::microsec_clock::universal_time();
    const timeval beforeTv = ToTimeval(before);
    LOG4CXX_INFO(logger_, "before correction: " << libcpp::StreamText(before));

    const boost::posix_time::ptime newTime = time + correction;
    if (newTime.is_special()) throw std::runtime_error("invalid time for syncing");
    const timeval newTv = ToTimeval(newTime);

    timeval now{};
    gettimeofday(&now, nullptr);
    const bool forward = now.tv_sec < newTv.tv_sec || (now.tv_sec == newTv.tv_sec && now.tv_usec < newTv.tv_usec);
    const timeval& later = forward ? newTv : beforeTv;
    const timeval& earlier = forward ? beforeTv : newTv;
    timeval shift{};
    shift.tv_sec = later.tv_sec - earlier.tv_sec;
    shift.tv_usec = later.tv_usec - earlier.tv_usec;
    if (shift.tv_usec < 0) {
        shift.tv_usec += 1000000;
        shift.tv_sec -= 1;
    }

    ::sync();
    FlushAppenders();

    if (!libcpp::GetSystemActions()->SetSystemClock(newTv)) throw std::runtime_error("Setting system time failed.");

    const boost::posix_time::time_duration difference = newTime - before;
    libcpp::TimeChangeObservers::Notify(shift, forward);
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
