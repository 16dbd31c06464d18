#pragma once
// Stand-in for the sunrise and sunset calculator of the auxiliary channels, with the interface
// the OPC UA server uses: the position and the time of the last update. It computes no sun
// times yet (sunrise and sunset stay not-a-date-time); the calculator replaces it when it lands.
#include <boost/date_time/posix_time/ptime.hpp>

namespace Gateway::Protocol::OpcUa {

class Sunset {
public:
    static constexpr double kDefaultLatitude = 59.41178;
    static constexpr double kDefaultLongitude = 24.684477;

    // The default position; every time point not-a-date-time; nothing computed.
    Sunset() = default;
    // Stores the position and updates for the present time.
    Sunset(double latitude, double longitude);

    void SetPosition(double latitude, double longitude);
    // Takes the present UTC time as the time of the update.
    void UpdateNow();
    void Update(const boost::posix_time::ptime& now);

    double GetLatitude() const { return latitude_; }
    double GetLongitude() const { return longitude_; }
    const boost::posix_time::ptime& GetLastUpdate() const { return lastUpdate_; }
    const boost::posix_time::ptime& GetSunrise() const { return sunrise_; }
    const boost::posix_time::ptime& GetSunset() const { return sunset_; }

private:
    double latitude_ = kDefaultLatitude;
    double longitude_ = kDefaultLongitude;
    boost::posix_time::ptime lastUpdate_;
    boost::posix_time::ptime sunrise_;
    boost::posix_time::ptime sunset_;
};

}  // namespace Gateway::Protocol::OpcUa
