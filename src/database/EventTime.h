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
// The current UTC time with microseconds.
boost::posix_time::ptime UtcNow();

}  // namespace Gateway::Value
