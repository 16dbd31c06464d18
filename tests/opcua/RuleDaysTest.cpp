// Special days: the edge cases of the day test, in UTC and in a zone's local time, and which
// special days a rule may name.
#include "opcua/RuleDays.h"

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

using namespace Gateway::Protocol::OpcUa::ServerDetail;
using boost::posix_time::time_from_string;

namespace {

struct Case {
    specialDayParams params;
    const char* nowUtc;
    bool expected;
};

bool Judge(const specialDayParams& p, const char* nowUtc, const boost::local_time::time_zone_ptr& zone = {}) {
    std::map<int, int> weekdayBits;
    return SpecialDayLogic(p, time_from_string(nowUtc), zone, weekdayBits,
                           SpecialDayLog{log4cxx::Logger::getLogger("test.rules"), 7, "ns=1;i=20"});
}

TEST(SpecialDaysTest, TheDayTestInUtc) {
    const Case cases[] = {
        // Sunday and Saturday only (2026-12-19 is a Saturday).
        {{0, 0, 0, 0, 65}, "2026-12-19 12:00:00", true},
        {{0, 0, 0, 0, 65}, "2026-12-20 23:59:59", true},
        {{0, 0, 0, 0, 65}, "2026-12-21 00:00:00", false},
        {{0, 0, 0, 0, 65}, "2026-12-18 23:59:59", false},
        // 24 to 26 December, whole days.
        {{12, 24, 12, 26, 0}, "2026-12-24 00:00:00", true},
        {{12, 24, 12, 26, 0}, "2026-12-26 23:59:59.999999", true},
        {{12, 24, 12, 26, 0}, "2026-12-27 00:00:00", false},
        {{12, 24, 12, 26, 0}, "2026-12-23 23:59:59", false},
        // Across the new year: 20 December to 10 January.
        {{12, 20, 1, 10, 0}, "2027-01-05 10:00:00", true},
        {{12, 20, 1, 10, 0}, "2026-12-28 10:00:00", true},
        {{12, 20, 1, 10, 0}, "2027-01-15 10:00:00", false},
        {{12, 20, 1, 10, 0}, "2026-12-01 10:00:00", false},
        // 1 May, only when a Monday (2028-05-01 is a Monday, 2027-05-01 a Saturday).
        {{5, 1, 5, 1, 32}, "2028-05-01 08:00:00", true},
        {{5, 1, 5, 1, 32}, "2027-05-01 08:00:00", false},
        {{5, 1, 5, 1, 0}, "2027-05-02 00:00:00", false},
        // Special, but no whole date and no weekdays: never.
        {{5, 0, 0, 0, 0}, "2027-05-01 08:00:00", false},
        // Bits above Sunday's match no day.
        {{0, 0, 0, 0, 128}, "2026-12-20 12:00:00", false},
        // 29 February: only where the year has it, never an error.
        {{2, 29, 2, 29, 0}, "2028-02-29 12:00:00", true},
        {{2, 29, 2, 29, 0}, "2027-03-01 00:00:00", false},
        {{2, 29, 3, 2, 0}, "2027-03-01 12:00:00", false},
        {{2, 29, 3, 2, 0}, "2028-03-01 12:00:00", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nowUtc) + " " + std::to_string(c.params.startMonth) + "/" +
                     std::to_string(c.params.startDay) + "-" + std::to_string(c.params.endMonth) + "/" +
                     std::to_string(c.params.endDay) + " w" + std::to_string(c.params.weekdays));
        EXPECT_EQ(Judge(c.params, c.nowUtc), c.expected);
    }
}

TEST(SpecialDaysTest, DaysAreJudgedInTheZonesLocalTime) {
    const boost::local_time::time_zone_ptr zone(
        new boost::local_time::posix_time_zone("EET+2EEST,M3.5.0/3,M10.5.0/4"));
    // Sunday 2026-12-20 22:30 UTC is Monday 00:30 in the zone.
    EXPECT_FALSE(Judge({0, 0, 0, 0, 32}, "2026-12-20 22:30:00"));
    EXPECT_TRUE(Judge({0, 0, 0, 0, 32}, "2026-12-20 22:30:00", zone));
    // 24 December begins at 22:00 UTC of the 23rd there, and ends at 22:00 UTC of the 26th.
    EXPECT_TRUE(Judge({12, 24, 12, 26, 0}, "2026-12-23 22:00:00", zone));
    EXPECT_FALSE(Judge({12, 24, 12, 26, 0}, "2026-12-26 22:00:00", zone));
    // Summer time: 1 June begins at 21:00 UTC of 31 May.
    EXPECT_TRUE(Judge({6, 1, 6, 1, 0}, "2027-05-31 21:00:00", zone));
    EXPECT_FALSE(Judge({6, 1, 6, 1, 0}, "2027-05-31 20:59:59", zone));
}

TEST(SpecialDaysTest, OnlyCalendarDaysMayBeNamed) {
    EXPECT_TRUE(IsValidSpecialDay({0, 0, 0, 0, 0}));
    EXPECT_TRUE(IsValidSpecialDay({0, 0, 0, 0, 65}));
    EXPECT_TRUE(IsValidSpecialDay({2, 29, 3, 1, 0}));
    EXPECT_TRUE(IsValidSpecialDay({12, 20, 1, 10, 127}));
    EXPECT_FALSE(IsValidSpecialDay({4, 31, 5, 1, 0}));
    EXPECT_FALSE(IsValidSpecialDay({13, 1, 12, 1, 0}));
    EXPECT_FALSE(IsValidSpecialDay({1, 32, 2, 1, 0}));
    EXPECT_FALSE(IsValidSpecialDay({5, 0, 0, 0, 0}));
    EXPECT_FALSE(IsValidSpecialDay({2, 30, 3, 1, 0}));
}

}  // namespace
