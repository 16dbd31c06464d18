// Each connection of the 104 controlled station is its own, on a TCP server port of the socket
// manager as the gateway runs it: a control centre that closes (FIN or RST) in the middle of an
// interrogation and connects again 0, 20 or 200 ms later gets its STARTDT_CON, numbers from 0 and
// an interrogation of its own that ends; what one connection sends (floods of U-frames, frames
// that break the protocol) is answered on it at once, or ends it, and never reaches the next one.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TcpStationTest.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using Clock = std::chrono::steady_clock;

const std::string kStartAct("\x68\x04\x07\x00\x00\x00", 6);
const std::string kStartCon("\x68\x04\x0B\x00\x00\x00", 6);
const std::string kTestAct("\x68\x04\x43\x00\x00\x00", 6);
const std::string kTestCon("\x68\x04\x83\x00\x00\x00", 6);
constexpr uint32_t kPoints = 1000;

std::string Repeated(const std::string& frame, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += frame;
    return all;
}

// A control centre's connection, reading APDUs whole.
class Centre {
public:
    explicit Centre(uint16_t port) : s_(porttest::ConnectFrom("127.0.0.1", port)) {}
    ~Centre() {
        if (s_ >= 0) ::close(s_);
    }
    bool Connected() const { return s_ >= 0; }
    int Socket() const { return s_; }

    // The next APDU within ms; empty on a time-out or when the station closed.
    std::string Next(int ms) {
        const std::string head = porttest::ReadBytes(s_, 2, ms);
        if (head.size() != 2) return {};
        const std::string rest = porttest::ReadBytes(s_, static_cast<uint8_t>(head[1]), ms);
        if (rest.size() != static_cast<uint8_t>(head[1])) return {};
        return head + rest;
    }
    void Send(const std::string& bytes) { porttest::SendText(s_, bytes); }
    // A station interrogation with the next send number.
    void Interrogate() {
        const uint16_t ns = static_cast<uint16_t>(sent_++ << 1);
        const uint16_t nr = static_cast<uint16_t>(received_ << 1);
        std::string frame("\x68\x0E", 2);
        frame += static_cast<char>(ns & 0xFF);
        frame += static_cast<char>(ns >> 8);
        frame += static_cast<char>(nr & 0xFF);
        frame += static_cast<char>(nr >> 8);
        frame += std::string("\x64\x01\x06\x00\x01\x00\x00\x00\x00\x14", 10);
        Send(frame);
    }
    // An I-frame's send number; -1 for another frame.
    static int SendNumber(const std::string& apdu) {
        if (apdu.size() < 6 || (apdu[2] & 0x01) != 0) return -1;
        return (static_cast<uint8_t>(apdu[2]) | static_cast<uint8_t>(apdu[3]) << 8) >> 1;
    }
    // Counts a received I-frame and acknowledges every eighth.
    void Received() {
        ++received_;
        if (received_ % 8 != 0) return;
        const uint16_t nr = static_cast<uint16_t>(received_ << 1);
        std::string frame("\x68\x04\x01\x00", 4);
        frame += static_cast<char>(nr & 0xFF);
        frame += static_cast<char>(nr >> 8);
        Send(frame);
    }
    // Ends the connection: FIN, or RST (SO_LINGER with time 0).
    void Close(bool reset) {
        if (reset) {
            linger hard{1, 0};
            ::setsockopt(s_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(s_);
        s_ = -1;
    }

private:
    int s_;
    uint32_t sent_ = 0;
    uint32_t received_ = 0;
};

class StationConnectionTest : public TcpStationTest {
protected:
    void SetUp() override {
        TcpStationTest::SetUp();
        port = FreePortNumber();
        station = std::make_unique<TcpStation>(gateway, manager, false, port, kPoints, "cc104");
        station->SetValues(2);
        station->Start();
        ASSERT_TRUE(porttest::WaitUntil([&] { return manager.ListenerCount() == 1; }, 10000));
        // The first connection takes the end of initialisation and acknowledges it, so that each
        // test's connections hear only their own answers.
        std::vector<std::string> unasked;
        auto first = Started(unasked);
        ASSERT_TRUE(first);
        const std::string end = first->Next(5000);
        ASSERT_EQ(Centre::SendNumber(end), 0);
        ASSERT_EQ(static_cast<uint8_t>(end.at(6)), 70);
        first->Send(std::string("\x68\x04\x01\x00\x02\x00", 6));
        first->Send(kTestAct);
        ASSERT_EQ(first->Next(5000), kTestCon);
        first->Close(false);
        ASSERT_TRUE(porttest::WaitUntil([&] { return !station->Port().IsConnected(); }, 5000));
    }
    // A new connection whose first answer to its STARTDT_ACT is its STARTDT_CON; what came
    // before it, if anything, goes to `unasked`.
    std::unique_ptr<Centre> Started(std::vector<std::string>& unasked) {
        auto centre = std::make_unique<Centre>(port);
        if (!centre->Connected()) return nullptr;
        centre->Send(kStartAct);
        for (std::string apdu = centre->Next(5000); !apdu.empty(); apdu = centre->Next(5000)) {
            if (apdu == kStartCon) return centre;
            unasked.push_back(apdu);
        }
        return nullptr;
    }
    // The connection's interrogation from its confirmation to its termination: the send numbers
    // of its I-frames must run from `first` on; the number of I-frames, or -1.
    static int Interrogation(Centre& centre, int first, std::vector<std::string>& unasked) {
        centre.Interrogate();
        int expected = first;
        for (std::string apdu = centre.Next(5000); !apdu.empty(); apdu = centre.Next(5000)) {
            const int ns = Centre::SendNumber(apdu);
            if (ns < 0) {
                unasked.push_back(apdu);
                continue;
            }
            if (ns != expected) {
                ADD_FAILURE() << "I-frame N(S) " << ns << ", expected " << expected;
                return -1;
            }
            ++expected;
            centre.Received();
            // C_IC_NA_1 with cause 10: the termination.
            if (apdu.size() >= 9 && static_cast<uint8_t>(apdu[6]) == 100 && (apdu[8] & 0x3F) == 10)
                return expected - first;
        }
        ADD_FAILURE() << "the interrogation did not end";
        return -1;
    }
    // Nothing more comes on the connection for ms.
    static bool Quiet(Centre& centre, int ms, std::vector<std::string>& unasked) {
        const std::string apdu = centre.Next(ms);
        if (apdu.empty()) return true;
        unasked.push_back(apdu);
        return false;
    }

    uint16_t port = 0;
};

std::string Joined(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.Lines()) {
        if (line.rfind("TRACE", 0) != 0 && line.find("UFormat: TESTFR") == std::string::npos) text += line + "\n";
    }
    return text;
}

std::string Hex(const std::vector<std::string>& apdus) {
    std::string text;
    for (const std::string& apdu : apdus) {
        for (unsigned char c : apdu) {
            static const char* digits = "0123456789abcdef";
            text += digits[c >> 4];
            text += digits[c & 15];
        }
        text += ' ';
    }
    return text;
}

// {FIN, RST} x {0, 20, 200 ms}: the centre interrogates, reads 300 ms without acknowledging (the
// station stops at k), closes, and connects again after the delay.
TEST_F(StationConnectionTest, ACentreThatReconnectsRightAfterClosingGetsAConnectionOfItsOwn) {
    struct Case {
        bool reset;
        int delayMs;
    };
    const Case cases[] = {{false, 0}, {false, 20}, {false, 200}, {true, 0}, {true, 20}, {true, 200}};
    std::vector<std::string> unasked;
    std::unique_ptr<Centre> centre = Started(unasked);
    ASSERT_TRUE(centre);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reset ? "RST" : "FIN") + " after " + std::to_string(c.delayMs) + " ms");
        centre->Interrogate();
        const auto end = Clock::now() + std::chrono::milliseconds(300);
        int frames = 0;
        while (Clock::now() < end) {
            if (!centre->Next(20).empty()) ++frames;
        }
        EXPECT_GE(frames, 12) << "the interrogation's first k frames";
        centre->Close(c.reset);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));

        unasked.clear();
        centre = Started(unasked);
        ASSERT_TRUE(centre) << "no STARTDT_CON on the new connection";
        EXPECT_TRUE(unasked.empty()) << Hex(unasked);
        EXPECT_GT(Interrogation(*centre, 0, unasked), 12) << "ACTCON, the points, ACTTERM";
        EXPECT_TRUE(unasked.empty()) << Hex(unasked);
        // It stays: its test frame is answered.
        centre->Send(kTestAct);
        EXPECT_EQ(centre->Next(3000), kTestCon);
    }
}

// What one connection sent: the next connection hears only the answers to what it sends itself.
TEST_F(StationConnectionTest, NothingOfAConnectionReachesTheNextOne) {
    struct Case {
        const char* name;
        std::string sent;
        bool started;     // STARTDT before the bytes
        bool closesIt;    // the station ends the connection (a protocol error)
    };
    const std::vector<Case> cases = {
        {"2000 TESTFR act", Repeated(kTestAct, 2000), true, false},
        {"300 STARTDT act", Repeated(kStartAct, 300), false, false},
        {"68 00", std::string("\x68\x00", 2), true, true},
        {"68 03", std::string("\x68\x03", 2), true, true},
        {"U-frame 0xFF", std::string("\x68\x04\xFF\x00\x00\x00", 6), true, true},
        {"U-frame 0x17", std::string("\x68\x04\x17\x00\x00\x00", 6), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<std::string> unasked;
        auto first = c.started ? Started(unasked) : std::make_unique<Centre>(port);
        ASSERT_TRUE(first && first->Connected());
        first->Send(c.sent);
        if (c.closesIt) {
            EXPECT_TRUE(porttest::PeerClosed(first->Socket(), 5000)) << "the connection stayed open";
        } else {
            // A few answers, then the centre goes without waiting for the rest.
            EXPECT_FALSE(first->Next(3000).empty());
            first->Close(false);
        }
        first.reset();

        unasked.clear();
        auto next = Started(unasked);
        ASSERT_TRUE(next) << "no STARTDT_CON on the next connection\n" << Joined(log);
        EXPECT_TRUE(unasked.empty()) << Hex(unasked);
        EXPECT_TRUE(Quiet(*next, 300, unasked)) << Hex(unasked);
        EXPECT_GT(Interrogation(*next, 0, unasked), 12) << Joined(log);
        EXPECT_TRUE(unasked.empty()) << Hex(unasked);
        next->Close(false);
    }
}

// U-frames are answered at the link's pace: 2 000 TESTFR act all get their TESTFR con without
// waiting for the link's cycle between them (about 45 a second before).
TEST_F(StationConnectionTest, EveryTestFrameIsAnsweredAtOnce) {
    std::vector<std::string> unasked;
    auto centre = Started(unasked);
    ASSERT_TRUE(centre);
    centre->Send(Repeated(kTestAct, 2000));
    int answers = 0;
    while (answers < 2000) {
        const std::string apdu = centre->Next(5000);
        if (apdu.empty()) break;
        ASSERT_EQ(apdu, kTestCon);
        ++answers;
    }
    EXPECT_EQ(answers, 2000);
    EXPECT_TRUE(Quiet(*centre, 200, unasked)) << Hex(unasked);
}

// The peer's orderly close is no error of the port or of the link.
TEST_F(StationConnectionTest, APeersCloseIsNoError) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "RST" : "FIN");
        LogCapture log;
        std::vector<std::string> unasked;
        auto centre = Started(unasked);
        ASSERT_TRUE(centre);
        centre->Close(reset);
        ASSERT_TRUE(porttest::WaitUntil([&] { return !station->Port().IsConnected(); }, 5000));
        // The link's cycle after the close.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(log.Count("ERROR"), 0u) << Joined(log);
        EXPECT_GE(log.Count(reset ? "reset by the peer" : "closed by the peer"), 1u)
            << Joined(log);
    }
}

}  // namespace
