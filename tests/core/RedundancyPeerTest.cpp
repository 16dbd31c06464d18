// The redundancy link against independent peers: python3-websockets as the primary's client and
// as the secondary's server, and tshark reading the link's frames.
#include "RedundancyLinkFixture.h"
#include "RedundancyPeer.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"
#include "runtime/RepeatedLog.h"

#include "runtime/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <iostream>
#include <thread>

using namespace redundancytest;
using Gateway::Protocol::PriSec::PartnerPolicy;
using lumox::test::ChildProcess;
using lumox::test::RedundancyPeerProcess;

namespace {

// The first line of the peer that begins with the text, within the time; empty when none came.
std::string LineStarting(ChildProcess& peer, const std::string& start, int ms = 30000) {
    std::string found;
    WaitFor(
        [&] {
            for (const auto& line : peer.Lines())
                if (line.rfind(start, 0) == 0) {
                    found = line;
                    return true;
                }
            return false;
        },
        ms);
    return found;
}

class RedundancyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = dir_ / "partner.key";
        std::ofstream(key_) << "shared secret of the pair\n";
        ::chmod(key_.c_str(), 0600);
    }
    lumox::test::TempDir dir_;
    std::filesystem::path key_;
};

TEST_F(RedundancyPeer, AClientLeavingPingsUnansweredIsClosed) {
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary(PartnerPolicy{"127.0.0.1", key_});
    auto peer = RedundancyPeerProcess({"client", secondary.Uri(), "--key", key_.string(), "--no-pong", "--hold", "60"});
    ASSERT_EQ(LineStarting(*peer, "OPEN"), "OPEN");
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 1; }));
    secondary.server->StartPing();
    EXPECT_EQ(LineStarting(*peer, "CLOSED"), "CLOSED 1000 Pong timeout");
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 2; }));
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "2"}));
    // A silent partner is what the pair is made for: a warning, once.
    EXPECT_EQ(log.Count("WARN > Pong timeout! Client did not respond in time."), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
    // The key itself is in no log line.
    EXPECT_EQ(log.Count("shared secret"), 0u);
}

// A partner cut off right after a ping (its unit killed): the link ends once, with a warning;
// the ping left unanswered closes nothing more and writes no line, nor does anything else.
TEST_F(RedundancyPeer, APartnerDroppedAtAPingEndsTheLinkOnceAndQuietly) {
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary(PartnerPolicy{"127.0.0.1", key_});
    auto peer =
        RedundancyPeerProcess({"client", secondary.Uri(), "--key", key_.string(), "--drop-at-ping", "--hold", "60"});
    ASSERT_EQ(LineStarting(*peer, "OPEN"), "OPEN");
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 1; }));
    secondary.server->StartPing();
    ASSERT_EQ(LineStarting(*peer, "DROPPED"), "DROPPED");
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 2; }));
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "2"}));
    // Longer than a partner may stay silent: a ping thread left running would close now.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(log.Count("INFO The partner's link closed"), 1u);
    EXPECT_EQ(log.Count("Pong timeout"), 0u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("Close failed"), 0u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
}

struct Refusal {
    const char* name;
    std::vector<std::string> options;  // beside the URI
    const char* logged;
};

TEST_F(RedundancyPeer, OnlyThePartnerWithTheKeyIsServed) {
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary(PartnerPolicy{"127.0.0.1", key_});
    const auto wrong = dir_ / "wrong.key";
    std::ofstream(wrong) << "another secret\n";
    const std::vector<Refusal> refusals = {
        {"other address", {"--key", key_.string(), "--local", "127.0.0.2"}, "> refused 127.0.0.2: not the partner's address"},
        {"no key", {}, "> refused 127.0.0.1: no partner proof"},
        {"wrong key", {"--key", wrong.string()}, "> refused 127.0.0.1: wrong partner proof"},
        {"stale time", {"--key", key_.string(), "--skew", "-120"}, "> refused 127.0.0.1: partner proof out of time"},
        {"time ahead", {"--key", key_.string(), "--skew", "120"}, "> refused 127.0.0.1: partner proof out of time"},
    };
    for (const Refusal& r : refusals) {
        log.Clear();
        std::vector<std::string> arguments = {"client", secondary.Uri()};
        arguments.insert(arguments.end(), r.options.begin(), r.options.end());
        auto peer = RedundancyPeerProcess(arguments);
        EXPECT_EQ(LineStarting(*peer, "REFUSED"), "REFUSED 403") << r.name;
        EXPECT_EQ(log.Count(std::string("WARN ") + r.logged), 1u) << r.name;
    }
    EXPECT_EQ(secondary.modes.Size(), 0u);
    EXPECT_FALSE(secondary.server->IsConnected());

    // The partner is served; its proof cannot open a second connection.
    auto partner =
        RedundancyPeerProcess({"client", secondary.Uri(), "--key", key_.string(), "--send", "hello", "--hold", "60"});
    const std::string proof = LineStarting(*partner, "PROOF ");
    ASSERT_FALSE(proof.empty());
    ASSERT_EQ(LineStarting(*partner, "OPEN"), "OPEN");
    ASSERT_TRUE(WaitFor([&] { return secondary.received.Has("hello"); }));
    auto replay = RedundancyPeerProcess({"client", secondary.Uri(), "--proof", proof.substr(6)});
    EXPECT_EQ(LineStarting(*replay, "REFUSED"), "REFUSED 403");
    EXPECT_EQ(log.Count("WARN > refused 127.0.0.1: partner proof seen before"), 1u);
    EXPECT_EQ(secondary.modes.Texts(), std::vector<std::string>{"1"});
    EXPECT_EQ(secondary.server->PeerCount(), 1u);
}

TEST_F(RedundancyPeer, ThePartnersNewHandshakeReplacesItsStaleConnection) {
    Secondary secondary(PartnerPolicy{"::ffff:127.0.0.1", key_});
    auto stale = RedundancyPeerProcess({"client", secondary.Uri(), "--key", key_.string(), "--hold", "60"});
    ASSERT_EQ(LineStarting(*stale, "OPEN"), "OPEN");
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 1; }));
    auto fresh =
        RedundancyPeerProcess({"client", secondary.Uri(), "--key", key_.string(), "--send", "fresh", "--hold", "60"});
    ASSERT_EQ(LineStarting(*fresh, "OPEN"), "OPEN");
    EXPECT_EQ(LineStarting(*stale, "CLOSED"), "CLOSED 1000 Replaced by a new connection");
    ASSERT_TRUE(WaitFor([&] { return secondary.received.Has("fresh"); }));
    // The mode stays 1: the partner opened again, no take-over in between.
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 2; }));
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(secondary.state.GetPsMode(), Gateway::PriSec::State::Mode1);
    EXPECT_EQ(secondary.server->PeerCount(), 1u);
    secondary.server->Send("to the fresh one");
    EXPECT_EQ(LineStarting(*fresh, "MSG "), "MSG to the fresh one");
}

TEST_F(RedundancyPeer, TheClientAgainstAPythonServer) {
    const uint16_t port = lumox::test::FreePortNumber();
    auto server = RedundancyPeerProcess({"server", std::to_string(port)});
    ASSERT_EQ(LineStarting(*server, "LISTENING"), "LISTENING");
    Inbox atPrimary;
    const std::string uri = "ws://127.0.0.1:" + std::to_string(port);
    {
        Gateway::Protocol::PriSec::RtuWsClientLogic client({}, uri.c_str(), 1000, key_);
        client.ConnectOnMessage([&](const std::string& text) { atPrimary.Add(text); });
        EXPECT_EQ(LineStarting(*server, "OPEN"), "OPEN WebSocket++/0.8.2");
        ASSERT_TRUE(WaitFor([&] { return atPrimary.Has(R"({"TYPE": "SEC_ACTION_GO"})"); }));
        ASSERT_TRUE(WaitFor([&] { return client.IsOpen(); }));
        client.Send(R"({"TYPE": "LATESTVALUES_SNAPSHOT"})");
        EXPECT_EQ(LineStarting(*server, "MSG "), R"(MSG {"TYPE": "LATESTVALUES_SNAPSHOT"})");
    }
    EXPECT_EQ(LineStarting(*server, "CLOSE "), "CLOSE 1001 ");
    // No redial after the client went.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::size_t opens = 0;
    for (const auto& line : server->Lines()) opens += line.rfind("OPEN", 0) == 0;
    EXPECT_EQ(opens, 1u);
}

TEST_F(RedundancyPeer, TsharkReadsTheLinksJsonFrames) {
    Secondary secondary(PartnerPolicy{"127.0.0.1", key_});
    lumox::test::LoopbackCapture capture(secondary.server->GetPort());
    if (!capture.Ok()) GTEST_SKIP() << "no loopback capture: " << capture.Error();
    std::size_t payload = 0;
    {
        Gateway::Protocol::PriSec::RtuWsClientLogic client({}, secondary.Uri().c_str(), 1000, key_);
        Inbox atPrimary;
        client.ConnectOnMessage([&](const std::string& text) { atPrimary.Add(text); });
        ASSERT_TRUE(WaitFor([&] { return client.IsOpen(); }));
        const std::string event =
            R"({"TYPE":"BUFF_EVT","bid":"DI_1","subtype":0,"eid":7,"v":true,"q":0,"t":1765900000000000})";
        client.Send(event);
        ASSERT_TRUE(WaitFor([&] { return secondary.received.Has(event); }));
        secondary.server->Send(Gateway::PriSec::MakeSecActionGoMessage());
        ASSERT_TRUE(WaitFor([&] { return atPrimary.Size() == 1; }));
        payload = capture.PayloadBytes();
    }
    ASSERT_TRUE(capture.WaitForPayload(payload + 4, std::chrono::seconds(20)));
    capture.Stop();
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    lumox::test::TempDir dir;
    const auto file = dir / "link.pcap";
    capture.Write(file);
    const std::string port = std::to_string(secondary.server->GetPort());
    const auto lines = lumox::test::TsharkFields(
        "tshark -r " + file.string() + " -d tcp.port==" + port +
            ",http -o 'websocket.text_type:As json' -Y 'websocket or http' -T fields -E separator='|' "
            "-e websocket.opcode -e json.key "
            "-e http.response.code -e _ws.malformed -e _ws.expert.severity 2>/dev/null",
        5);
    std::vector<std::string> members;
    std::vector<std::string> opcodes;
    std::string status;
    for (const auto& f : lines) {
        EXPECT_TRUE(f[3].empty()) << f.back();
        EXPECT_FALSE(lumox::test::ExpertError(f[4])) << f.back();
        if (!f[0].empty()) opcodes.push_back(f[0]);
        if (!f[1].empty()) members.push_back(f[1]);
        if (!f[2].empty()) status = f[2];
    }
    EXPECT_EQ(status, "101");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0], "TYPE,bid,subtype,eid,v,q,t");
    EXPECT_EQ(members[1], "TYPE");
    // Two text frames and the closing handshake (opcode 8) from both sides, beside pings.
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), "1"), 2);
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), "8"), 2);
}

}  // namespace

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lines at INFO and above, by logger and kind (their text with digit runs folded), with their
// count; and whether any is an error.
std::map<std::string, std::size_t> KindsAtInfoAndAbove(const lumox::test::LogCapture& log, bool& anyError) {
    std::map<std::string, std::size_t> kinds;
    anyError = false;
    for (const auto& line : log.Records()) {
        if (line.level == "TRACE" || line.level == "DEBUG") continue;
        if (line.level == "ERROR" || line.level == "FATAL") anyError = true;
        ++kinds[line.logger + ": " + line.level + " " + Gw::RepeatedLines::KindOf(line.message)];
    }
    return kinds;
}

// What a log holds beyond a few lines: every kind once (the repeats counted), at most `limit`
// lines in all, none an error.
void ExpectAFewLines(const lumox::test::LogCapture& log, std::size_t limit,
                     const std::map<std::string, std::size_t>& allowedRepeats = {}) {
    bool anyError = false;
    const auto kinds = KindsAtInfoAndAbove(log, anyError);
    std::size_t total = 0;
    for (const auto& [kind, count] : kinds) {
        total += count;
        const auto allowed = allowedRepeats.find(kind);
        EXPECT_LE(count, allowed == allowedRepeats.end() ? 1u : allowed->second) << kind;
    }
    EXPECT_LE(total, limit) << ::testing::PrintToString(kinds);
    EXPECT_FALSE(anyError) << ::testing::PrintToString(log.Lines());
}

}  // namespace

// A link cut silently (no FIN, no RST): each end's ping goes unanswered, so both notice the
// silent partner, the secondary takes over and the primary dials again; once the network is back
// the primary finds the secondary, which stands by again.
TEST_F(RedundancyPeer, ASilentCutIsNoticedAtBothEndsAndThePairFindsItselfAgain) {
    Secondary secondary;
    const uint16_t relay = lumox::test::FreePortNumber();
    ChildProcess proxy({lumox::test::SystemPython(), lumox::test::SourcePath("tests/core/peers/link_cut_proxy.py").string(),
                        std::to_string(relay), std::to_string(secondary.server->GetPort())});
    ASSERT_TRUE(proxy.WaitForLine("LISTENING", 60000));
    std::atomic<int> opened{0};
    Gateway::Protocol::PriSec::RtuWsClientLogic client([&] { ++opened; },
                                                       ("ws://127.0.0.1:" + std::to_string(relay)).c_str(), 500);
    ASSERT_TRUE(WaitFor([&] { return secondary.modes.Size() == 1 && opened.load() == 1; }));
    secondary.server->StartPing();

    // Both ends' lines from the cut on, while the primary goes on mirroring two messages per
    // event (an event and its erasure) as its buffers do.
    lumox::test::LogCapture log("PRISEC");
    proxy.Signal(SIGUSR1);
    ASSERT_TRUE(proxy.WaitForLine("CUT", 10000));
    const auto cut = std::chrono::steady_clock::now();
    double primaryNoticed = -1, secondaryNoticed = -1;
    int event = 0;
    ASSERT_TRUE(WaitFor([&] {
        if (primaryNoticed < 0 && !client.IsOpen()) primaryNoticed = SecondsSince(cut);
        if (secondaryNoticed < 0 && secondary.modes.Size() >= 2) secondaryNoticed = SecondsSince(cut);
        ++event;
        for (const char* subtype : {"Push", "Erase"})
            client.Send(std::string(R"({"SUBTYPE":")") + subtype + R"(","TYPE":"BUFF_EVT","bid":"DI_1_0_0_buf","eid":)" +
                        std::to_string(event) + "}");
        return primaryNoticed >= 0 && secondaryNoticed >= 0 && SecondsSince(cut) > 8;
    })) << "primary " << primaryNoticed << " s, secondary " << secondaryNoticed << " s";
    EXPECT_GT(event, 500);
    // A cut link writes a few lines: each end's notice of its silent partner, the link's end,
    // the first failed send and redial; every repeat is counted, none is an error.
    ExpectAFewLines(log, 20);
    EXPECT_EQ(log.Count("WARN > Pong timeout!"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("WARN < Pong timeout!"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("WARN < Error sending message: "), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(opened.load(), 1);
    // Both ends within the same bound: a partner silent for 3 s (it was last heard from within a
    // second before the cut), the look when that time runs out and a brief closing handshake;
    // neither ends the link while its partner may only be busy (2 s at the least).
    for (double noticed : {primaryNoticed, secondaryNoticed}) {
        EXPECT_GE(noticed, 1.9) << "primary " << primaryNoticed << " s, secondary " << secondaryNoticed << " s";
        EXPECT_LE(noticed, 6.0) << "primary " << primaryNoticed << " s, secondary " << secondaryNoticed << " s";
    }

    proxy.Signal(SIGUSR2);
    ASSERT_TRUE(proxy.WaitForLine("RESTORED", 10000));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return opened.load() == 2 && secondary.modes.Size() == 3; }));
    const double settled = SecondsSince(back);
    EXPECT_EQ(secondary.modes.Texts(), (std::vector<std::string>{"1", "2", "1"}));
    std::cout << "silent cut noticed after " << primaryNoticed << " s (primary), " << secondaryNoticed
              << " s (secondary); link back after " << settled << " s" << std::endl;
    RecordProperty("silent_cut", std::to_string(primaryNoticed) + " " + std::to_string(secondaryNoticed) + " " +
                                     std::to_string(settled));
}

// A flood of refused handshakes (a primary with the wrong key dialling again and again) writes a
// few log lines a minute at either end and changes nothing on the secondary: the secondary's own
// refusals ten a minute, each of the library's lines once, the rest counted, none an error.
TEST_F(RedundancyPeer, RefusedHandshakesAreLoggedAFewTimesAMinuteAndChangeNothing) {
    lumox::test::LogCapture all("PRISEC");
    lumox::test::LogCapture log("PRISEC.WS.SEC");
    Secondary secondary(PartnerPolicy{"127.0.0.1", key_});
    const auto wrong = dir_ / "wrong.key";
    std::ofstream(wrong) << "another secret\n";
    ::chmod(wrong.c_str(), 0600);
    lumox::test::LogCapture dialler("PRISEC.WS.PRI");
    {
        // An intruder that dials every 10 ms, however often it is refused.
        Gateway::System::Settings::Instance().Set("prisec.redial.longest-ms", uint32_t{10});
        Gateway::Protocol::PriSec::RtuWsClientLogic intruder({}, secondary.Uri().c_str(), 10, wrong);
        Gateway::System::Settings::Instance().Erase("prisec.redial.longest-ms");
        ASSERT_TRUE(WaitFor([&] { return dialler.Count("DEBUG < connection to ") >= 300; }, 120000))
            << dialler.Count("< connection to ");
    }
    EXPECT_EQ(log.Count("WARN > refused 127.0.0.1: wrong partner proof"), 10u);
    ExpectAFewLines(all, 10 + 12, {{"PRISEC.WS.SEC: WARN > refused #.#.#.#: wrong partner proof", 10}});
    EXPECT_EQ(secondary.modes.Size(), 0u);
    EXPECT_FALSE(secondary.server->IsConnected());
}
