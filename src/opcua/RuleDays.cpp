/*
 * Decides whether a special rule applies at the current local time, from an optional yearly date
 * range and an optional weekday mask. SpecialDayLogic turns UTC into local time, builds the
 * periods through Midnight and Days, and tests the time against them; when both conditions are
 * given, both must hold. IsValidSpecialDay checks the date values alone, without regard to the
 * current year.
 */
#include "opcua/RuleDays.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <optional>

namespace Gateway::Protocol::OpcUa::ServerDetail {

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_period;

// 00:00 of the day, or nothing when the calendar lacks it.
std::optional<ptime> Midnight(int year, uint32_t month, uint32_t day) {
    // The date constructor throws for a day the year lacks, such as 29 February 2023; the caller
    // then gets nothing instead of an exception.
    try {
        return ptime(date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                          static_cast<unsigned short>(day)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// [from, to + 24 h), empty when either day is not in the calendar.
std::optional<time_period> Days(const std::optional<ptime>& from, const std::optional<ptime>& to) {
    if (!from || !to) return std::nullopt;
    // The last day counts in full: 24 to 26 December ends at 00:00 on the 27th.
    return time_period(*from, *to + boost::posix_time::hours(24));
}

std::string Text(const std::optional<time_period>& period) {
    return period ? boost::posix_time::to_simple_string(*period) : std::string("[no such day]");
}

bool Contains(const std::optional<time_period>& period, const ptime& t) { return period && period->contains(t); }

}  // namespace

// Four zeros mean no date range and pass; a partly filled range fails. The weekday mask is not
// checked.
bool IsValidSpecialDay(const specialDayParams& p) {
    if (p.startMonth == 0 && p.startDay == 0 && p.endMonth == 0 && p.endDay == 0) return true;
    auto calendarDay = [](uint32_t month, uint32_t day) {
        // 2000 is a leap year: every day some year has.
        return month >= 1 && month <= 12 && day >= 1 &&
               day <= boost::gregorian::gregorian_calendar::end_of_month_day(2000, static_cast<unsigned short>(month));
    };
    return calendarDay(p.startMonth, p.startDay) && calendarDay(p.endMonth, p.endDay);
}

bool SpecialDayLogic(const specialDayParams& p, const ptime& nowUtc, const boost::local_time::time_zone_ptr& zone,
                     std::map<int, int>& weekdayBits, const SpecialDayLog& log) {
    const std::string tail = " rule id: " + std::to_string(log.ruleId) + " ctrl id: " + log.ctrlNodeId;
    LOG4CXX_TRACE(log.logger, "params " << p.startMonth << " " << p.startDay << " " << p.endMonth << " " << p.endDay
                                        << " " << p.weekdays << tail);
    const bool dates = p.startMonth != 0 && p.startDay != 0 && p.endMonth != 0 && p.endDay != 0;
    const bool weekdays = p.weekdays != 0;
    if (!dates && !weekdays) return false;
    // Converted first so that weekday, year and day limits follow the local calendar: 23:30 UTC is
    // already the next day in a zone two hours ahead.
    const ptime now = zone ? boost::local_time::local_date_time(nowUtc, zone).local_time() : nowUtc;
    // Sunday is 0, Saturday is 6.
    const int dayOfWeek = now.date().day_of_week().as_number();
    if (!dates) {
        LOG4CXX_TRACE(log.logger, "weekday set dow: " << dayOfWeek << " sl weekday bits: " << p.weekdays << tail);
        return IsWeekdayInMask(weekdayBits, p.weekdays, dayOfWeek);
    }
    if (weekdays) LOG4CXX_TRACE(log.logger, "date and weekday set" << tail);
    const int year = now.date().year();
    bool inRange = false;
    if (p.endMonth == p.startMonth && p.endDay == p.startDay) {
        const std::optional<ptime> start = Midnight(year, p.startMonth, p.startDay);
        const std::optional<time_period> day = Days(start, start);
        LOG4CXX_TRACE(log.logger, "date set " << Text(day) << tail);
        inRange = Contains(day, now);
    } else {
        // Month times 100 plus day orders dates within a year: 20 December to 5 January compares
        // 105 with 1220, so the end falls in the next year.
        const int endYear = p.endMonth * 100 + p.endDay < p.startMonth * 100 + p.startDay ? year + 1 : year;
        const std::optional<time_period> thisYear =
            Days(Midnight(year, p.startMonth, p.startDay), Midnight(endYear, p.endMonth, p.endDay));
        // On 3 January such a range is the one begun last year: this year's period starts only in
        // December, and the shifted one holds the day.
        const std::optional<time_period> lastYear =
            Days(Midnight(year - 1, p.startMonth, p.startDay), Midnight(endYear - 1, p.endMonth, p.endDay));
        LOG4CXX_TRACE(log.logger, "date set " << Text(thisYear) << tail);
        LOG4CXX_TRACE(log.logger, "date set2 " << Text(lastYear) << tail);
        inRange = Contains(thisYear, now) || Contains(lastYear, now);
    }
    return inRange && (!weekdays || IsWeekdayInMask(weekdayBits, p.weekdays, dayOfWeek));
}

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
