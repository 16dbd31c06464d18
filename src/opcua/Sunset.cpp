/*
 * Records the position and the UTC time of the latest update. The constructor goes through
 * SetPosition, which resets that time and then calls UpdateNow to set it to the current second.
 */
#include "opcua/Sunset.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Gateway::Protocol::OpcUa {

Sunset::Sunset(double latitude, double longitude) { SetPosition(latitude, longitude); }

void Sunset::SetPosition(double latitude, double longitude) {
    latitude_ = latitude;
    longitude_ = longitude;
    lastUpdate_ = boost::posix_time::ptime(boost::posix_time::min_date_time);
    UpdateNow();
}

void Sunset::UpdateNow() { Update(boost::posix_time::second_clock::universal_time()); }

void Sunset::Update(const boost::posix_time::ptime& now) { lastUpdate_ = now; }

}  // namespace Gateway::Protocol::OpcUa
