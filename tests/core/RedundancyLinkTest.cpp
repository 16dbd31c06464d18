// The redundancy link's client and server against each other on loopback.
#include "RedundancyLinkFixture.h"

#include "core/RedundancyClientDetail.h"
#include "support/LogCapture.h"
#include "support/FreePort.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

using namespace redundancytest;
using Gateway::Protocol::PriSec::RtuWsClientLogic;

namespace {

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The client's status once it settles on the expected one.
bool ClientStatusIs(RtuWsClientLogic& client, const std::string& status) {
    return WaitFor([&] {
        auto data = client.GetEndpoint().GetConnectionData();
        return data && data->GetStatus() == status;
    });
}

TEST(RedundancyLink, OpeningEntersModeOneAndTextsTravelBothWays) {
    Secondary secondary;
    Inbox atPrimary;
    std::atomic<int> opened{0};
    RtuWsClientLogic client([&] { ++opened; }, secondary.Uri().c_str(), 1000);
    client.ConnectOnMessage([&](const std::string& text) { atPrimary.Add(text); });
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 1; }));
    EXPECT_EQ(secondary.modes.Texts(), std::vector<std::string>{"1"});
    EXPECT_TRUE(secondary.server->IsConnected());
    ASSERT_TRUE(ClientStatusIs(client, "Open"));
    // The open handler runs on the client's thread, after the status is set.
    ASSERT_TRUE(WaitFor([&] { return opened.load() == 1; }));
    EXPECT_TRUE(client.IsOpen());

    client.Send(R"({"TYPE": "BUFF_EVT", "bid": "B1"})");
    ASSERT_TRUE(WaitFor([&] { return secondary.received.Has(R"({"TYPE": "BUFF_EVT", "bid": "B1"})"); }));
    secondary.server->Send(Gateway::PriSec::MakeSecActionGoMessage());
    ASSERT_TRUE(WaitFor([&] { return atPrimary.Has(R"({"TYPE": "SEC_ACTION_GO"})"); }));
    // The server sends nothing back of its own accord: the primary gets only the go-ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(atPrimary.Texts(), std::vector<std::string>{R"({"TYPE": "SEC_ACTION_GO"})"});
    // The status print of an open connection.
    const std::string report = client.ConnectionReport();
    EXPECT_NE(report.find("< URI: " + secondary.Uri() + "\n< Status: Open\n"), std::string::npos) << report;
    EXPECT_NE(report.find("< Remote Server: WebSocket++/0.8.2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("< Messages Processed: (0) \n"), std::string::npos) << report;
}

TEST(RedundancyLink, ClientDestructionClosesForGoodAndTheSecondaryTakesOver) {
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary;
    {
        RtuWsClientLogic client({}, secondary.Uri().c_str(), 100);
        ASSERT_TRUE(WaitFor([&] { return secondary.server->PeerCount() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 2; }));
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "2"}));
    EXPECT_GE(log.Count("remote:[1001]"), 1u);
    EXPECT_EQ(log.Count("INFO The partner's link closed"), 1u);
    // No redial follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(secondary.server->PeerCount(), 0u);
    EXPECT_EQ(secondary.modes.Size(), 2u);
}

TEST(RedundancyLink, ClientRedialsTheDelayAfterTheServerCameBack) {
    auto secondary = std::make_unique<Secondary>();
    const unsigned short port = secondary->server->GetPort();
    RtuWsClientLogic client({}, secondary->Uri().c_str(), 1000);
    ASSERT_TRUE(WaitFor([&] { return secondary->server->PeerCount() == 1; }));
    // The server goes and comes back at once on the same port.
    const auto restarted = std::chrono::steady_clock::now();
    secondary.reset();
    secondary = std::make_unique<Secondary>(Gateway::Protocol::PriSec::PartnerPolicy{"127.0.0.1", {}}, port);
    ASSERT_TRUE(WaitFor([&] { return secondary->server->PeerCount() == 1; }));
    const auto waited = std::chrono::steady_clock::now() - restarted;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_EQ(secondary->modes.Texts(), std::vector<std::string>{"1"});
}

// The wait before each attempt: the first after a link that opened, then twice as long after
// each attempt that did not open, up to the longest (or the first, when that is longer).
TEST(RedundancyLink, TheRedialBacksOffWhileThePartnerDoesNotAnswer) {
    using Gateway::Protocol::PriSec::detail::kLongestRedialMs;
    using Gateway::Protocol::PriSec::detail::RedialBackOffMs;
    struct Case {
        unsigned first;
        unsigned longest;
        std::vector<bool> opened;     // of each attempt
        std::vector<unsigned> waits;  // before the next one
    };
    const Case cases[] = {
        {500, 4000, {false, false, false, false, false, false}, {500, 1000, 2000, 4000, 4000, 4000}},
        {500, 4000, {false, false, false, true, false, false}, {500, 1000, 2000, 500, 1000, 2000}},
        {100, 4000, {false, false, false, false, false, false, false, false}, {100, 200, 400, 800, 1600, 3200, 4000, 4000}},
        {3000, 4000, {false, false, true, false}, {3000, 4000, 3000, 4000}},
        {6000, 4000, {false, false, false}, {6000, 6000, 6000}},
        {0, 4000, {false, false, true}, {0, 0, 0}},
        {500, 1500, {false, false, false, false}, {500, 1000, 1500, 1500}},
        {500, 60000, {false, false, false, false, false, false, false, false, false},
         {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        {10, 10, {false, false, false}, {10, 10, 10}},
    };
    static_assert(kLongestRedialMs == 4000);
    for (const Case& c : cases) {
        unsigned wait = 0;
        std::vector<unsigned> waits;
        for (const bool opened : c.opened) waits.push_back(wait = RedialBackOffMs(wait, c.first, opened, c.longest));
        EXPECT_EQ(waits, c.waits) << c.first << " up to " << c.longest;
    }
    EXPECT_EQ(RedialBackOffMs(2000, 500, false), 4000u) << "the default";
    EXPECT_EQ(Gateway::Protocol::PriSec::detail::LongestRedialMs(), kLongestRedialMs) << "without the setting";

    // A listener that takes each connection and closes it at once: no attempt opens, and each
    // waits at least twice as long as the one before.
    const uint16_t port = lumox::test::FreePortNumber();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::vector<std::chrono::steady_clock::time_point> attempts;
    {
        RtuWsClientLogic client({}, ("ws://127.0.0.1:" + std::to_string(port)).c_str(), 100);
        while (attempts.size() < 6) {
            const int fd = lumox::test::AcceptWithin(listener, std::chrono::seconds(20));
            ASSERT_GE(fd, 0) << attempts.size() << " attempts";
            attempts.push_back(std::chrono::steady_clock::now());
            ::close(fd);
        }
    }
    ::close(listener);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]);
        EXPECT_GE(gap.count(), 90 << (i - 1)) << "attempt " << i;
    }
}

TEST(RedundancyLink, StartPingTwiceRunsOnePingThreadUntilThePeerGoes) {
    Secondary secondary;
    auto client = std::make_unique<RtuWsClientLogic>(std::function<void()>{}, secondary.Uri().c_str(), 1000);
    ASSERT_TRUE(WaitFor([&] { return secondary.server->PeerCount() == 1; }));
    // The client's own ping thread runs from its opening on.
    ASSERT_TRUE(ClientStatusIs(*client, "Open"));
    const std::size_t before = ThreadCount();
    secondary.server->StartPing();
    secondary.server->StartPing();
    EXPECT_TRUE(secondary.server->IsPinging());
    EXPECT_EQ(ThreadCount(), before + 1);
    // The pings are answered: the link stays up over a few of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(secondary.server->PeerCount(), 1u);
    EXPECT_EQ(secondary.modes.Texts(), std::vector<std::string>{"1"});
    // Pinging ends with the partner's connection, and starts again on request.
    client.reset();
    ASSERT_TRUE(WaitFor([&] { return !secondary.server->IsPinging(); }));
    secondary.server->StartPing();
    EXPECT_TRUE(secondary.server->IsPinging());
}

// A hand-over of many events reaches the primary in one burst of small texts before the pings:
// the primary reads them fast enough to answer the first ping in time, and the link stays up.
TEST(RedundancyLink, ABurstOfTextsLeavesThePingsAnswered) {
    lumox::test::LogCapture log("PRISEC.WS", log4cxx::Level::getInfo());
    Secondary secondary;
    std::atomic<std::size_t> texts{0};
    std::atomic<bool> go{false};
    RtuWsClientLogic client(std::function<void()>{}, secondary.Uri().c_str(), 1000);
    client.ConnectOnMessage([&](const std::string& text) {
        if (text.find("SEC_ACTION_GO") != std::string::npos) go = true;
        else ++texts;
    });
    ASSERT_TRUE(ClientStatusIs(client, "Open"));
    const std::string event =
        R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"B104_1","eid":41,"f":0,"is_time":true,"k":"AI","t":1765900000000,"v":231.5})";
    constexpr std::size_t kTexts = 100000;
    for (std::size_t i = 0; i < kTexts; ++i) secondary.server->Send(event);
    secondary.server->Send(Gateway::PriSec::MakeSecActionGoMessage());
    secondary.server->StartPing();
    ASSERT_TRUE(WaitFor([&] { return go.load(); }, 120000));
    EXPECT_EQ(texts.load(), kTexts);
    // A few pings later the partner is still connected and the secondary still stands by.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(secondary.server->PeerCount(), 1u);
    EXPECT_EQ(secondary.modes.Texts(), std::vector<std::string>{"1"});
}

TEST(RedundancyLink, ClientWithoutServerRedialsAndEndsWhenDestroyed) {
    lumox::test::LogCapture log("PRISEC.WS.PRI");
    Secondary gone;
    const std::string uri = gone.Uri();
    gone.server.reset();
    auto client = std::make_unique<RtuWsClientLogic>(std::function<void()>{}, uri.c_str(), 200);
    // Each attempt fails and is followed by a new one: each at DEBUG, the first at INFO.
    ASSERT_TRUE(WaitFor([&] { return log.Count("DEBUG < connection to " + uri + " ended") >= 3; }));
    EXPECT_EQ(log.Count("INFO < connection to " + uri + " ended"), 1u);
    auto data = client->GetEndpoint().GetConnectionData();
    ASSERT_TRUE(data);
    // A message while the link is down is lost and logged, cropped when long; the next ones are
    // counted.
    client->Send(std::string(300, 'x'));
    for (int i = 0; i < 100; ++i) client->Send("{\"TYPE\":\"BUFF_EVT\"}");
    EXPECT_EQ(log.Count("WARN < Error sending message (cropped 256 bytes): " + std::string(256, 'x')), 1u);
    EXPECT_EQ(log.Count("Error sending message"), 1u);
    EXPECT_EQ(log.Count(std::string(257, 'x')), 0u);
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(RedundancyLink, BadUrisLeaveTheClientIdle) {
    lumox::test::LogCapture log("PRISEC.WS.PRI");
    RtuWsClientLogic secure({}, "wss://127.0.0.1:1", 1000);
    RtuWsClientLogic bad({}, "not a uri", 1000);
    EXPECT_EQ(log.Count("ERROR < Connect initialization error: "), 2u);
    EXPECT_EQ(secure.ConnectionReport(), "");
    log.Clear();
    secure.Send("nothing to send on");
    EXPECT_TRUE(log.Lines().empty());
}

TEST(RedundancyLink, ThrowingSlotsAndCallbacksLeaveTheLinkRunning) {
    Secondary secondary;
    secondary.state.Connect([](const std::string&) { throw std::runtime_error("slot"); });
    secondary.server->ConnectOnMessage([](std::string) { throw std::runtime_error("second slot"); });
    Inbox atPrimary;
    RtuWsClientLogic client([] { throw std::runtime_error("open"); }, secondary.Uri().c_str(), 1000);
    client.ConnectOnMessage([](const std::string&) { throw std::logic_error("first"); });
    client.ConnectOnMessage([&](const std::string& text) { atPrimary.Add(text); });
    ASSERT_TRUE(WaitFor([&] { return secondary.server->PeerCount() == 1 && client.IsOpen(); }));
    for (int i = 0; i < 3; ++i) {
        client.Send("up " + std::to_string(i));
        secondary.server->Send("down " + std::to_string(i));
    }
    ASSERT_TRUE(WaitFor([&] { return secondary.received.Size() == 3 && atPrimary.Size() == 3; }));
    EXPECT_EQ(secondary.modes.Texts(), std::vector<std::string>{"1"});
}

TEST(RedundancyLink, SendWithoutPartnerDoesNothing) {
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary;
    log.Clear();
    secondary.server->Send("nobody");
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(secondary.server->IsConnected());
}

TEST(RedundancyLink, WithoutPartnerAddressNoServer) {
    EXPECT_THROW(Secondary(Gateway::Protocol::PriSec::PartnerPolicy{}), std::invalid_argument);
}

// The link listens at the address the setup names, and only there; without one at every
// address; an address that is none refuses the server.
TEST(RedundancyLink, TheServerListensAtItsAddressOnly) {
    struct Case {
        const char* address;
        bool atOne;
        bool atTwo;
    };
    for (const Case& c : {Case{"127.0.0.1", true, false}, Case{"", true, true}}) {
        SCOPED_TRACE(c.address);
        Secondary secondary({"127.0.0.1", {}}, 0, c.address);
        const uint16_t port = secondary.server->GetPort();
        EXPECT_EQ(lumox::test::Reaches("127.0.0.1", port), c.atOne);
        EXPECT_EQ(lumox::test::Reaches("127.0.0.2", port), c.atTwo);
        RtuWsClientLogic client({}, secondary.Uri().c_str(), 50);
        EXPECT_TRUE(WaitFor([&] { return secondary.server->PeerCount() == 1 && client.IsOpen(); }));
    }
    for (const char* bad : {"localhost", "127.0.0", "::g", "10.0.0.1; rm -rf /"})
        EXPECT_THROW(Secondary({"127.0.0.1", {}}, 0, bad), std::invalid_argument) << bad;
}

TEST(RedundancyLink, ConnectCloseAndDestroyLoopsEndCleanly) {
    for (int i = 0; i < 5; ++i) {
        Secondary secondary;
        RtuWsClientLogic client({}, secondary.Uri().c_str(), 50);
        ASSERT_TRUE(WaitFor([&] { return secondary.server->PeerCount() == 1 && client.IsOpen(); })) << i;
        secondary.server->StartPing();
        client.GetEndpoint().Close(websocketpp::close::status::normal, "again");
        ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() >= 3; })) << i;  // 1, 2, then 1 again
        client.Send("after " + std::to_string(i));
    }
}

}  // namespace
