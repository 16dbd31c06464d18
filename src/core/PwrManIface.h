#pragma once
// What the gateway core and the reset component see of the power manager.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

namespace Lumox::PwrMan {

class PwrManIface {
public:
    virtual ~PwrManIface() = default;
    // Subscribes the function to the power-off signal; it is called with the wake-up time.
    virtual void ConnectPowerOff(boost::function<void(const boost::posix_time::ptime&)> callback) = 0;
    // Announces the power-off and writes the wake-up file.
    virtual void SendIoBoardPowerOff(const boost::posix_time::ptime& wakeUp) = 0;
    // Arms the battery power-off task.
    virtual void SchedulePowerOff(const boost::posix_time::time_duration& delay) = 0;
};

}  // namespace Lumox::PwrMan
