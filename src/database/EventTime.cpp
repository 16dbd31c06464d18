/*
 * Converts between UTC time stamps and counts since 1970, in microseconds for database rows and in
 * milliseconds for JSON. Times before 1970 give negative counts.
 */
#include "database/EventTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Gateway::Value {
namespace {
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
}

int64_t ToEpochMicroseconds(const boost::posix_time::ptime& time) {
    if (time.is_special()) {
        return 0;
    }
    return (time - kEpoch).total_microseconds();
}

boost::posix_time::ptime FromEpochMicroseconds(int64_t microseconds) {
    // Mirrors ToEpochMicroseconds, which returns 0 for a missing time. FromEpochMilliseconds has
    // no such rule: its 0 is midnight on 1970-01-01.
    if (microseconds == 0) {
        return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    }
    return kEpoch + boost::posix_time::microseconds(microseconds);
}

int64_t ToEpochMilliseconds(const boost::posix_time::ptime& time) {
    if (time.is_special()) {
        return 0;
    }
    return (time - kEpoch).total_milliseconds();
}

boost::posix_time::ptime FromEpochMilliseconds(int64_t milliseconds) {
    return kEpoch + boost::posix_time::milliseconds(milliseconds);
}

boost::posix_time::ptime CheckedFromEpochMilliseconds(double milliseconds, const char* what) {
    // Both bounds are exact as doubles (below 2^53), so the comparison decides exactly.
    const double whole = std::trunc(milliseconds);
    // Written as a negated "inside" test because NaN fails every comparison and is thus refused
    // too. Cutting the fraction first means 253402300799999.5 is still accepted, as the last
    // millisecond.
    if (!(whole >= static_cast<double>(kFirstEpochMilliseconds) && whole <= static_cast<double>(kLastEpochMilliseconds))) {
        throw std::out_of_range(std::string(what) + " is no time between the years 1400 and 9999");
    }
    return FromEpochMilliseconds(static_cast<int64_t>(whole));
}

boost::posix_time::ptime UtcNow() { return boost::posix_time::microsec_clock::universal_time(); }

}  // namespace Gateway::Value
