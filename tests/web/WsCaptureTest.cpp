// Live packet capture through the websocket, in process: "pcap_start" and "pcap_stop", the
// frames a page gets beside what tshark captured of the same packets, the web server's own
// traffic kept out of every capture, and the one capture shared by all pages. The cases that
// capture need the right to (root or CAP_NET_RAW) and skip themselves without it.
#include "WsPagesFixture.h"

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "web/CaptureAdapter.h"
#include "web/WsApi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace webtest;
using Gateway::CaptureAdapter;

namespace {

// Replies are compared as whole strings, so the key order, the spacing and the closing newline are
// part of what the tests demand.
const std::string kStarted = R"({"type":"data","topic":"pcap_start","data":{"status":"started"}})"
                             "\n";
const std::string kStopped = R"({"type":"data","topic":"pcap_stop","data":{"status":"stopped"}})"
                             "\n";

// The message goes into the JSON as it stands, without escaping, so it has to be text without
// quotes or backslashes.
std::string StartError(const std::string& message) {
    return R"({"type":"data","topic":"pcap_start","data":{"status":"error","message":")" + message + "\"}}\n";
}

// Why this process may not capture on lo; empty when it may.
std::string CaptureRefused() {
    // Opens a real capture on lo and ends it at once; the error text of the attempt is the answer.
    CaptureAdapter probe;
    const std::string error = probe.Start("lo", "", {}, {});
    probe.Stop();
    return error;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave just the helper and the test would run on. The do/while makes it one
// statement that takes a semicolon.
#define SKIP_WITHOUT_CAPTURE_RIGHT()                                                              \
    do {                                                                                          \
        const std::string refused = CaptureRefused();                                             \
        if (!refused.empty()) GTEST_SKIP() << "capturing on lo is not permitted here: " << refused; \
    } while (false)

// Sends one UDP datagram to 127.0.0.1:port.
void SendDatagram(uint16_t port, const std::string& payload) {
    // UDP needs no listener: the datagram passes over lo, and can be captured there, even when
    // nothing is bound to the port.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

// Gives a text the same hex form the frames have, so a marker can be looked for as a substring of
// a frame's hex.
std::string HexOfText(const std::string& text) {
    return CaptureAdapter::Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The TCP ports of a frame captured on lo (Ethernet framing, IPv4 or IPv6); none for others.
std::vector<unsigned> TcpPorts(const std::string& hex) {
    // Byte i is the two hex digits at 2 * i, so byte 12 is read from digits 24 and 25.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)); };
    const std::size_t size = hex.size() / 2;
    // 14 bytes of Ethernet header plus 40: the shortest IPv4 and TCP headers together, or the IPv6
    // header alone. Shorter frames stop here, which keeps the fixed offsets below within the
    // string.
    if (size < 14 + 40) return {};
    const unsigned etherType = byte(12) << 8 | byte(13);
    std::size_t tcp = 0;
    // The low four bits of the first IPv4 byte give the header length in 32-bit words: 0x45 means
    // 5 * 4 = 20 bytes, so TCP starts at 14 + 20 = 34. Protocol number 6 is TCP.
    if (etherType == 0x0800 && byte(14 + 9) == 6) tcp = 14 + (byte(14) & 0x0F) * 4u;
    // The IPv6 header has a fixed 40 bytes, so TCP starts at 54. The next-header byte must name
    // TCP directly; a packet with extension headers in between yields no ports.
    if (etherType == 0x86DD && byte(14 + 6) == 6) tcp = 14 + 40;
    // An IPv6 frame of exactly 54 bytes passes the first size check but has no room for the four
    // port bytes, and ends here.
    if (tcp == 0 || size < tcp + 4) return {};
    // Source port first, then destination port, each with its high byte first: 0x1F and 0x90 give
    // 8080.
    return {byte(tcp) << 8 | byte(tcp + 1), byte(tcp + 2) << 8 | byte(tcp + 3)};
}

// The frames of a capture file as tshark -x writes them, each as lower-case hex.
std::vector<std::string> TsharkFrames(const std::filesystem::path& file) {
    std::istringstream dump(lumox::test::CommandOutput("tshark -r '" + file.string() + "' -x 2>/dev/null"));
    // Begins with one empty frame, so back() is valid from the first row on.
    std::vector<std::string> frames(1);
    // A row is an offset, two spaces, the bytes with single spaces between them, then optionally
    // two or more spaces and the text column. Those double spaces keep text that looks like hex
    // out of the bytes; lines of another shape are skipped.
    const std::regex row("^[0-9a-f]{4,}  ((?:[0-9a-f]{2} )*[0-9a-f]{2})(?:  .*)?$");
    std::string line;
    while (std::getline(dump, line)) {
        std::smatch m;
        if (line.empty()) {
            // A blank line ends a frame only once that frame has bytes, so several blank lines in
            // a row add no empty frames.
            if (!frames.back().empty()) frames.emplace_back();
        } else if (std::regex_match(line, m, row)) {
            for (char c : m[1].str())
                if (c != ' ') frames.back() += c;
        }
    }
    // Drops the empty frame a closing blank line leaves behind; a dump without packets thus gives
    // an empty vector.
    if (frames.back().empty()) frames.pop_back();
    return frames;
}

// The helpers read the page's list of messages without taking anything out, so frames from earlier
// steps of a test are found again later. Tests therefore use a different marker for each thing
// they wait for.
class WsCaptureTest : public WsPagesFixture {
protected:
    // The "hex" of every "pcap_frame" the page got so far.
    static std::vector<std::string> FramesOf(WsTestClient& page) {
        // Parsing without exceptions turns bad text into a discarded value, which is_object()
        // rejects before value() could throw on it. Asking for "hex" leaves out the error lines,
        // which carry the same topic.
        std::vector<std::string> frames;
        for (const std::string& text : page.Messages()) {
            const Json message = Json::parse(text, nullptr, false);
            if (message.is_object() && message.value("topic", "") == "pcap_frame" && message.contains("hex"))
                frames.push_back(message["hex"].get<std::string>());
        }
        return frames;
    }
    // Compares digits, not whole bytes: "a0" is also found in "0a01". A marker has to be long
    // enough not to turn up by chance.
    static std::vector<std::string> FramesHolding(WsTestClient& page, const std::string& hex) {
        std::vector<std::string> found;
        for (const std::string& frame : FramesOf(page))
            if (frame.find(hex) != std::string::npos) found.push_back(frame);
        return found;
    }
    // The reply to a "pcap_start" or "pcap_stop", past the frames that come meanwhile.
    static std::string Reply(WsTestClient& page, const std::string& request) {
        // Counted before the request is sent, so an earlier reply is not taken for this one and a
        // quick reply is not missed.
        std::size_t from = page.Messages().size();
        page.Send(request);
        // The prefix "pcap_s" fits both pcap_start and pcap_stop but not pcap_frame.
        return page.WaitFor([](const std::string& m) { return m.find("\"topic\":\"pcap_s") != std::string::npos; }, from)
            .value_or("(no reply)");
    }
};

TEST(CaptureFrames, AFrameIsItsTimeAsANumberAndItsBytesAsLowerCaseHex) {
    std::vector<unsigned char> bytes(60);
    // The values run from 0xA0 to 0xDB, so they fit a byte and contain letters, which shows the
    // case of the hex digits.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    CaptureAdapter::Frame frame{1777888800123456u, CaptureAdapter::Hex(bytes.data(), bytes.size())};
    const Json message = Json::parse(Gateway::Web::PcapFrameLine(frame, 0));
    EXPECT_TRUE(message["timestamp_us"].is_number_unsigned());
    // The time needs more than 32 bits, so a narrower type on the way would show here.
    EXPECT_EQ(message["timestamp_us"].get<uint64_t>(), 1777888800123456u);
    EXPECT_EQ(message["hex"].get<std::string>().size(), 120u);
    EXPECT_EQ(message["hex"].get<std::string>().substr(0, 8), "a0a1a2a3");
    // A count of zero is left out of the line, so readers must take a missing "dropped" as none.
    EXPECT_FALSE(message.contains("dropped"));
    EXPECT_EQ(Json::parse(Gateway::Web::PcapFrameLine(frame, 7))["dropped"].get<int>(), 7);
    // In the raw string the backslashes are part of the JSON: the quotes and the newline inside
    // the message come out escaped, and the one real newline ends the line.
    EXPECT_EQ(Gateway::Web::PcapErrorLine("read \"lo\"\n"),
              R"({"type":"data","topic":"pcap_frame","status":"error","message":"read \"lo\"\n"})"
              "\n");
}

TEST(CaptureFrames, TheExcludedPortsWrapEveryFilter) {
    EXPECT_EQ(CaptureAdapter::EffectiveFilter("", {}), "");
    EXPECT_EQ(CaptureAdapter::EffectiveFilter("icmp", {}), "icmp");
    // Port 0 is left out of the exclusion, and with no filter given the exclusion stands alone.
    EXPECT_EQ(CaptureAdapter::EffectiveFilter("", {80, 0, 81}), "not (tcp port 80 or tcp port 81)");
    // The brackets make the whole given filter one operand of the "and", whatever operators it
    // holds.
    EXPECT_EQ(CaptureAdapter::EffectiveFilter("icmp or udp", {80}), "(icmp or udp) and not (tcp port 80)");
}

TEST_F(WsCaptureTest, StartNeedsAnInterfaceAndStopAlwaysAnswers) {
    Start(kUser);
    auto page = Page();
    EXPECT_EQ(Ask(*page, R"({"type":"fetch","topic":"pcap_start"})"), StartError("iface required"));
    EXPECT_EQ(Ask(*page, R"({"type":"fetch","topic":"pcap_start","iface":"","filter":"icmp"})"),
              StartError("iface required"));
    EXPECT_EQ(Ask(*page, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped);
    // The text depends on the system and on the rights of the process, so the test asks only that
    // there is one.
    const auto missing = Parsed(Ask(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lumox-none0"})"));
    EXPECT_EQ(missing["data"].value("status", ""), "error") << missing.dump();
    EXPECT_FALSE(missing["data"].value("message", "").empty()) << missing.dump();
}

// Needs no right to capture, since the request is refused for lack of access, in the shape of a
// refusal and not of a pcap_start error.
TEST_F(WsCaptureTest, APageThatMayNotChangeAnythingCannotCapture) {
    Start("");
    auto page = Page();
    lumox::test::LogCapture log;
    const Refusal refusal = RefusalOf(Ask(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo"})"));
    EXPECT_EQ(refusal.code, static_cast<int>(Gateway::Web::WsRefusal::NoAccess));
    EXPECT_EQ(refusal.topic, "pcap_start");
    Settle(*page);
    for (const std::string& m : page->Messages()) EXPECT_EQ(m.find("pcap_frame"), std::string::npos) << m;
    EXPECT_TRUE(Logged(log, "\"fetch\" \"pcap_start\" refused: no access"));
}

TEST_F(WsCaptureTest, ABadFilterLeavesNoCaptureAndCannotEscapeTheExclusion) {
    SKIP_WITHOUT_CAPTURE_RIGHT();
    Start(kUser);
    auto page = Page();
    // The first filter is an unknown word. The other two have unbalanced brackets that would
    // balance once wrapped: "icmp) or (tcp" becomes "(icmp) or (tcp)". They must therefore fail as
    // given, before the exclusion is put around them.
    for (const char* filter : {"icmpp", "icmp) or (tcp", "icmp) or tcp or (udp"}) {
        const Json reply = Parsed(
            Reply(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":)" + Json(filter).dump() + "}"));
        EXPECT_EQ(reply["data"].value("status", ""), "error") << filter;
        EXPECT_EQ(reply["data"].value("message", "").rfind("BPF compile: ", 0), 0u) << reply.dump();
    }
    // A failed start that kept hold of the one shared capture would make this answer "capture
    // already running".
    EXPECT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"icmp"})"), kStarted);
    EXPECT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped);
}

TEST_F(WsCaptureTest, APingGivesThePageTheFramesTsharkCaptured) {
    SKIP_WITHOUT_CAPTURE_RIGHT();
    Start(kUser);
    auto page = Page();
    ASSERT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"icmp"})"), kStarted);
    lumox::test::TempDir dir;
    const auto file = dir / "icmp.pcapng";
    // With exec the child is dumpcap itself and not a shell that has dumpcap under it.
    lumox::test::ChildProcess dumpcap(
        {"/bin/sh", "-c", "exec dumpcap -q -i lo -f icmp -w '" + file.string() + "' 2>&1"});
    const auto ping = [](const std::string& pattern) {
        return std::system(("ping -c1 -W2 -p " + pattern + " 127.0.0.1 >/dev/null 2>&1").c_str());
    };
    // Both captures see the loopback's ICMP before the ping that counts.
    const std::string warmUp = "0a0b0c0d";
    // dumpcap needs time to begin, and a ping sent too early would be in one capture and not in
    // the other. Pings repeat until both have shown one. The pattern is searched twice in a row
    // because ping repeats it to fill the payload.
    ASSERT_TRUE(WaitUntil(
        [&] {
            ping(warmUp);
            return !FramesHolding(*page, warmUp + warmUp).empty() &&
                   lumox::test::CommandOutput("tshark -r '" + file.string() + "' 2>/dev/null").find("ICMP") !=
                       std::string::npos;
        },
        30000));
    // A pattern of this process's own: another run's pings on the loopback are not this one's.
    char own[17];
    // 4 fixed digits, 8 of the process id and 4 random ones make 16, plus the terminator 17.
    // Process id 0x1234 and random 0xabcd give "1c2b00001234abcd". The even number of digits makes
    // whole bytes for ping.
    std::snprintf(own, sizeof own, "1c2b%08x%04x", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(std::random_device{}() & 0xFFFF));
    const std::string pattern = own;
    ASSERT_EQ(ping(pattern), 0);
    std::vector<std::string> tshark;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Each try reads the whole file again, so the frames of the try before have to go
            // first.
            tshark.clear();
            for (const std::string& frame : TsharkFrames(file))
                if (frame.find(pattern + pattern) != std::string::npos) tshark.push_back(frame);
            // Two frames, because the echo reply carries the payload of the request back. Both
            // sides are waited for, since the file and the page fill independently.
            return tshark.size() == 2 && FramesHolding(*page, pattern + pattern).size() == 2;
        },
        30000))
        << tshark.size() << " frames of the ping in tshark's capture";
    // Comparing the vectors also demands the same order of the two frames.
    EXPECT_EQ(FramesHolding(*page, pattern + pattern), tshark) << "the echo request and its reply, byte for byte";
    EXPECT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped);
}

TEST_F(WsCaptureTest, ACaptureWithoutFilterNeverHoldsTheWebServersOwnTraffic) {
    SKIP_WITHOUT_CAPTURE_RIGHT();
    WebServer& web = Start(kUser);
    auto page = Page();
    ASSERT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo"})"), kStarted);
    // The page keeps talking while the capture runs; a datagram elsewhere shows frames arrive.
    // Every program's traffic on lo is captured, and what the page cannot take meanwhile is
    // dropped: the datagram goes again until its frame has come.
    const uint16_t elsewhere = FreePortNumber();
    // Settle makes traffic on the web server's own ports during the capture; without it the count
    // of zero below would prove little.
    const auto talkUntilSeen = [&](const std::string& marker) {
        return WaitUntil(
            [&] {
                Settle(*page);
                SendDatagram(elsewhere, marker);
                return !FramesHolding(*page, HexOfText(marker)).empty();
            },
            30000);
    };
    ASSERT_TRUE(talkUntilSeen("lumox capture marker"));
    for (int i = 0; i < 5; ++i) Settle(*page);
    // The longer marker cannot be met by frames of the first one, so its arrival shows that the
    // capture still ran after the talk in between.
    ASSERT_TRUE(talkUntilSeen("lumox capture marker end"));
    const std::set<unsigned> own = {web.GetWebSocketPort(), web.GetPublicPort(), web.GetHttpBackendPort()};
    std::size_t ownFrames = 0;
    for (const std::string& frame : FramesOf(*page))
        for (unsigned port : TcpPorts(frame)) ownFrames += own.count(port);
    // A frame counts if either of its two ports is one of the server's, so requests and answers
    // are both covered.
    EXPECT_EQ(ownFrames, 0u) << "frames of the web server's ports";
    EXPECT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped);
}

TEST_F(WsCaptureTest, OneCaptureForAllPagesAndAnyPageClosingEndsIt) {
    SKIP_WITHOUT_CAPTURE_RIGHT();
    Start(kUser);
    auto first = Page();
    auto second = Page();
    ASSERT_EQ(Reply(*first, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"icmp"})"), kStarted);
    // Refused although it asks for a different filter: the limit is one capture in all, not one
    // for each filter.
    EXPECT_EQ(Reply(*second, R"({"type":"fetch","topic":"pcap_start","iface":"lo"})"),
              StartError("capture already running"));
    EXPECT_EQ(Reply(*second, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped) << "the other page's capture";
    EXPECT_EQ(Reply(*second, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"icmp"})"), kStarted);

    // This page never asked for a capture, yet its closing ends the one the second page started.
    auto third = Page();
    third->Close();
    std::string reply;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The server notices the close some time later, so the start is repeated while it is
            // still refused. The first other reply ends the wait, and the check below decides
            // whether it was a real start.
            reply = Reply(*first, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"icmp"})");
            return reply != StartError("capture already running");
        },
        30000));
    EXPECT_EQ(reply, kStarted) << "the close of the third page ended the second page's capture";
}

TEST_F(WsCaptureTest, FramesAPageCannotTakeAreDroppedAndCounted) {
    SKIP_WITHOUT_CAPTURE_RIGHT();
    Start(kUser);
    auto page = Page();
    const uint16_t port = FreePortNumber();
    ASSERT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_start","iface":"lo","filter":"udp port )" +
                               std::to_string(port) + "\"}"),
              kStarted);
    // The page stops reading while far more than the socket buffers and its backlog is
    // captured: random bytes, so the compression of the connection cannot shrink them, at a
    // pace the capture's kernel ring keeps up with.
    page->Pause();
    // 60000 bytes stay below the 65507 a UDP datagram can carry over IPv4. They also exceed the 32
    // KB window of deflate, so sending the same bytes again gives the compression no earlier copy
    // to refer to.
    std::string big(60000, '\0');
    unsigned seed = 7;
    for (char& c : big) c = static_cast<char>(rand_r(&seed));
    // 500 datagrams of 60000 bytes are 30 MB of payload, twice that as hex, spread over at least
    // five seconds.
    for (int i = 0; i < 500; ++i) {
        SendDatagram(port, big);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    page->Resume();
    const std::string marker = "after the burst";
    // The number of dropped frames travels on a frame's line, so a frame has to get through after
    // the burst. The marker goes to the same port because the filter passes no other.
    ASSERT_TRUE(WaitUntil(
        [&] {
            SendDatagram(port, marker);
            return !FramesHolding(*page, HexOfText(marker)).empty();
        },
        60000));
    uint64_t dropped = 0;
    std::size_t received = 0;
    for (const std::string& text : page->Messages()) {
        const Json message = Json::parse(text, nullptr, false);
        if (!message.is_object() || message.value("topic", "") != "pcap_frame") continue;
        ++received;
        // Each line's count is added up; a line without the field adds zero.
        dropped += message.value("dropped", uint64_t{0});
    }
    EXPECT_GT(dropped, 0u) << received << " frames received";
    EXPECT_LT(received, 500u);
    EXPECT_EQ(Reply(*page, R"({"type":"fetch","topic":"pcap_stop"})"), kStopped);
}

}  // namespace
