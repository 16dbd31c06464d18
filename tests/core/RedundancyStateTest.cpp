// The redundancy state, the link's go-ahead message, the reconnect timer, the websocket logging
// policy and the partner check of the secondary.
#include "core/RedundancyPartner.h"
#include "core/RedundancyReconnectTimer.h"
#include "core/RedundancyState.h"
#include "core/RedundancyWsConfig.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

using Gateway::PriSec::State;
using namespace Gateway::Protocol::PriSec;

namespace {

// A settable clock for every libcpp::Timer of the test.
class ClockTest : public ::testing::Test {
protected:
    // The lambda reads now_ through this, so the clock belongs to one fixture object. Timers built
    // in a test body take their start time from it.
    void SetUp() override {
        // Splits milliseconds into whole seconds and microseconds: 1'000'002'500 gives 1'000'002 s
        // and 500'000 us.
        libcpp::SetTimerClock([this] { return timeval{now_.load() / 1000, (now_.load() % 1000) * 1000}; });
    }
    // An empty function replaces the lambda before the fixture dies. Otherwise a timer read in a
    // later test would call into a destroyed object.
    void TearDown() override { libcpp::SetTimerClock({}); }
    void Advance(long ms) { now_ += ms; }

    // In milliseconds. Atomic, so a clock read on another thread does not race with Advance.
    std::atomic<long> now_{1'000'000'000};
};

// One row of the table: the mode and interval handed to the constructor, then the role, mode and
// wait expected from them. An interval of 0 asks for a default wait.
struct RoleCase {
    const char* mode;
    uint32_t interval;
    uint8_t role;
    State::psmode mode0;
    uint32_t wait;
};

// WithParamInterface adds just the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one of ClockTest.
class StateRoles : public ClockTest, public ::testing::WithParamInterface<RoleCase> {};

// The clock stops 1 ms before the wait and then 1 ms after it: for "sec" with interval 0 that is
// 59999 ms, not expired, and 60001 ms, expired. The result at exactly 60000 ms is left open.
TEST_P(StateRoles, RoleModeAndInitialWaitComeFromTheSetup) {
    const RoleCase& c = GetParam();
    State state(c.mode, c.interval);
    EXPECT_EQ(state.GetRole(), c.role);
    EXPECT_EQ(state.IsPrimary(), c.role == 1);
    EXPECT_EQ(state.IsSecondary(), c.role == 2);
    EXPECT_EQ(state.GetPsMode(), c.mode0);
    EXPECT_EQ(state.GetPeriodMs(), c.wait);
    // The wait runs from construction.
    Advance(c.wait - 1);
    EXPECT_FALSE(state.IsExpired());
    Advance(2);
    EXPECT_TRUE(state.IsTimerExpired());
    // The clock stands still here, so the timer can only turn unexpired because the restart takes
    // the present time as its new start.
    state.RestartTimer();
    EXPECT_FALSE(state.IsExpired());
}

// The mode text is compared exactly: other case, a leading blank, a longer word or an empty text
// gives role 0, neither primary nor secondary. A non-zero interval is taken as it is whatever the
// role, as 700 for " pri" shows. With 0 the wait is 60000 ms for "sec" and 5000 ms for the others.
INSTANTIATE_TEST_SUITE_P(Setups, StateRoles,
                         ::testing::Values(RoleCase{"sec", 0, 2, State::Mode1, 60000},
                                           RoleCase{"pri", 0, 1, State::Off, 5000},
                                           RoleCase{"pri", 1500, 1, State::Off, 1500},
                                           RoleCase{"sec", 2500, 2, State::Mode1, 2500},
                                           RoleCase{"PRI", 0, 0, State::Off, 5000},
                                           RoleCase{"Pri", 0, 0, State::Off, 5000},
                                           RoleCase{"primary", 0, 0, State::Off, 5000},
                                           RoleCase{" pri", 700, 0, State::Off, 700},
                                           RoleCase{"", 0, 0, State::Off, 5000}));

// The hook asks the state for its mode while it runs, so the new mode must be stored before the
// hook is called. Swapping the two steps would put the old mode into seen.
TEST(RedundancyState, HookSeesTheNewModeOncePerCall) {
    State state("sec", 0);
    std::vector<int> calls;
    std::vector<int> seen;
    state.SetPsModeCallback([&](State::psmode mode) {
        calls.push_back(mode);
        seen.push_back(state.GetPsMode());
    });
    state.SetPsMode(State::Mode2);
    EXPECT_EQ(calls, (std::vector<int>{2}));
    EXPECT_EQ(seen, (std::vector<int>{2}));
    state.EnterMode1();
    state.EnterMode1();  // repeated modes are not suppressed
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 1}));
}

// Calling an empty std::function throws std::bad_function_call, so a missing hook has to be tested
// for before the call.
TEST(RedundancyState, WithoutHookOnlyTheModeIsStored) {
    State state("pri", 0);
    state.EnterMode1();
    EXPECT_EQ(state.GetPsMode(), State::Mode1);
    state.EnterMode2();
    EXPECT_EQ(state.GetPsMode(), State::Mode2);
}

// The same throwing hook is met on two ways: EnterMode2 catches the exception and logs it with the
// mode's number, while SetMode passes it on to its caller.
TEST(RedundancyState, AThrowingHookIsLoggedByTheConnectionCallbacks) {
    lumox::test::LogCapture log("PRISEC");
    State state("sec", 0);
    state.SetModeHandler([](State::psmode) { throw std::runtime_error("no channels"); });
    EXPECT_NO_THROW(state.EnterMode2());
    // The mode is not rolled back when the hook fails.
    EXPECT_EQ(state.GetPsMode(), State::Mode2);
    EXPECT_EQ(log.Count("ERROR mode 2 failed: no channels"), 1u);
    EXPECT_THROW(state.SetMode(State::Mode1), std::runtime_error);
}

TEST(RedundancyState, DispatchCallsSlotsInConnectionOrder) {
    State state("pri", 0);
    // A dispatch without a connected slot is legal and does nothing.
    state.Dispatch("nobody listens");
    std::vector<std::string> got;
    auto first = state.Connect([&](const std::string& m) { got.push_back("1:" + m); });
    state.Connect([&](const std::string& m) { got.push_back("2:" + m); });
    state.Dispatch("x");
    EXPECT_EQ(got, (std::vector<std::string>{"1:x", "2:x"}));
    // The handle returned by Connect removes just its own slot. The next dispatch adds one entry,
    // "2:y", which makes three.
    first.disconnect();
    state.Dispatch("y");
    EXPECT_EQ(got.back(), "2:y");
    EXPECT_EQ(got.size(), 3u);
}

// The throwing slot is connected first, so its exception ends the dispatch before the second slot
// runs. A slot that must not silence those behind it has to catch its own exceptions.
TEST(RedundancyState, ASlotsExceptionReachesTheDispatcher) {
    State state("pri", 0);
    int later = 0;
    state.Connect([](const std::string&) { throw std::runtime_error("bad"); });
    state.Connect([&](const std::string&) { ++later; });
    EXPECT_THROW(state.Dispatch("m"), std::runtime_error);
    EXPECT_EQ(later, 0);
}

// Compares the text byte for byte, with the one blank behind the colon. A JSON writer with other
// spacing would produce an equal object but fail here.
TEST(RedundancyMessages, GoAheadIsExactly25Characters) {
    const std::string go = Gateway::PriSec::MakeSecActionGoMessage();
    EXPECT_EQ(go, R"({"TYPE": "SEC_ACTION_GO"})");
    EXPECT_EQ(go.size(), 25u);
}

using ReconnectTimerTest = ClockTest;

// Poll(false) is asked at 1000 ms, before the first wait of 2000, and at 2500 ms, after it. The
// reconnect starts the 15000 ms retry wait from that moment, so 14999 ms later there is nothing to
// do and 2 ms after that the next attempt is due.
TEST_F(ReconnectTimerTest, FirstWaitThenRetryWhileTheLinkIsClosed) {
    ReconnectTimer timer(2000, 15000, 5000);
    Advance(1000);
    EXPECT_EQ(timer.Poll(false), ReconnectTimer::Nothing);
    Advance(1500);
    EXPECT_EQ(timer.Poll(false), ReconnectTimer::Reconnect);
    Advance(14999);
    EXPECT_EQ(timer.Poll(false), ReconnectTimer::Nothing);
    Advance(2);
    EXPECT_EQ(timer.Poll(false), ReconnectTimer::Reconnect);
}

// The third argument, 5000, is the base of the back-off. The first BackOff already doubles it to
// 10000, and after 80000 comes 5000 again instead of 160000.
TEST_F(ReconnectTimerTest, BackOffDoublesUpToTheCeilingThenStartsAgain) {
    ReconnectTimer timer(2000, 15000, 5000);
    Advance(2001);
    std::vector<uint32_t> periods;
    // Seven rounds cover the climb to the ceiling, the fall back to the base and two more
    // doublings.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(timer.Poll(true), ReconnectTimer::BackOff);
        periods.push_back(timer.GetPeriodMs());
        // The period has just been started again, so a second poll at the same time must not
        // double it once more.
        EXPECT_EQ(timer.Poll(true), ReconnectTimer::Nothing);
        Advance(timer.GetPeriodMs() + 1);
    }
    EXPECT_EQ(periods, (std::vector<uint32_t>{10000, 20000, 40000, 80000, 5000, 10000, 20000}));
}

// The logging policy's levels, per channel, against a capturing appender.
using AccessLog = websocketpp::log::Log4cxx<websocketpp::concurrency::basic, websocketpp::log::alevel>;
using ErrorLog = websocketpp::log::Log4cxx<websocketpp::concurrency::basic, websocketpp::log::elevel>;

TEST(RedundancyWsLog, AccessChannelsMapToLevels) {
    using a = websocketpp::log::alevel;
    struct Case {
        websocketpp::log::level channel;
        const char* line;
    };
    // Pairs a channel with the full captured line: the level, the channel's name, a semicolon and
    // the text. An exact match catches a change in any of the three.
    const Case cases[] = {
        {a::connect, "INFO connect; m"},           {a::disconnect, "INFO disconnect; m"},
        {a::control, "DEBUG control; m"},          {a::frame_header, "DEBUG frame_header; m"},
        {a::frame_payload, "TRACE frame_payload; m"}, {a::message_header, "WARN message_header; m"},
        {a::message_payload, "WARN message_payload; m"}, {a::endpoint, "WARN endpoint; m"},
        {a::debug_handshake, "DEBUG debug_handshake; m"}, {a::debug_close, "DEBUG debug_close; m"},
        {a::devel, "TRACE devel; m"},              {a::app, "WARN application; m"},
        {a::http, "INFO http; m"},                 {a::fail, "INFO fail; m"},
    };
    lumox::test::LogCapture log("PRISEC.WS");
    // Built with alevel::none, yet the tests below expect the channels to be enabled: the log4cxx
    // level decides, not the channel mask of websocketpp.
    AccessLog logger(websocketpp::log::alevel::none, websocketpp::log::channel_type_hint::access);
    logger.clear_channels(websocketpp::log::alevel::all);  // changes nothing
    for (const Case& c : cases) {
        // Empties the capture so that the comparison below sees just this channel's line, and
        // would also notice a second one.
        log.Clear();
        EXPECT_TRUE(logger.static_test(c.channel));
        EXPECT_TRUE(logger.dynamic_test(c.channel));
        logger.write(c.channel, std::string("m"));
        ASSERT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
    log.Clear();
    // A channel without a name in the policy is still written, as a warning named "unknown", so
    // its text is not lost.
    logger.write(0x4000, "m");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"WARN unknown; m"});
}

// websocketpp formats a channel's text only when its level is enabled: at INFO neither frame
// headers nor frame dumps nor its development texts are built, connects still are.
TEST(RedundancyWsLog, ChannelTestsFollowTheLoggersLevel) {
    using a = websocketpp::log::alevel;
    // The capture holds the logger at INFO, which shuts out the DEBUG and TRACE channels in the
    // loop below. connect and fail map to INFO and stay open.
    lumox::test::LogCapture log("PRISEC.WS", log4cxx::Level::getInfo());
    AccessLog logger(websocketpp::log::alevel::none, websocketpp::log::channel_type_hint::access);
    for (websocketpp::log::level channel : {a::frame_header, a::frame_payload, a::devel, a::control}) {
        EXPECT_FALSE(logger.static_test(channel)) << channel;
        EXPECT_FALSE(logger.dynamic_test(channel)) << channel;
    }
    EXPECT_TRUE(logger.static_test(a::connect));
    EXPECT_TRUE(logger.dynamic_test(a::fail));
    // The logger object is the same as before, so its answers must come from the present level and
    // not from one remembered at construction.
    log.Logger()->setLevel(log4cxx::Level::getTrace());
    EXPECT_TRUE(logger.static_test(a::frame_payload));
    EXPECT_TRUE(logger.dynamic_test(a::devel));
    ErrorLog errors(websocketpp::log::elevel::all, websocketpp::log::channel_type_hint::error);
    // rerror is written as a warning, so a logger set to FATAL shuts it out too.
    log.Logger()->setLevel(log4cxx::Level::getFatal());
    EXPECT_FALSE(errors.static_test(websocketpp::log::elevel::rerror));
}

// Of the error channels a connection's error is a warning, the library's "fatal" of a connection
// (a write on a socket the partner closed) too; its information and development texts below.
TEST(RedundancyWsLog, ErrorChannelsMapToLevelsAndTheLoggerCanMove) {
    using e = websocketpp::log::elevel;
    struct Case {
        websocketpp::log::level channel;
        const char* line;
    };
    const Case cases[] = {
        {e::devel, "DEBUG devel; m"},     {e::library, "DEBUG library; m"}, {e::info, "INFO info; m"},
        {e::warn, "WARN warning; m"},     {e::rerror, "WARN error; m"},     {e::fatal, "WARN fatal; m"},
    };
    lumox::test::LogCapture log("PRISEC.WS");
    ErrorLog logger(e::all, websocketpp::log::channel_type_hint::error);
    for (const Case& c : cases) {
        log.Clear();
        logger.write(c.channel, std::string("m"));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    }
    // The last pass of the loop left one record, and it came from "PRISEC.WS", the logger used as
    // long as SetLogger has not been called.
    ASSERT_EQ(log.Of("PRISEC.WS").size(), 1u);

    log.Clear();
    // By its dotted name this logger is a child of "PRISEC.WS". log4cxx hands a child's events to
    // its ancestors' appenders too, so the capture still sees the record, now under the child's
    // name.
    logger.SetLogger(log4cxx::Logger::getLogger("PRISEC.WS.SEC"));
    logger.write(e::warn, "moved");
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].logger, "PRISEC.WS.SEC");
    EXPECT_EQ(log.Records()[0].message, "warning; moved");
}

// A flood (a refused handshake after another): each kind of line once, then counted a minute;
// frame texts at DEBUG and below are written as they come.
TEST(RedundancyWsLog, RepeatedLinesAreWrittenOnceThenCounted) {
    lumox::test::LogCapture log("PRISEC.WS");
    ErrorLog errors(websocketpp::log::elevel::all, websocketpp::log::channel_type_hint::error);
    AccessLog access(websocketpp::log::alevel::none, websocketpp::log::channel_type_hint::access);
    // The handshake text stays the same, but the rejected connection carries a new port each time,
    // 40000 to 40499. Both must come out once, so lines that differ just in the port count as one
    // kind.
    for (int i = 0; i < 500; ++i) {
        errors.write(websocketpp::log::elevel::rerror, "Handshake ended with HTTP error: 403");
        access.write(websocketpp::log::alevel::fail,
                     "WebSocket Connection 127.0.0.1:" + std::to_string(40000 + i) + " v13 \"\" / 403 Connection rejected");
        access.write(websocketpp::log::alevel::frame_header, "frame " + std::to_string(i));
    }
    EXPECT_EQ(log.Count("Handshake ended with HTTP error: 403"), 1u);
    EXPECT_EQ(log.Count("Connection rejected"), 1u);
    EXPECT_EQ(log.Count("DEBUG frame_header; frame "), 500u);
    // Looks for the level name in capitals: errors of a connection are written as WARN, and the
    // lower-case "error" in their text does not match.
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

// Calls write without asking dynamic_test first, so write has to apply the level itself: the
// payload dump is TRACE and is dropped at INFO.
TEST(RedundancyWsLog, AQuietLoggerWritesNothing) {
    lumox::test::LogCapture log("PRISEC.WS", log4cxx::Level::getInfo());
    AccessLog logger;
    logger.write(websocketpp::log::alevel::frame_payload, "payload dump");
    logger.write(websocketpp::log::alevel::connect, "peer");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO connect; peer"});
}

// The partner check.
class PartnerTest : public ::testing::Test {
protected:
    // Writes a key file with the given permission bits and returns its path. The stream is a
    // temporary that is closed at the end of its statement, so the content is on file before the
    // mode changes; even 0400, which forbids writing, works.
    std::filesystem::path WriteKey(const std::string& content, mode_t mode) {
        const auto path = dir_ / ("key" + std::to_string(files_++));
        std::ofstream(path) << content;
        ::chmod(path.c_str(), mode);
        return path;
    }
    lumox::test::TempDir dir_;
    // Numbers the files so that several keys of one test do not overwrite each other.
    int files_ = 0;
};

// Also fixes that a host name is refused instead of resolved, and that without a key file an empty
// proof is enough when the address fits.
TEST_F(PartnerTest, AddressesCompareInTheirIpv4Form) {
    EXPECT_EQ(CanonicalAddress("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(CanonicalAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(CanonicalAddress("::1"), "::1");
    EXPECT_THROW(CanonicalAddress("partner.example"), std::invalid_argument);

    // The configured address is itself in the mapped form. It is converted once at construction,
    // after which both spellings of a peer's address match it.
    PartnerCheck check(PartnerPolicy{"::ffff:10.0.0.7", {}});
    EXPECT_EQ(check.GetAddress(), "10.0.0.7");
    EXPECT_EQ(check.Check("::ffff:10.0.0.7", "", 100), PartnerCheck::Verdict::Accepted);
    EXPECT_EQ(check.Check("10.0.0.7", "", 100), PartnerCheck::Verdict::Accepted);
    EXPECT_EQ(check.Check("10.0.0.8", "", 100), PartnerCheck::Verdict::WrongAddress);
    // An empty peer address gives a verdict, not the exception an unreadable configured address
    // causes.
    EXPECT_EQ(check.Check("", "", 100), PartnerCheck::Verdict::WrongAddress);
}

// An empty address does not mean "any partner": the constructor throws, so no check object comes
// to exist.
TEST_F(PartnerTest, NoPartnerAddressNoServer) {
    EXPECT_THROW(PartnerCheck(PartnerPolicy{}), std::invalid_argument);
    EXPECT_THROW(PartnerCheck(PartnerPolicy{"not an address", {}}), std::invalid_argument);
}

// One trailing newline, as editors leave it, is not part of the key. A file with nothing but that
// newline therefore counts as empty. 0640 and 0604 fail because the group or others may read the
// file.
TEST_F(PartnerTest, KeyFilesMustBePrivateAndNotEmpty) {
    EXPECT_EQ(LoadSharedKey(WriteKey("s3cret\n", 0600)), "s3cret");
    EXPECT_EQ(LoadSharedKey(WriteKey("s3cret", 0400)), "s3cret");
    for (const auto& path : {WriteKey("s3cret\n", 0640), WriteKey("s3cret\n", 0604), WriteKey("\n", 0600),
                             dir_ / "absent"}) {
        try {
            LoadSharedKey(path);
            // ADD_FAILURE lets the loop go on with the remaining paths, where FAIL would leave the
            // test.
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            // The message names the file, never its content.
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
        }
    }
}

// The nonce is the same in the proofs refused for key, time or address, and the later proof with
// it is still accepted. A refused proof therefore must not use up its nonce.
TEST_F(PartnerTest, ProofsAreCheckedForKeyTimeAndReplay) {
    PartnerCheck check(PartnerPolicy{"127.0.0.1", WriteKey("the key", 0600)});
    ASSERT_TRUE(check.HasKey());
    const std::string nonce(32, 'a');
    const int64_t now = 1'800'000'000;
    using V = PartnerCheck::Verdict;
    EXPECT_EQ(check.Check("127.0.0.1", "", now), V::NoProof);
    EXPECT_EQ(check.Check("127.0.0.1", MakePartnerProof("other key", now, nonce), now), V::BadProof);
    EXPECT_EQ(check.Check("127.0.0.1", "garbage", now), V::BadProof);
    EXPECT_EQ(check.Check("127.0.0.1", MakePartnerProof("the key", now - 61, nonce), now), V::StaleTime);
    EXPECT_EQ(check.Check("127.0.0.1", MakePartnerProof("the key", now + 61, nonce), now), V::StaleTime);
    EXPECT_EQ(check.Check("127.0.0.2", MakePartnerProof("the key", now, nonce), now), V::WrongAddress);
    // 60 seconds is the last age accepted, 61 is stale in both directions.
    const std::string proof = MakePartnerProof("the key", now - 60, nonce);
    EXPECT_EQ(check.Check("127.0.0.1", proof, now), V::Accepted);
    EXPECT_EQ(check.Check("127.0.0.1", proof, now), V::ReplayedNonce);
    std::string tampered = proof;
    // Picks a digit that surely differs from the last character: '0' becomes '1', anything else
    // becomes '0'. The changed proof must be refused as bad, not as a replay.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(check.Check("127.0.0.1", tampered, now), V::BadProof);
    // Fresh proofs carry the current time and differ in their nonce.
    const std::string a = MakePartnerProof("the key"), b = MakePartnerProof("the key");
    EXPECT_NE(a, b);
    // A proof made from the key alone carries the real time, so the check needs std::time here
    // instead of the fixed now. The 60 second window covers a second passing in between.
    EXPECT_EQ(check.Check("127.0.0.1", a, std::time(nullptr)), V::Accepted);
    EXPECT_EQ(check.Check("127.0.0.1", b, std::time(nullptr)), V::Accepted);
}

// The capture starts before the check loads the key, so the single expected line also shows that
// loading logs nothing under "PRISEC".
TEST_F(PartnerTest, BasicInfoNamesTheKeyFileOnly) {
    lumox::test::LogCapture log("PRISEC");
    PartnerPolicy policy{"127.0.0.1", WriteKey("top-secret-key", 0600)};
    PartnerCheck check(policy);
    policy.LogBasicInfo(log4cxx::Logger::getLogger("PRISEC"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find(policy.keyPath.string()), std::string::npos);
    EXPECT_EQ(log.Lines()[0].find("top-secret-key"), std::string::npos);
}

}  // namespace
