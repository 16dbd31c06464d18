#pragma once
// The power manager: the one place that decides when a battery-powered unit wakes up again
// and tells the I/O board before the power goes.
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/function.hpp>

namespace Lumox::PwrMan {

class PwrManIface {
public:
    using PowerOffCallback = boost::function<void(const boost::posix_time::ptime&)>;

    virtual ~PwrManIface() = default;
    // Subscribes a function to the power-off announcement; it is called with the wake-up time.
    virtual void ConnectPowerOff(PowerOffCallback callback) = 0;
    // Announces the power-off to every subscriber, then hands the wake-up time (UTC) to the
    // I/O board.
    virtual void SendIoBoardPowerOff(const boost::posix_time::ptime& wakeup) = 0;
    // Arms the battery power-off that long from now; arming again replaces the deadline.
    virtual void SchedulePowerOff(const boost::posix_time::time_duration& delay) = 0;
};

}  // namespace Lumox::PwrMan
