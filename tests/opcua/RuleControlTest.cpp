// The rules' evaluation on an injected clock: the drive state of time rules by local time in the
// cabinet's zone and the ten minutes in which it is sent, analog levels, the retry of a failed
// command, special days in the rule's zone; lux rules forcing by day and night and switching by
// the thresholds in the windows around sunrise and sunset, and their trigger files.
#include "RuleFixture.h"

#include "opcua/Sunset.h"
#include "support/LogCapture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

using namespace Gateway::Protocol::OpcUa;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using lumox::test::opcua::RuleFixture;

namespace {

// A digital output's command as its chain sees it: 2 (on) as 1, 1 (off) as 0.
constexpr double kOn = 1.0;
constexpr double kOff = 0.0;

TEST(TimeDriveStateTest, TheStateAndTheSwitchingWindowsByLocalTime) {
    struct Case {
        uint32_t start, end;
        const char* local;
        int32_t state;
        bool window;
    };
    const Case cases[] = {
        {79200, 21600, "2026-01-15 22:00:00", 2, true},  {79200, 21600, "2026-01-15 22:09:59", 2, true},
        {79200, 21600, "2026-01-15 22:10:00", 2, false}, {79200, 21600, "2026-01-15 05:59:59", 2, false},
        {79200, 21600, "2026-01-15 06:00:00", 1, true},  {79200, 21600, "2026-01-15 21:59:59", 1, false},
        {3600, 18000, "2026-01-15 00:59:59", 1, false},  {3600, 18000, "2026-01-15 01:00:00", 2, true},
        {3600, 18000, "2026-01-15 05:00:00", 1, true},   {3600, 18000, "2026-01-15 14:00:00", 1, false},
        {3600, 3600, "2026-01-15 01:00:00", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end) + " at " + c.local);
        EXPECT_EQ(ServerDetail::TimeDriveState(c.start, c.end, time_from_string(c.local)), c.state);
        EXPECT_EQ(ServerDetail::InSwitchWindow(c.start, c.end, time_from_string(c.local)), c.window);
    }
}

class RuleControlTest : public RuleFixture {
protected:
    void RunTime(uint32_t id) { TimeControlThread(Server(), Rule<ServerDetail::timeCtrlCtx>(id).get()); }
    void RunLux(uint32_t id) { LuxControlThread_v611(Server(), Rule<ServerDetail::luxCtrlCtx>(id).get()); }
    void SetLux(double value, UA_UInt32 flags = 0) {
        ServerDetail::nodeContext* ctx = Context().GetNodeContexts().at(kLux);
        ctx->GetStoredValueRef() = value;
        ctx->GetValueFlagsRef() = flags;
        ctx->SetFlags(flags, 9);
        ctx->SetHasValue(true);
    }
    // Today's sun times of the server's calculator at the instant.
    Sunset::DayEvents Sun(const ptime& utc) {
        std::lock_guard<std::mutex> lock(Context().sun.sunMutex);
        return Context().sun.sunset->ComputeDayEvents(utc);
    }
};

// Tallinn is UTC+2 in January: 22:00 local is 20:00 UTC.
TEST_F(RuleControlTest, ATimeRuleSwitchesInItsWindowsByTheCabinetsZone) {
    Make();
    At(time_from_string("2026-01-15 14:00:00"));
    ASSERT_EQ(AddTimeRule(TimeArgs(1, 79200, 21600)), UA_STATUSCODE_GOOD);
    RunTime(1);   // state 1 at once, outside both windows: nothing sent
    EXPECT_TRUE(Sent(kDo).empty());
    At(time_from_string("2026-01-15 19:59:59"));
    RunTime(1);
    EXPECT_TRUE(Sent(kDo).empty());
    At(time_from_string("2026-01-15 20:00:00"));
    RunTime(1);
    ASSERT_EQ(Sent(kDo).size(), 1u);
    EXPECT_EQ(Sent(kDo)[0].first, kOn);
    // Pending: later runs wait for its outcome; a refusal is sent again within the window.
    At(time_from_string("2026-01-15 20:03:00"));
    RunTime(1);
    EXPECT_EQ(Sent(kDo).size(), 1u);
    Answer("DO_lamp_buf", false);
    At(time_from_string("2026-01-15 20:03:01"));
    RunTime(1);
    ASSERT_EQ(Sent(kDo).size(), 2u);
    Answer("DO_lamp_buf", true);
    RunTime(1);
    EXPECT_EQ(Sent(kDo).size(), 2u);
    At(time_from_string("2026-01-16 04:00:00"));   // 06:00 local
    RunTime(1);
    ASSERT_EQ(Sent(kDo).size(), 3u);
    EXPECT_EQ(Sent(kDo)[2].first, kOff);
}

TEST_F(RuleControlTest, AFailureAfterTheWindowIsNotRetried) {
    Make();
    At(time_from_string("2026-01-15 20:09:59"));
    ASSERT_EQ(AddTimeRule(TimeArgs(1, 79200, 21600)), UA_STATUSCODE_GOOD);
    RunTime(1);
    ASSERT_EQ(Sent(kDo).size(), 1u);
    Answer("DO_lamp_buf", false);
    At(time_from_string("2026-01-15 20:10:00"));
    RunTime(1);
    EXPECT_EQ(Sent(kDo).size(), 1u);
}

TEST_F(RuleControlTest, AnAnalogRuleSendsItsLevelInsideAndFullOutside) {
    Make();
    At(time_from_string("2026-01-14 23:00:00"));   // 01:00 local
    ASSERT_EQ(AddTimeRule(TimeArgs(2, 3600, 18000, kAo, 40)), UA_STATUSCODE_GOOD);
    RunTime(2);
    ASSERT_EQ(Sent(kAo).size(), 1u);
    EXPECT_DOUBLE_EQ(Sent(kAo)[0].first, 40.0);
    Answer("AO_dim_buf", true);
    At(time_from_string("2026-01-15 03:00:00"));   // 05:00 local
    RunTime(2);
    ASSERT_EQ(Sent(kAo).size(), 2u);
    EXPECT_DOUBLE_EQ(Sent(kAo)[1].first, 100.0);
}

TEST_F(RuleControlTest, NoRangeOrASuppressingLuxRuleSendsNothing) {
    Make();
    At(time_from_string("2026-01-14 23:00:00"));
    ASSERT_EQ(AddTimeRule(TimeArgs(3, 3600, 3600)), UA_STATUSCODE_GOOD);
    RunTime(3);
    EXPECT_EQ(Rule<ServerDetail::timeCtrlCtx>(3)->lastDriveState, 0);
    std::vector<uint32_t> args = TimeArgs(4, 3600, 18000);
    args[11] = 1;
    ASSERT_EQ(AddTimeRule(args), UA_STATUSCODE_GOOD);
    Context().GetOutputRuleCount(kDo).free = false;
    RunTime(4);
    EXPECT_TRUE(Rule<ServerDetail::timeCtrlCtx>(4)->suppressedLogged);
    EXPECT_TRUE(Sent(kDo).empty());
    Context().GetOutputRuleCount(kDo).free = true;
    RunTime(4);
    EXPECT_EQ(Sent(kDo).size(), 1u);
}

// A special day is judged in the rule's zone: 15 January ends at 22:00 UTC in Tallinn.
TEST_F(RuleControlTest, SpecialDaysAreJudgedInTheRulesZone) {
    Make();
    std::vector<uint32_t> args = TimeArgs(5, 0, 3600);
    args[6] = 1;
    args[7] = 15;
    args[8] = 1;
    args[9] = 15;
    At(time_from_string("2026-01-14 22:00:00"));   // 00:00 of 15 January local
    ASSERT_EQ(AddTimeRule(args), UA_STATUSCODE_GOOD);
    RunTime(5);
    EXPECT_EQ(Sent(kDo).size(), 1u);
    Answer("DO_lamp_buf", true);
    At(time_from_string("2026-01-15 22:00:00"));   // 00:00 of 16 January local, 15 January in UTC
    RunTime(5);
    EXPECT_EQ(Rule<ServerDetail::timeCtrlCtx>(5)->lastDriveState, 0);
    EXPECT_EQ(Sent(kDo).size(), 1u);
}

TEST_F(RuleControlTest, AZoneTheTableLacksFallsBackToTallinn) {
    Make();
    UA_NodeId property = UA_NODEID_NUMERIC(0, 0);
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(Server(), UA_NODEID_NUMERIC(1, 1), UA_NODEID_NUMERIC(0, 46), false,
                                                    UA_QUALIFIEDNAME(1, "RulesTimezone"), &property),
              UA_STATUSCODE_GOOD);
    UA_String zone = UA_String_fromChars("Mars/Olympus");
    UA_Variant text{};
    UA_Variant_setScalarCopy(&text, &zone, &UA_TYPES[11]);
    ASSERT_EQ(UA_Server_writeValue(Server(), property, text), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&text);
    UA_String_clear(&zone);
    At(time_from_string("2026-07-15 19:00:00"));   // 22:00 in Tallinn's summer
    ASSERT_EQ(AddTimeRule(TimeArgs(6, 79200, 21600)), UA_STATUSCODE_GOOD);
    RunTime(6);
    ASSERT_EQ(Sent(kDo).size(), 1u);
    EXPECT_EQ(Sent(kDo)[0].first, kOn);
}

TEST(LuxThresholdTest, TheFirstSampleAndFlaggedSamplesDecideNothing) {
    ServerDetail::serverContext server("/nonexistent/rules.xml", "s");
    ServerDetail::outputRuleEntry record;
    ServerDetail::luxCtrlCtx rule({1, 20, 30, 0, 20, 50, 0, 0, 0, 0, 0, 0, 0}, server, &record);
    EXPECT_EQ(ServerDetail::LuxThreshold(rule, 60, false), 0);   // first sample
    EXPECT_EQ(ServerDetail::LuxThreshold(rule, 60, false), 1);
    EXPECT_EQ(ServerDetail::LuxThreshold(rule, 10, true), 0);
    EXPECT_EQ(rule.lastLux, 60);
    EXPECT_EQ(ServerDetail::LuxThreshold(rule, 10, false), 2);
    EXPECT_EQ(ServerDetail::LuxThreshold(rule, 30, false), 0);
    ServerDetail::luxCtrlCtx negative({2, 20, 30, 0, -10, -5, 0, 0, 0, 0, 0, 0, 0}, server, &record);
    ServerDetail::LuxThreshold(negative, 0, false);
    EXPECT_EQ(ServerDetail::LuxThreshold(negative, -20, false), 2);   // -10 stays -10
}

TEST_F(RuleControlTest, ALuxRuleForcesByDayAndNightAndSwitchesByThresholdsInTheWindows) {
    Make();
    const ptime noon = time_from_string("2026-01-15 11:00:00");
    const Sunset::DayEvents sun = Sun(noon);
    ASSERT_FALSE(sun.sunrise.is_special());
    SetLux(30);
    At(sun.sunset + hours(2));   // night, outside the windows
    ASSERT_EQ(AddLuxRule(LuxArgs(1, 20, 50)), UA_STATUSCODE_GOOD);
    RunLux(1);
    ASSERT_EQ(Sent(kDo).size(), 1u);
    EXPECT_EQ(Sent(kDo)[0].first, kOn);   // forced on at the first run
    Answer("DO_lamp_buf", true);
    EXPECT_TRUE(Context().GetOutputRuleCount(kDo).free);
    RunLux(1);
    EXPECT_EQ(Sent(kDo).size(), 1u);

    // In the hour before sunrise: 30 lux changes nothing, 60 switches off.
    At(sun.sunrise + hours(24) - minutes(30));
    RunLux(1);
    EXPECT_EQ(Sent(kDo).size(), 1u);
    SetLux(60);
    RunLux(1);
    ASSERT_EQ(Sent(kDo).size(), 2u);
    EXPECT_EQ(Sent(kDo)[1].first, kOff);
    EXPECT_FALSE(Context().GetOutputRuleCount(kDo).free);
    Answer("DO_lamp_buf", true);

    // A failed command resets the rule.
    SetLux(10);
    RunLux(1);
    ASSERT_EQ(Sent(kDo).size(), 3u);
    Answer("DO_lamp_buf", false);
    EXPECT_EQ(Rule<ServerDetail::luxCtrlCtx>(1)->lastCmd, 0);
    EXPECT_EQ(Rule<ServerDetail::luxCtrlCtx>(1)->lastLux, ServerDetail::luxCtrlCtx::kNoSample);

    // By day outside the windows: forced off once.
    At(noon + hours(24));
    RunLux(1);
    ASSERT_EQ(Sent(kDo).size(), 4u);
    EXPECT_EQ(Sent(kDo)[3].first, kOff);
    Answer("DO_lamp_buf", true);
    RunLux(1);
    EXPECT_EQ(Sent(kDo).size(), 4u);
}

TEST_F(RuleControlTest, FlaggedMeasurementsSwitchNothingButTheForcingHolds) {
    Make();
    const Sunset::DayEvents sun = Sun(time_from_string("2026-01-15 11:00:00"));
    SetLux(30);
    At(sun.sunset - minutes(30));   // in the lux-night window
    ASSERT_EQ(AddLuxRule(LuxArgs(1, 20, 50)), UA_STATUSCODE_GOOD);
    RunLux(1);
    SetLux(5, 0x08);
    RunLux(1);
    EXPECT_TRUE(Sent(kDo).empty());
    At(sun.sunset + hours(2));
    RunLux(1);
    EXPECT_EQ(Sent(kDo).size(), 1u);
}

// The lux-night window runs from an hour before sunset plus offset to the later of the two:
// inside it the thresholds decide (30 lux: nothing), outside it the night or day forcing holds.
TEST_F(RuleControlTest, TheSunsetOffsetMovesTheLuxNightWindow) {
    Make();
    const Sunset::DayEvents sun = Sun(time_from_string("2026-01-15 11:00:00"));
    SetLux(30);
    struct Case {
        int32_t offset;
        int minutesFromSunset;
        bool sent;
    };
    const Case cases[] = {{-1800, -85, false}, {-1800, -95, true}, {-1800, 1, true},
                          {1800, -25, false},  {1800, 25, false},  {1800, 35, true}};
    uint32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " at sunset " + std::to_string(c.minutesFromSunset) + " min");
        At(sun.sunset + minutes(c.minutesFromSunset));
        const size_t before = Sent(kDo).size();
        ASSERT_EQ(AddLuxRule(LuxArgs(static_cast<int32_t>(id), 20, 50, c.offset)), UA_STATUSCODE_GOOD);
        RunLux(id);
        EXPECT_EQ(Sent(kDo).size(), before + (c.sent ? 1 : 0));
        if (c.sent) Answer("DO_lamp_buf", true);
        ASSERT_EQ(RemoveRule(id), UA_STATUSCODE_GOOD);
        ++id;
    }
}

TEST_F(RuleControlTest, TriggerFilesSimulateTheSunTimes) {
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.simulate.rule.lux", boost::any(true));
    Make();
    At(time_from_string("2026-01-15 11:00:00"));   // day
    SetLux(30);
    ASSERT_EQ(AddLuxRule(LuxArgs(1, 20, 50, 1800)), UA_STATUSCODE_GOOD);
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.simulate.rule.lux", boost::any(false));
    RunLux(1);
    EXPECT_TRUE(Sent(kDo).empty());   // nothing to simulate
    std::ofstream(f.dir / "opcnight") << "5\n";
    RunLux(1);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "opcnight"));
    const auto rule = Rule<ServerDetail::luxCtrlCtx>(1);
    EXPECT_EQ(rule->simNow, Sun(time_from_string("2026-01-15 11:00:00")).sunset + seconds(1800) + minutes(5));
    ASSERT_EQ(Sent(kDo).size(), 1u);   // night from then on
    EXPECT_EQ(Sent(kDo)[0].first, kOn);
    std::ofstream(f.dir / "opcday").close();   // empty: 30 minutes
    Answer("DO_lamp_buf", true);
    RunLux(1);
    EXPECT_EQ(rule->simNow, Sun(time_from_string("2026-01-15 11:00:00")).sunrise + minutes(30));
}

// A trigger file's minutes as a decimal number; one beyond a day either way (or past the range of
// a number) is refused with a WARN, and 30 minutes are used as for an empty file.
TEST_F(RuleControlTest, TriggerMinutesOutOfRangeAreRefused) {
    struct Case {
        const char* content;
        int minutes;
        bool refused;
    };
    const Case cases[] = {
        {"5\n", 5, false},         {"", 30, false},           {"abc\n", 0, false},
        {"  12xyz\n", 12, false},  {"1440\n", 1440, false},  {"-1440\n", -1440, false},
        {"1441\n", 30, true},      {"-1441\n", 30, true},    {"-2147483648\n", 30, true},
        {"2147483647\n", 30, true}, {"2147483648\n", 30, true}, {"-99999999999999999999999\n", 30, true},
    };
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.simulate.rule.lux", boost::any(true));
    Make();
    At(time_from_string("2026-01-15 11:00:00"));
    SetLux(30);
    ASSERT_EQ(AddLuxRule(LuxArgs(1, 20, 50, 1800)), UA_STATUSCODE_GOOD);
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.simulate.rule.lux", boost::any(false));
    const auto rule = Rule<ServerDetail::luxCtrlCtx>(1);
    const ptime sunsetOffset = Sun(time_from_string("2026-01-15 11:00:00")).sunset + seconds(1800);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.content + "\"");
        lumox::test::LogCapture log("Gateway.Protocol.OpcUa.Callback");
        std::ofstream(f.dir / "opcnight") << c.content;
        RunLux(1);
        EXPECT_FALSE(std::filesystem::exists(f.dir / "opcnight"));
        EXPECT_EQ(rule->simNow, sunsetOffset + minutes(c.minutes));
        EXPECT_EQ(log.Count("minutes out of range (-1440..1440), 30 used"), c.refused ? 1u : 0u);
        EXPECT_EQ(log.Count("ERROR"), 0u);
        Answer("DO_lamp_buf", true);
    }
}

}  // namespace
