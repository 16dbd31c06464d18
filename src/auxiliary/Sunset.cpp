#include "auxiliary/Sunset.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <log4cxx/logger.h>

#include "protocol/Clock.h"

namespace pt = boost::posix_time;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kRadiansToHours = 3.819718634205488;  // 12 / pi
// Rise and set are the moments the sun's centre is 0.8333 degrees below the horizon
// (refraction and the sun's radius).
constexpr double kRiseSetAltitude = -0.014543828656868749;
constexpr double kSinRiseSetAltitude = -0.014543315936696236;
constexpr double kSiderealRate = 1.002737909350795;
constexpr double kAccuracy = 1e-5;
constexpr int kCorrections = 31;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

log4cxx::LoggerPtr Logger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Sunset");
    return logger;
}

// Into [0, 2 pi) for any angle above -3141592.
double Rev(double x) { return std::fmod(x + 3141592.653589793, kTwoPi); }
// Into [-pi, pi).
double RevPi(double x) { return std::fmod(x + kPi + 3141592.653589793, kTwoPi) - kPi; }

struct SunPosition {
    double rightAscension;
    double declination;
    double siderealTime;  // Greenwich apparent sidereal time
};

double JulianDay(int year, int month, int day, double hour, double minute, double second) {
    if (month <= 2) {
        year -= 1;
        month += 12;
    }
    const double a = std::floor(year / 100.0);
    return std::floor(365.25 * (year + 4716)) + std::floor(30.6001 * (month + 1)) + day + hour / 24.0 +
           minute / 1440.0 + second / 86400.0 + (2.0 - a + std::floor(a / 4.0)) - 1524.5;
}

SunPosition ComputeSunPosition(int year, int month, int day, double seconds) {
    const double dJD = JulianDay(year, month, day, 0.0, 0.0, seconds) - 2451545.0;
    const double t = dJD / 36525.0;
    const double t2 = t * t;

    const double meanAnomaly = 6.240060141 + 628.301955152 * t - 2.682571e-6 * t2;
    const double centre = (0.0334161088 - 8.40725e-5 * t - 2.443e-7 * t2) * std::sin(meanAnomaly) +
                          (3.489437e-4 - 1.76278e-6 * t) * std::sin(2.0 * meanAnomaly);
    const double trueLongitude = 4.895063168 + 628.331966786 * t + 5.291838e-6 * t2 + centre;

    const double node = 2.1824390725 - 33.7570464271 * t + 3.622256e-5 * t2;
    const double nutation = -8.338601e-5 * std::sin(node);
    const double aberration = -9.930859892370801e-5;

    double apparentLongitude = trueLongitude + aberration + nutation;
    while (apparentLongitude > kTwoPi) apparentLongitude -= kTwoPi;

    const double obliquity = 0.409092804222 - 2.26965525e-4 * t - 2.86e-9 * t2 + 4.4615e-5 * std::cos(node);

    SunPosition p;
    const double y = std::sin(apparentLongitude) * std::cos(obliquity);
    const double x = std::cos(apparentLongitude);
    p.rightAscension = (x == 0.0 && y == 0.0) ? 0.0 : std::atan2(y, x);
    p.declination = std::asin(std::sin(apparentLongitude) * std::sin(obliquity));
    p.siderealTime = 4.89496121 + 6.300388098985 * dJD + 6.77e-6 * t2 + nutation * std::cos(obliquity);
    return p;
}

// Transit, rise and set of the date in hours after 00:00 UTC; -infinity where an event could
// not be determined. Rise and set are 0 when the sun stays above or below the rise-and-set
// altitude all day.
struct RiseSetHours {
    double transit = 0.0;
    double rise = 0.0;
    double set = 0.0;
};

RiseSetHours ComputeRiseSet(int year, int month, int day, double latitude, double longitude) {
    const SunPosition midnight = ComputeSunPosition(year, month, day, 0.0);
    const double siderealMidnight = midnight.siderealTime;
    const double cosH0 = (kSinRiseSetAltitude - std::sin(latitude) * std::sin(midnight.declination)) /
                         (std::cos(latitude) * std::cos(midnight.declination));

    double tm[3] = {Rev(midnight.rightAscension - longitude - siderealMidnight), 0.0, 0.0};
    int events = 1;
    if (std::fabs(cosH0) <= 1.0) {
        const double h0 = std::acos(cosH0);
        tm[1] = Rev(tm[0] - h0);
        tm[2] = Rev(tm[0] + h0);
        events = 3;
    }

    for (int ev = 0; ev < events; ++ev) {
        bool converged = false;
        for (int i = 0; i < kCorrections && !converged; ++i) {
            const SunPosition p = ComputeSunPosition(year, month, day, tm[ev] * kRadiansToHours * 3600.0);
            const double hourAngle = RevPi(longitude + siderealMidnight + kSiderealRate * tm[ev] - p.rightAscension);
            const double altitude = std::asin(std::sin(p.declination) * std::sin(latitude) +
                                              std::cos(p.declination) * std::cos(latitude) * std::cos(hourAngle));
            const double correction =
                ev == 0 ? -hourAngle
                        : (altitude - kRiseSetAltitude) /
                              (std::cos(latitude) * std::cos(p.declination) * std::sin(hourAngle));
            tm[ev] += correction;
            converged = i < kCorrections - 1 && std::fabs(correction) <= kAccuracy;
        }
        if (!converged) {
            LOG4CXX_WARN(Logger(), "rise and set computation did not converge for event " << ev << " on " << year
                                   << "-" << month << "-" << day);
            tm[ev] = -kInfinity;
        } else if (tm[ev] < 0.0) {
            tm[ev] = -kInfinity;
        }
    }
    return {tm[0] * kRadiansToHours, tm[1] * kRadiansToHours, tm[2] * kRadiansToHours};
}

// 00:00 UTC of the date plus the hours in whole seconds (truncated); not-a-date-time for an
// event that could not be determined.
pt::ptime EventTime(const boost::gregorian::date& date, double hours) {
    if (!std::isfinite(hours)) return pt::ptime(pt::not_a_date_time);
    return pt::ptime(date) + pt::seconds(static_cast<long>(hours * 3600.0));
}

}  // namespace

Sunset::Sunset() : latitude_(kDefaultLatitude), longitude_(kDefaultLongitude) {}

Sunset::Sunset(double latitude, double longitude) : latitude_(latitude), longitude_(longitude) {
    lastUpdate_ = pt::ptime(pt::min_date_time);
    UpdateNow();
}

void Sunset::SetPosition(double latitude, double longitude) {
    latitude_ = latitude;
    longitude_ = longitude;
    lastUpdate_ = pt::ptime(pt::min_date_time);
    UpdateNow();
}

void Sunset::UpdateNow() {
    const pt::ptime now = protocol::UtcNow();
    Update(pt::ptime(now.date(), pt::seconds(now.time_of_day().total_seconds())));
}

Sunset::DayEvents Sunset::ComputeDayEvents(const pt::ptime& t) const {
    DayEvents events;
    if (!(std::fabs(latitude_) < 90.0) || !std::isfinite(longitude_)) return events;
    const boost::gregorian::date date = t.date();
    const RiseSetHours hours = ComputeRiseSet(date.year(), date.month(), date.day(), latitude_ / kRadiansToDegrees,
                                              longitude_ / kRadiansToDegrees);
    events.sunrise = EventTime(date, hours.rise);
    events.sunset = EventTime(date, hours.set);
    return events;
}

void Sunset::ClearDurations() {
    timeToSunrise_ = timeFromSunrise_ = timeToSunset_ = timeFromSunset_ = pt::time_duration(0, 0, 0);
}

void Sunset::Update(const pt::ptime& now) {
    if (now.is_special()) return;
    if (lastUpdate_.is_special() || now.date() != lastUpdate_.date()) {
        const DayEvents before = ComputeDayEvents(now - pt::hours(24));
        const DayEvents today = ComputeDayEvents(now);
        const DayEvents after = ComputeDayEvents(now + pt::hours(24));
        sunrise_ = today.sunrise;
        sunset_ = today.sunset;
        previousSunset_ = before.sunset;
        nextSunrise_ = after.sunrise;
        // In time order; a rise and a set at the same moment (polar day or night) count as the
        // rise first, so the moment after them is night.
        events_ = {{{before.sunrise, true}, {before.sunset, false}, {today.sunrise, true},
                    {today.sunset, false}, {after.sunrise, true}, {after.sunset, false}}};
        eventsDetermined_ = std::none_of(events_.begin(), events_.end(),
                                         [](const Event& e) { return e.at.is_special(); });
        if (eventsDetermined_) {
            std::stable_sort(events_.begin(), events_.end(),
                             [](const Event& a, const Event& b) { return a.at < b.at; });
        }
        ++computations_;
    } else if (now == lastUpdate_) {
        return;
    }
    lastUpdate_ = now;

    // The durations run from the last event at or before now to the first one after it, on
    // whichever UTC date each falls: where the sunset comes after 00:00 UTC (west of Greenwich
    // in summer) or the sunrise before it (far east), a UTC date's set precedes its rise.
    ClearDurations();
    if (!eventsDetermined_) return;
    const auto next = std::find_if(events_.begin(), events_.end(), [&now](const Event& e) { return e.at > now; });
    if (next == events_.begin() || next == events_.end()) return;
    const Event& previous = *(next - 1);
    if (previous.rise == next->rise) return;  // an event went missing: no sound duration
    if (previous.rise) {
        timeFromSunrise_ = now - previous.at;
        timeToSunset_ = next->at - now;
    } else {
        timeFromSunset_ = now - previous.at;
        timeToSunrise_ = next->at - now;
    }
}
