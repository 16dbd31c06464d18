#include "auxiliary/Sunset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "protocol/Clock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace pt = boost::posix_time;

namespace {

pt::ptime At(const std::string& text) { return pt::time_from_string(text); }

class SunsetTest : public ::testing::Test {
protected:
    void SetClock(const pt::ptime& now) {
        now_ = now;
        protocol::SetClock([this] { return now_; });
    }
    void TearDown() override { protocol::SetClock(nullptr); }

    pt::ptime now_;
};

void ExpectDurations(const Sunset& sun, const pt::time_duration& toRise, const pt::time_duration& fromRise,
                     const pt::time_duration& toSet, const pt::time_duration& fromSet) {
    EXPECT_EQ(sun.GetTimeToSunrise(), toRise);
    EXPECT_EQ(sun.GetTimeFromSunrise(), fromRise);
    EXPECT_EQ(sun.GetTimeToSunset(), toSet);
    EXPECT_EQ(sun.GetTimeFromSunset(), fromSet);
}

const pt::time_duration kZero = pt::seconds(0);

}  // namespace

TEST_F(SunsetTest, DefaultConstructedHoldsNothingUntilItsFirstUpdate) {
    Sunset sun;
    EXPECT_DOUBLE_EQ(sun.GetLatitude(), 59.41178);
    EXPECT_DOUBLE_EQ(sun.GetLongitude(), 24.684477);
    EXPECT_TRUE(sun.GetLastUpdate().is_not_a_date_time());
    EXPECT_TRUE(sun.GetSunrise().is_not_a_date_time());
    EXPECT_TRUE(sun.GetSunset().is_not_a_date_time());
    EXPECT_TRUE(sun.GetPreviousSunset().is_not_a_date_time());
    EXPECT_TRUE(sun.GetNextSunrise().is_not_a_date_time());
    ExpectDurations(sun, kZero, kZero, kZero, kZero);
    EXPECT_EQ(sun.GetComputations(), 0u);

    SetClock(At("2024-06-21 12:00:00.750"));
    sun.UpdateNow();
    EXPECT_EQ(sun.GetLastUpdate(), At("2024-06-21 12:00:00"));
    EXPECT_FALSE(sun.GetSunrise().is_special());
}

// Greenwich, and a place whose evening sunset falls after midnight UTC.
TEST_F(SunsetTest, WorkedExamplesToTheSecond) {
    struct Case {
        double latitude, longitude;
        const char *sunrise, *sunset;
    } cases[] = {
        {51.4769, 0.0, "2024-06-21 03:42:50", "2024-06-21 20:20:59"},
        {40.7128, -74.006, "2024-06-21 09:25:07", "2024-06-21 00:30:39"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latitude);
        SetClock(At("2024-06-21 12:00:00"));
        Sunset sun(c.latitude, c.longitude);
        EXPECT_EQ(sun.GetSunrise(), At(c.sunrise));
        EXPECT_EQ(sun.GetSunset(), At(c.sunset));
        EXPECT_EQ(sun.GetLastUpdate(), At("2024-06-21 12:00:00"));
    }
}

TEST_F(SunsetTest, DurationsFollowThePartOfTheDay) {
    SetClock(At("2024-06-21 00:00:01"));
    Sunset sun(51.4769, 0.0);
    const pt::ptime rise = At("2024-06-21 03:42:50"), set = At("2024-06-21 20:20:59");
    const pt::ptime previousSet = sun.GetPreviousSunset(), nextRise = sun.GetNextSunrise();
    ASSERT_FALSE(previousSet.is_special());
    ASSERT_FALSE(nextRise.is_special());
    EXPECT_EQ(previousSet.date(), boost::gregorian::date(2024, 6, 20));
    EXPECT_EQ(nextRise.date(), boost::gregorian::date(2024, 6, 22));

    // One second before sunrise.
    sun.Update(rise - pt::seconds(1));
    ExpectDurations(sun, pt::seconds(1), kZero, kZero, rise - pt::seconds(1) - previousSet);
    // Just after sunrise.
    sun.Update(rise + pt::seconds(90));
    ExpectDurations(sun, kZero, pt::seconds(90), set - rise - pt::seconds(90), kZero);
    // At sunset the evening begins.
    sun.Update(set);
    ExpectDurations(sun, nextRise - set, kZero, kZero, kZero);
    sun.Update(At("2024-06-21 23:59:59"));
    ExpectDurations(sun, nextRise - At("2024-06-21 23:59:59"), kZero, kZero, At("2024-06-21 23:59:59") - set);
    // All on one date: the events were computed once.
    EXPECT_EQ(sun.GetComputations(), 1u);
    // The next date recomputes, and yesterday's sunset is the previous one.
    sun.Update(At("2024-06-22 01:00:00"));
    EXPECT_EQ(sun.GetComputations(), 2u);
    EXPECT_EQ(sun.GetPreviousSunset(), set);
    EXPECT_EQ(sun.GetSunrise(), nextRise);
}

TEST_F(SunsetTest, SameTimeAgainChangesNothing) {
    SetClock(At("2024-03-20 10:00:00"));
    Sunset sun(48.0, 11.0);
    const auto fromRise = sun.GetTimeFromSunrise();
    sun.Update(At("2024-03-20 10:00:00"));
    EXPECT_EQ(sun.GetTimeFromSunrise(), fromRise);
    EXPECT_EQ(sun.GetComputations(), 1u);
    sun.Update(At("2024-03-20 10:00:05"));
    EXPECT_EQ(sun.GetTimeFromSunrise(), fromRise + pt::seconds(5));
    EXPECT_EQ(sun.GetComputations(), 1u);
}

// New York in summer: the UTC date's sunset (00:30:39) comes before its sunrise (09:25:07). The
// durations run between the events around the moment, whichever UTC date they fall on.
TEST_F(SunsetTest, SetBeforeRiseOnTheUtcDateStillGivesTheDayAndTheNight) {
    SetClock(At("2024-06-21 12:00:00"));
    Sunset sun(40.7128, -74.006);
    const pt::ptime rise = At("2024-06-21 09:25:07"), set = At("2024-06-21 00:30:39");
    EXPECT_EQ(sun.GetSunrise(), rise);
    EXPECT_EQ(sun.GetSunset(), set);
    // 08:00 local time is day: from this morning's rise to the set after 00:00 UTC tomorrow.
    const pt::time_duration toSet = sun.GetTimeToSunset();
    ExpectDurations(sun, kZero, At("2024-06-21 12:00:00") - rise, toSet, kZero);
    EXPECT_GT(toSet, pt::hours(12));
    EXPECT_LT(toSet, pt::hours(13));
    // 01:00 local time is night: from the set at 00:30:39 UTC of the same date to the rise.
    sun.Update(At("2024-06-21 05:00:00"));
    ExpectDurations(sun, rise - At("2024-06-21 05:00:00"), kZero, kZero, At("2024-06-21 05:00:00") - set);
    // 20:15 local time is still day.
    sun.Update(At("2024-06-22 00:15:00"));
    EXPECT_EQ(sun.GetTimeFromSunset(), kZero);
    EXPECT_GT(sun.GetTimeFromSunrise(), pt::hours(14));
    EXPECT_GT(sun.GetTimeToSunset(), pt::minutes(10));
}

// At three places whose UTC dates put the set before the rise (or the rise on the day before),
// in both seasons, every 100 minutes of two days: the durations agree with an independent model
// within a minute.
TEST_F(SunsetTest, DurationsAgreeWithAnIndependentModelWhereSetPrecedesRise) {
    const std::string table = lumox::test::CommandOutput(std::string(lumox::test::SystemPython()) + " " +
                                                         lumox::test::SourcePath("tests/auxiliary/sun_ephem.py").string() +
                                                         " durations");
    std::istringstream in(table);
    double latitude, longitude;
    std::string when;
    long toRise, fromRise, toSet, fromSet;
    int compared = 0;
    while (in >> latitude >> longitude >> when >> toRise >> fromRise >> toSet >> fromSet) {
        SCOPED_TRACE(std::to_string(latitude) + " " + std::to_string(longitude) + " " + when);
        const pt::ptime now = pt::from_iso_extended_string(when);
        SetClock(now);
        Sunset sun(latitude, longitude);
        EXPECT_NEAR(sun.GetTimeToSunrise().total_seconds(), toRise, 60);
        EXPECT_NEAR(sun.GetTimeFromSunrise().total_seconds(), fromRise, 60);
        EXPECT_NEAR(sun.GetTimeToSunset().total_seconds(), toSet, 60);
        EXPECT_NEAR(sun.GetTimeFromSunset().total_seconds(), fromSet, 60);
        ++compared;
    }
    EXPECT_GE(compared, 150) << table;
}

TEST_F(SunsetTest, PolarDayAndNightPutBothEventsAtMidnight) {
    for (const char* when : {"2024-12-21 10:00:00", "2024-06-21 10:00:00"}) {
        SCOPED_TRACE(when);
        SetClock(At(when));
        Sunset sun(78.2232, 15.6267);
        const pt::ptime midnight(At(when).date());
        EXPECT_EQ(sun.GetSunrise(), midnight);
        EXPECT_EQ(sun.GetSunset(), midnight);
        EXPECT_EQ(sun.GetNextSunrise(), midnight + pt::hours(24));
        ExpectDurations(sun, midnight + pt::hours(24) - At(when), kZero, kZero, At(when) - midnight);
    }
}

TEST_F(SunsetTest, PolesAndUndeterminedEventsGiveNoEventAndZeroDurations) {
    for (double latitude : {90.0, -90.0, std::nan("")}) {
        SCOPED_TRACE(latitude);
        SetClock(At("2024-06-21 10:00:00"));
        Sunset sun(latitude, 0.0);
        EXPECT_TRUE(sun.GetSunrise().is_not_a_date_time());
        EXPECT_TRUE(sun.GetSunset().is_not_a_date_time());
        ExpectDurations(sun, kZero, kZero, kZero, kZero);
    }
    // Near the polar circle the rise and set computation does not converge on some dates: those
    // events are missing, the warning is logged, and the durations stay 0.
    lumox::test::LogCapture log("Sunset");
    SetClock(At("2024-06-10 12:00:00"));
    Sunset edge(66.1, 15.0);
    EXPECT_TRUE(edge.GetSunrise().is_not_a_date_time());
    EXPECT_TRUE(edge.GetSunset().is_not_a_date_time());
    ExpectDurations(edge, kZero, kZero, kZero, kZero);
    EXPECT_GE(log.Count("did not converge"), 1u);
}

// Around the polar circle near the solstices, hour by hour: at most one pair of durations is
// non-zero, none is negative, and none comes from a missing event.
TEST_F(SunsetTest, DurationsStaySoundAroundThePolarCircle) {
    lumox::test::LogCapture log("Sunset");
    for (const char* day : {"2024-06-10", "2024-06-21", "2024-12-12"}) {
        for (double latitude = 64.0; latitude <= 68.0; latitude += 0.1) {
            SetClock(pt::ptime(boost::gregorian::from_string(day)));
            Sunset sun(latitude, 15.0);
            for (int hour = 0; hour < 48; ++hour) {
                sun.Update(pt::ptime(boost::gregorian::from_string(day)) + pt::hours(hour) + pt::minutes(7));
                SCOPED_TRACE(pt::to_simple_string(sun.GetLastUpdate()) + " at " + std::to_string(latitude));
                const pt::time_duration d[] = {sun.GetTimeToSunrise(), sun.GetTimeFromSunrise(),
                                               sun.GetTimeToSunset(), sun.GetTimeFromSunset()};
                for (const auto& x : d) EXPECT_FALSE(x.is_negative());
                const bool night = d[0] != kZero || d[3] != kZero, daytime = d[1] != kZero || d[2] != kZero;
                EXPECT_FALSE(night && daytime);
                if (sun.GetSunrise().is_special() || sun.GetSunset().is_special() ||
                    sun.GetPreviousSunset().is_special() || sun.GetNextSunrise().is_special()) {
                    EXPECT_FALSE(night || daytime);
                }
            }
        }
    }
}

TEST_F(SunsetTest, SetPositionRecomputesOnTheSameDate) {
    SetClock(At("2024-06-21 12:00:00"));
    Sunset sun(51.4769, 0.0);
    EXPECT_EQ(sun.GetComputations(), 1u);
    sun.SetPosition(40.7128, -74.006);
    EXPECT_EQ(sun.GetComputations(), 2u);
    EXPECT_EQ(sun.GetSunrise(), At("2024-06-21 09:25:07"));
    EXPECT_DOUBLE_EQ(sun.GetLatitude(), 40.7128);
    EXPECT_DOUBLE_EQ(sun.GetLongitude(), -74.006);
}

// An independent model (PyEphem) over a table of positions and dates agrees within a minute.
TEST_F(SunsetTest, AgreesWithAnIndependentModel) {
    const std::string table = lumox::test::CommandOutput(std::string(lumox::test::SystemPython()) + " " +
                                                         lumox::test::SourcePath("tests/auxiliary/sun_ephem.py").string());
    std::istringstream in(table);
    double latitude, longitude;
    std::string day, rise, set;
    int compared = 0;
    while (in >> latitude >> longitude >> day >> rise >> set) {
        SCOPED_TRACE(std::to_string(latitude) + " " + std::to_string(longitude) + " " + day);
        const pt::ptime midnight(boost::gregorian::from_string(day));
        SetClock(midnight + pt::hours(12));
        Sunset sun(latitude, longitude);
        ASSERT_NE(rise, "-");
        ASSERT_NE(set, "-");
        ASSERT_FALSE(sun.GetSunrise().is_special());
        ASSERT_FALSE(sun.GetSunset().is_special());
        EXPECT_NEAR((sun.GetSunrise() - midnight).total_seconds(), std::stol(rise), 60);
        EXPECT_NEAR((sun.GetSunset() - midnight).total_seconds(), std::stol(set), 60);
        ++compared;
    }
    EXPECT_GE(compared, 80) << table;
}
