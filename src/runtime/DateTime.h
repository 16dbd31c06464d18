#pragma once
// Date and time helpers: epoch milliseconds, timevals, local time fields and time zones
// (microsecond resolution throughout).
#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iosfwd>
#include <string>

// Milliseconds since 1970-01-01 00:00:00 UTC; not-a-date-time and +infinity give
// 9223372036854775, -infinity its negative.
int64_t ToEpochMilliseconds(const boost::posix_time::ptime& time);
// The epoch plus ms milliseconds.
boost::posix_time::ptime FromEpochMilliseconds(uint64_t ms);

namespace libcpp {

class DateTime {
public:
    // DateTime(false): the current time (UTC, microseconds); DateTime(true): no time.
    explicit DateTime(bool empty = false);
    explicit DateTime(const boost::posix_time::ptime& utc) : time_(utc) {}

    // A time is held and it is not before 2000-01-01 (a clock that was never set reads 1970).
    bool IsValid() const;
    // "YYYY-MM-DD HH:MM:SS.mmm"
    void Print(std::ostream& out) const;
    std::string ToString() const;
    const boost::posix_time::ptime& Get() const { return time_; }

private:
    boost::posix_time::ptime time_;
};

// The current local time of the system clock: year within the century, month 1..12, day,
// hour, minute, second and milliseconds.
void GetLocalTimeFields(uint8_t& year, uint8_t& month, uint8_t& day, uint8_t& hour, uint8_t& minute,
                        uint8_t& second, uint16_t& milliseconds);

// seconds = minutes * 60 + seconds + milliseconds / 1000, microseconds = (milliseconds % 1000) * 1000.
timeval ToTimeval(int minutes, int seconds, int milliseconds);

// Processor seconds since the clock() value.
double SecondsSince(std::clock_t start);

// A duration text "hh:mm:ss[.fff]" (hours may exceed 23); throws std::invalid_argument for
// anything else.
boost::posix_time::time_duration ParseDuration(const std::string& text);

// A time zone by region name ("Europe/Tallinn") from the zone file of the setting
// "date-time-zone-spec.path" (or the file given), else the text read as a POSIX zone
// ("EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00"); throws std::invalid_argument when neither.
boost::local_time::time_zone_ptr FindTimeZone(const std::string& nameOrPosix);
boost::local_time::time_zone_ptr FindTimeZone(const std::string& nameOrPosix, const std::filesystem::path& zoneFile);

// The zone of the region name in the zone file (each file read once and kept); null when the
// file cannot be read or does not name the region.
boost::local_time::time_zone_ptr FindRegionZone(const std::string& region, const std::filesystem::path& zoneFile);

// A time zone from a POSIX rule ("EET+2EEST+1,M3.5.0/03:00:00,M10.5.0/04:00:00"); throws what
// boost::local_time::posix_time_zone throws. The rule parser is compiled here only.
boost::local_time::time_zone_ptr PosixTimeZone(const std::string& rule);

// What operator<< writes for a time or a duration into a stream that holds no date-time facet
// ("2024-Mar-05 10:20:30.123456", "00:00:01.500000"). The library's stream output (its facets)
// costs seconds to compile in each unit that uses it, so log lines use these.
std::string StreamText(const boost::posix_time::ptime& time);
std::string StreamText(const boost::posix_time::time_duration& duration);

// The UTC time in the zone (UTC when the zone is null).
boost::local_time::local_date_time ToLocal(const boost::posix_time::ptime& utc,
                                           const boost::local_time::time_zone_ptr& zone);

}  // namespace libcpp
