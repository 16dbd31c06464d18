#pragma once
// Time stamps of events: UTC points in time with microsecond resolution.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>

namespace Gateway::Value {

using TimeType = boost::posix_time::ptime;

// Microseconds since 1970-01-01 00:00:00 UTC; 0 for not-a-date-time.
int64_t ToEpochMicroseconds(const boost::posix_time::ptime& time);
// Not-a-date-time for 0.
boost::posix_time::ptime FromEpochMicroseconds(int64_t microseconds);
// Milliseconds since 1970-01-01 00:00:00 UTC (signed); 0 for not-a-date-time.
int64_t ToEpochMilliseconds(const boost::posix_time::ptime& time);
boost::posix_time::ptime FromEpochMilliseconds(int64_t milliseconds);
// The milliseconds of the first and the last time a time stamp holds: 1400-01-01T00:00:00 and
// 9999-12-31T23:59:59.999 UTC. A time outside them overflows the time type or cannot be printed.
constexpr int64_t kFirstEpochMilliseconds = -17987443200000;
constexpr int64_t kLastEpochMilliseconds = 253402300799999;
// FromEpochMilliseconds of a number received from outside, its fraction cut off:
// std::out_of_range, naming what, for a number outside the first and the last time (or NaN).
boost::posix_time::ptime CheckedFromEpochMilliseconds(double milliseconds, const char* what);
// The current UTC time with microseconds.
boost::posix_time::ptime UtcNow();

}  // namespace Gateway::Value
