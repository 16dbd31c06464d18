/*
 * Tests the generator from its name and duration helpers up to whole runs of digital, analog and
 * counter objects. Many tests call GenerateEvent() themselves and read the sink straight away.
 * Others call CoreConfigured(), which makes the first event of the generating objects before it
 * returns and then leaves the rest to tasks, so these tests poll with WaitFor(). The test clock
 * decides event times and counter values, but the tasks' periods pass in real time even while it
 * stands still. Periods come from the settings, the setup's polling delay or a web request, and
 * the tests compare what each kind of object makes of them.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "GeneratorFixture.h"
#include "auxiliary/GeneratorProfile.h"
#include "support/LogCapture.h"

namespace pt = boost::posix_time;
namespace Gen = Gateway::Protocol::EventGenerator;
using lumox::test::GenObj;
using lumox::test::GeneratorFixture;
using lumox::test::LogCapture;
using lumox::test::RequestDouble;

TEST(GeneratorProfileTest, NamesAndPeriods) {
    EXPECT_STREQ(Gen::GeneratorProfileName(0), "GP_OFF");
    EXPECT_STREQ(Gen::GeneratorProfileName(4), "GP_SECONDS_SINCE_DAY_BEGIN_UTC");
    EXPECT_STREQ(Gen::GeneratorProfileName(20), "GP_API_JSON_ANALOG_1");
    // 10 is a gap inside the range, 21 lies past its end and -1 before its start. All give an
    // empty text and not a null pointer, which this comparison would reject.
    EXPECT_STREQ(Gen::GeneratorProfileName(10), "");
    EXPECT_STREQ(Gen::GeneratorProfileName(21), "");
    EXPECT_STREQ(Gen::GeneratorProfileName(-1), "");

    // The period is a minute in microseconds divided by the rate, with the fraction cut off:
    // 60000000 / 7 = 8571428.57 gives 8571428. A rate of 0 is not divided by and gives the same
    // second as 60.
    struct Case {
        uint32_t perMinute;
        int64_t us;
    } cases[] = {{60, 1000000}, {1, 60000000}, {7, 8571428}, {120, 500000}, {0, 1000000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Gen::PeriodForEventsPerMinute(c.perMinute).total_microseconds(), c.us) << c.perMinute;
    }
}

TEST(GeneratorProfileTest, DurationTexts) {
    EXPECT_EQ(Gen::ParseDuration("00:00:10"), pt::seconds(10));
    EXPECT_EQ(Gen::ParseDuration("0:0:2.5"), pt::milliseconds(2500));
    EXPECT_EQ(Gen::ParseDuration(" 01:00:00 "), pt::hours(1));
    // A negative text is a proper duration here; it is the users of the polling delay that refuse
    // it.
    EXPECT_EQ(Gen::ParseDuration("-00:00:01"), pt::seconds(-1));
    // All three parts are needed, so "10" is not read as ten seconds, and a stray character at the
    // end spoils the whole text.
    for (const char* bad : {"", "abc", "10", "1:2", "00:00:1x"}) EXPECT_FALSE(Gen::ParseDuration(bad)) << bad;
}

TEST_F(GeneratorFixture, EveryObjectGeneratesAtStartAndThenEachSecond) {
    Make({{"DI", "", "", ""}, {"AI", "", "", ""}, {"CN", "", "", ""}});
    // Registering and configuring alone must not produce events.
    for (const char* id : {"DI_0", "AI_1", "CN_2"}) EXPECT_EQ(Sink(id).Count(), 0u);
    EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    generator->CoreConfigured();
    // Checked without waiting: the first event is made inside CoreConfigured().
    for (const char* id : {"DI_0", "AI_1", "CN_2"}) EXPECT_EQ(Sink(id).Count(), 1u) << id;
    ASSERT_TRUE(WaitFor([&] { return Sink("DI_0").Count() >= 3 && Sink("AI_1").Count() >= 3 && Sink("CN_2").Count() >= 3; }));
    // Two more runs, each a period after the one before.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
    // A copy, as the task may add more events meanwhile; only the first three are looked at.
    const auto digital = Sink("DI_0").Events();
    // From the setup's 0 the first run goes to on, and from there on and off take turns: 2, 1, 2.
    EXPECT_EQ(digital[0]->GetUnsigned(), 2u);
    EXPECT_EQ(digital[1]->GetUnsigned(), 1u);
    EXPECT_EQ(digital[2]->GetUnsigned(), 2u);
    EXPECT_EQ(digital[0]->GetBits().Word(), 0u);
    // Equal to the last tick, because the test clock has not moved since the event was made.
    EXPECT_EQ(digital[0]->GetTime(), Now());
}

TEST_F(GeneratorFixture, PollingDelayFollowsTheRulesOfEachKind) {
    Make({{"DI", "", "", ""},
          {"DI", "missing-power", "", ""},
          {"AI", "", "", ""},
          {"CN", "linear", "", ""},
          {"CN", "seconds-since-day-begin-utc", "", ""},
          {"CN", "", "", ""}},
         "<PollingDelay>00:00:10</PollingDelay>");
    // The ten seconds reach the objects without a profile and the linear counter. The status point
    // and the seconds counter stay at one second.
    EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::seconds(10));
    EXPECT_EQ(DigitalAt(1).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(10));
    EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(10));
    EXPECT_EQ(CounterAt(1).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(CounterAt(2).GetPeriod(), pt::seconds(10));
}

TEST_F(GeneratorFixture, ZeroOrNegativePollingDelayIsRefusedAndPeriodsStay) {
    // Each pass has its own log and a new generator, so a refusal counted here belongs to this
    // text alone.
    for (const char* text : {"00:00:00", "-00:00:05"}) {
        SCOPED_TRACE(text);
        LogCapture log;
        Make({{"DI", "", "", ""}, {"CN", "", "", ""}}, std::string("<PollingDelay>") + text + "</PollingDelay>");
        EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::seconds(1));
        EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(1));
        // At least one line: whether it is logged once or for each kind of object is left open.
        EXPECT_GE(log.Count("refused"), 1u);
    }
}

TEST_F(GeneratorFixture, PollingDelayThatIsNoDurationStopsConfiguration) {
    // Unlike a zero delay, which is logged and passed over, a text that cannot be read throws out
    // of Make(). TearDown() still clears what was built by then.
    EXPECT_THROW(Make({{"DI", "", "", ""}}, "<PollingDelay>soon</PollingDelay>"), std::runtime_error);
}

TEST_F(GeneratorFixture, EventsPerMinuteOfZeroIsRefusedAtStartAndTheDefaultKept) {
    // The settings are shared by the whole process; the next test gets its 60 back from SetUp().
    Gateway::System::Settings::Instance().Set("evgen.event-per-minute", boost::any(uint32_t(0)));
    LogCapture log;
    Make({{"DI", "", "", ""}, {"AI", "", "", ""}, {"CN", "", "", ""}});
    EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(1));
    // One line for three objects: the rate is refused once and not by each of them.
    EXPECT_EQ(log.Count("evgen.event-per-minute of 0 refused"), 1u);
}

TEST_F(GeneratorFixture, UnknownObjectTypeStopsTheRegistration) {
    // Caught by hand so that the text can be checked as well as the type.
    try {
        Make({{"XX", "", "", ""}});
        FAIL() << "registered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unknown object type");
    }
}

TEST_F(GeneratorFixture, StatusObjectHasATaskButGeneratesNothing) {
    Make({{"ST", "", "", ""}, {"DI", "", "", ""}});
    // The status object counts as a digital input, so it takes index 0 and moves the DI to index
    // 1.
    ASSERT_EQ(generator->GetGeneratorAccess()->GetDigitalInputs().size(), 2u);
    generator->CoreConfigured();
    EXPECT_NE(DigitalAt(0).GetTask(), nullptr);
    // By the second event of DI_1 a full period has passed, in which the status object's task had
    // time to run.
    ASSERT_TRUE(WaitFor([&] { return Sink("DI_1").Count() >= 2; }));
    // No chain was ever made for it, so there is no sink whose events could be counted.
    EXPECT_EQ(sinks.count("ST_0_filter"), 0u);
}

namespace {
boost::property_tree::ptree PeriodRequest(const std::string& data) {
    boost::property_tree::ptree tree;
    tree.put("topic", "period");
    tree.put("data", data);
    return tree;
}
}  // namespace

TEST_F(GeneratorFixture, WebPeriodSetsThePeriodsAndEveryObjectGeneratesAtOnce) {
    // With an hour between runs, a second event of DI_0, AI_2 or CN_3 within the waiting time can
    // only come from the web request. The battery point and the minutes counter keep their one
    // second and would run anyway.
    Make({{"DI", "", "", ""}, {"DI", "battery-bad", "", ""}, {"AI", "", "", ""}, {"CN", "", "", ""},
          {"CN", "minutes-from-year-begin", "", ""}},
         "<PollingDelay>01:00:00</PollingDelay>");
    generator->CoreConfigured();
    const auto request = boost::make_shared<RequestDouble>(PeriodRequest("00:00:05"), true);
    EXPECT_TRUE(generator->DoWebApi(request));
    ASSERT_EQ(request->replies.size(), 1u);
    EXPECT_EQ(request->replies[0].get<std::string>("type"), "oapi");
    EXPECT_EQ(request->replies[0].get<std::string>("source"), "Protocol");
    EXPECT_EQ(request->replies[0].get<std::string>("topic"), "period");
    EXPECT_EQ(request->replies[0].get<std::string>("data"), "00:00:05");
    // Success is told by the missing error key, not by a value of its own.
    EXPECT_FALSE(request->replies[0].get_optional<std::string>("error"));
    for (const char* id : {"DI_0", "DI_1", "AI_2", "CN_3", "CN_4"}) {
        // Two events: the one at the start and the one the request set off.
        EXPECT_TRUE(WaitFor([&] { return Sink(id).Count() >= 2; })) << id;
    }
    EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::seconds(5));
    // The new period follows the same rule as the polling delay: fixed-period profiles do not take
    // it.
    EXPECT_EQ(DigitalAt(1).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(AnalogAt(0).GetPeriod(), pt::seconds(5));
    EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(5));
    EXPECT_EQ(CounterAt(1).GetPeriod(), pt::seconds(1));
}

TEST_F(GeneratorFixture, WebPeriodRefusedChangesNothing) {
    // A missing right, a zero and a negative time are answered with an error. A text that is no
    // duration is answered without one, yet it changes nothing either.
    struct Case {
        const char* data;
        bool mayChange;
        bool error;
    } cases[] = {{"00:00:05", false, true}, {"00:00:00", true, true}, {"-00:00:02", true, true}, {"later", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // Built anew for each case, so that the counts below start from a single event.
        Make({{"DI", "", "", ""}, {"CN", "", "", ""}}, "<PollingDelay>01:00:00</PollingDelay>");
        generator->CoreConfigured();
        const auto request = boost::make_shared<RequestDouble>(PeriodRequest(c.data), c.mayChange);
        // True means that the request was dealt with, which holds for a refused one too.
        EXPECT_TRUE(generator->DoWebApi(request));
        ASSERT_EQ(request->replies.size(), 1u);
        EXPECT_EQ(request->replies[0].get<std::string>("type"), "oapi");
        EXPECT_EQ(request->replies[0].get<std::string>("source"), "Protocol");
        EXPECT_EQ(static_cast<bool>(request->replies[0].get_optional<std::string>("error")), c.error);
        EXPECT_EQ(DigitalAt(0).GetPeriod(), pt::hours(1));
        EXPECT_EQ(CounterAt(0).GetPeriod(), pt::hours(1));
        // Nothing was triggered: a triggered run would come at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The one event is that of the start. The next regular run is an hour away and cannot fall
        // into the short wait.
        EXPECT_EQ(Sink("DI_0").Count(), 1u);
        EXPECT_EQ(Sink("CN_1").Count(), 1u);
    }
}

TEST_F(GeneratorFixture, OtherWebTopicsGoToTheProtocolBase) {
    Make({{"DI", "", "", ""}});
    boost::property_tree::ptree tree;
    tree.put("topic", "config");
    // Made without the right to change anything: asking for the configuration is answered all the
    // same.
    const auto request = boost::make_shared<RequestDouble>(tree, false);
    EXPECT_TRUE(generator->DoWebApi(request));
    ASSERT_EQ(request->replies.size(), 1u);
    EXPECT_EQ(request->replies[0].get<std::string>("sIdString"), "Random");
}

TEST_F(GeneratorFixture, CounterTimeProfiles) {
    Make({{"CN", "seconds-since-day-begin-utc", "", ""},
          {"CN", "minutes-from-year-begin", "", ""},
          {"CN", "seconds-since-day-begin", "", ""},
          {"CN", "seconds-to-sunset", "", ""},
          {"CN", "seconds-from-sunset", "", ""},
          {"CN", "seconds-from-sunrise", "", ""}});
    // The half second is dropped and not rounded: 12:00:00.5 gives 12 * 3600 = 43200.
    SetNow(pt::time_from_string("2024-06-21 12:00:00.5"));
    for (std::size_t i = 0; i < 6; ++i) CounterAt(i).GenerateEvent();
    EXPECT_EQ(Sink("CN_0").Last()->GetInt(), 43200);
    EXPECT_EQ(Sink("CN_2").Last()->GetInt(), 43200);  // the fake gateway's zone is UTC
    // During the day at Greenwich: sunset at 20:20:59, sunrise at 03:42:50.
    EXPECT_EQ(Sink("CN_3").Last()->GetInt(), 8 * 3600 + 20 * 60 + 59);
    // At noon the day's sunset is still to come, so the time since it is 0 and not negative.
    EXPECT_EQ(Sink("CN_4").Last()->GetInt(), 0);
    // 12:00:00 less 03:42:50 is 8:17:10, or 29830 seconds.
    EXPECT_EQ(Sink("CN_5").Last()->GetInt(), 8 * 3600 + 17 * 60 + 10);
    EXPECT_EQ(Sink("CN_0").Last()->GetBits().Word(), 0u);
    SetNow(pt::time_from_string("2024-01-02 01:30:00"));
    CounterAt(1).GenerateEvent();
    // One whole day and 90 minutes: 1440 + 90 = 1530, so the first minute of the year counts as 0.
    EXPECT_EQ(Sink("CN_1").Last()->GetInt(), 1530);
    // At night the time to sunset is 0.
    SetNow(pt::time_from_string("2024-06-21 23:00:00"));
    CounterAt(3).GenerateEvent();
    // 23:00 is past the sunset of 20:20:59, and the counter does not go on to the sunset of the
    // next day.
    EXPECT_EQ(Sink("CN_3").Last()->GetInt(), 0);
}

TEST_F(GeneratorFixture, CountingProfilesCountUpByOne) {
    // All four start from the setup's 0, so three rounds end at 3. Even "random" counts in steps
    // of one, and "Linear", which is not a known text, leaves the profile off but still counts.
    Make({{"CN", "random", "", ""}, {"CN", "linear", "", ""}, {"CN", "", "", ""}, {"CN", "Linear", "", ""}});
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 4; ++i) CounterAt(i).GenerateEvent();
    }
    for (const char* id : {"CN_0", "CN_1", "CN_2", "CN_3"}) EXPECT_EQ(Sink(id).Last()->GetInt(), 3) << id;
    EXPECT_EQ(CounterAt(0).GetProfile(), Gen::GP_RANDOM);
    EXPECT_EQ(CounterAt(3).GetProfile(), Gen::GP_OFF);
}

TEST_F(GeneratorFixture, CounterMinimumPeriods) {
    Gateway::System::Settings::Instance().Set("evgen.event-per-minute", boost::any(uint32_t(120)));
    Make({{"CN", "seconds-since-day-begin", "", ""}, {"CN", "linear", "", ""}});
    // 120 events per minute would mean half a second, but a counter with a time profile does not
    // go below one second. The linear counter takes the half second.
    EXPECT_EQ(CounterAt(0).GetPeriod(), pt::seconds(1));
    EXPECT_EQ(CounterAt(1).GetPeriod(), pt::milliseconds(500));
}

TEST_F(GeneratorFixture, CounterWithTimeProfileRunsAtWholeSeconds) {
    Make({{"CN", "seconds-since-day-begin-utc", "", ""}});
    // Comes after Make(), as SetUp() had put the test clock in place.
    lumox::test::SetTestClock({});  // the real clock: the task waits for the whole second
    generator->CoreConfigured();
    ASSERT_TRUE(WaitFor([&] { return Sink("CN_0").Count() >= 3; }));
    const auto events = Sink("CN_0").Events();
    // Starts at 1, because the first event is made at once and may fall anywhere in a second. The
    // later ones must lie in the first half of theirs, which leaves room for a slow machine.
    for (std::size_t i = 1; i < events.size(); ++i) {
        // Run at the whole second, the value follows the clock.
        EXPECT_LT(events[i]->GetTime().time_of_day().fractional_seconds(), 500000) << i;
        // Compared with the event's own time, so a delay between the run and this check does not
        // matter.
        EXPECT_EQ(events[i]->GetInt(), events[i]->GetTime().time_of_day().total_seconds()) << i;
    }
}

TEST_F(GeneratorFixture, AnalogStartsRandomAndClimbsByOne) {
    Make({{"AI", "", "", ""}});
    AnalogAt(0).GenerateEvent();
    const auto first = Sink("AI_0").Last();
    ASSERT_TRUE(first);
    // The first value is random, so only its range can be checked; the later ones are measured
    // against it.
    EXPECT_GT(first->GetDouble(), -1.0);
    EXPECT_LT(first->GetDouble(), 1.0);
    // Analog events carry this bit from the first run on, where the digital ones have a word of 0.
    EXPECT_EQ(first->GetBits().Word(), 0x20u);
    AnalogAt(0).GenerateEvent();
    AnalogAt(0).GenerateEvent();
    const auto events = Sink("AI_0").Events();
    ASSERT_EQ(events.size(), 3u);
    // Compared as float, with the few last places of tolerance this macro allows, since adding 1
    // to a random fraction may round.
    EXPECT_FLOAT_EQ(static_cast<float>(events[1]->GetDouble()), static_cast<float>(first->GetDouble()) + 1.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(events[2]->GetDouble()), static_cast<float>(first->GetDouble()) + 2.0f);
    EXPECT_EQ(events[2]->GetBits().Word(), 0x20u);
}

TEST_F(GeneratorFixture, AFailingChainIsReportedAndTheNextRunGoesOn) {
    Make({{"DI", "", "", ""}});
    LogCapture log;
    {
        // Call() reads the flag under this mutex. The block ends before the run, because Call()
        // takes the same lock and would otherwise wait for ever.
        std::lock_guard<std::mutex> lock(Sink("DI_0").mutex);
        Sink("DI_0").throwNext = true;
    }
    // The exception stops inside the run and becomes a log line with the object's id. The failed
    // event is lost and not tried again.
    DigitalAt(0).GenerateEvent();
    EXPECT_EQ(Sink("DI_0").Count(), 0u);
    EXPECT_EQ(log.Count("Filter chain of 'DI_0' failed: storage full"), 1u);
    DigitalAt(0).GenerateEvent();
    EXPECT_EQ(Sink("DI_0").Count(), 1u);
}
