#pragma once
// Special days: whether a special rule acts today, by a range of calendar days (across the new
// year when it ends before it starts), a set of weekdays, or both, judged in local time of a
// zone (a time rule's own, the cabinet's for lux rules; UTC without one).
#include "opcua/ServerContext.h"

#include <boost/date_time/local_time/local_time_types.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <log4cxx/logger.h>

#include <map>
#include <string>

namespace Gateway::Protocol::OpcUa::ServerDetail {

// A rule is special when any of the five members is not 0.
inline bool IsSpecial(const specialDayParams& p) {
    return p.startMonth != 0 || p.startDay != 0 || p.endMonth != 0 || p.endDay != 0 || p.weekdays != 0;
}

// Whether the special days name calendar days: no date members at all, or all four forming a
// month (1-12) and a day that month has in some year (29 February included). A rule whose days
// are not this is refused when it is added.
bool IsValidSpecialDay(const specialDayParams& p);

// Where a special rule's day test logs, and what it names.
struct SpecialDayLog {
    log4cxx::LoggerPtr logger;
    uint32_t ruleId = 0;
    std::string ctrlNodeId;
};

// Whether `nowUtc`, taken in the zone's local time (UTC when the zone is null), is one of the
// rule's special days. A date the calendar lacks that year (29 February of a common year)
// matches nothing; nothing is thrown.
bool SpecialDayLogic(const specialDayParams& p, const boost::posix_time::ptime& nowUtc,
                     const boost::local_time::time_zone_ptr& zone, std::map<int, int>& weekdayBits,
                     const SpecialDayLog& log);

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
