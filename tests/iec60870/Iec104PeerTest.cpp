// The 104 link over loopback TCP against a scripted 104 station in both roles (tests/iec60870/
// iec104_peer.py, written from the standard), with the exchange captured on lo and read back by
// tshark's iec60870_104 dissector.
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TcpLinkDriver.h"
#include "iec60870/C101Data.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::HexOf;
using lumox::test::LinkSettings;
using lumox::test::TcpLinkDriver;

namespace {

constexpr int kCount = 20;

std::vector<uint8_t> Octets(const C101Data& data) {
    return std::vector<uint8_t>(data.GetBuffer(), data.GetBuffer() + data.GetLength());
}

// What the gateway sends: short floating point measurands, spontaneous, IOA 1000 + i.
std::vector<uint8_t> Measurand(int i) {
    C101Data data;
    data.SetHeader(C101Data::M_ME_NC_1, false, true, 3, 1, 2, 3, 0);
    const float value = 1.5f * static_cast<float>(i);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    data.AddObject(1000 + i, bits, 0, 0, 0, 0, 0, 0, 0, 0, false, false);
    return Octets(data);
}

// What the scripted station sends, as its script describes it.
std::vector<uint8_t> FromPeer(bool peerControls, int i) {
    C101Data data;
    if (peerControls) {
        data.SetHeader(C101Data::C_SC_NA_1, false, true, 6, 1, 2, 3, 0);
        data.AddObject(2000 + i, 0, i & 1, 0, 0, 0, 0, 0, 0, 0, false, false);
    } else {
        data.SetHeader(C101Data::M_SP_TB_1, false, true, 3, 1, 2, 3, 0);
        data.AddObject(100 + i, 0, i & 1, 24, 3, 5, 6, static_cast<int8_t>((7 + i) % 60), 8, 9, false, false);
    }
    return Octets(data);
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ',')) parts.push_back(part);
    return parts;
}

// The dissected APDUs of one direction, field by field, in order.
struct Direction {
    std::vector<std::string> types, tx, rx, typeIds, causes, ioas;
};

// The APDUs tshark reads in a capture, by direction (true: sent from the listening port);
// malformed tells whether any frame was flagged.
std::map<bool, Direction> Dissect(const std::filesystem::path& file, uint16_t port, bool& malformed) {
    const std::string p = std::to_string(port);
    const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + p +
                                ",iec60870_104 -Y iec60870_104 -T fields -E separator='|' -e tcp.srcport "
                                "-e iec60870_104.type -e iec60870_104.tx -e iec60870_104.rx "
                                "-e iec60870_asdu.typeid -e iec60870_asdu.causetx -e iec60870_asdu.ioa "
                                "-e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    std::map<bool, Direction> directions;
    malformed = false;
    for (const auto& f : lumox::test::TsharkFields(command, 9)) {
        if (!f[7].empty() || lumox::test::ExpertError(f[8])) malformed = true;
        Direction& d = directions[f[0] == p];  // true: from the side that listens
        for (auto [list, text] : {std::pair{&d.types, f[1]}, {&d.tx, f[2]}, {&d.rx, f[3]}, {&d.typeIds, f[4]},
                                  {&d.causes, f[5]}, {&d.ioas, f[6]}})
            for (const std::string& v : Split(text)) list->push_back(v);
    }
    return directions;
}

class Iec104PeerTest : public ::testing::TestWithParam<bool> {
protected:
    lumox::test::LogCapture log{"Gateway.Iec60870"};

    // The gateway's link in one role against the script in the other. peerControls: the script
    // is the controlling station and the gateway's link the controlled one.
    void Run(bool peerControls) {
        // The gateway's controlled station listens on a port the system picks; the script's
        // listens on a free one.
        uint16_t port = 0;
        int listener = -1;
        if (peerControls)
            listener = lumox::test::ListenOnLoopback(port);
        else
            port = lumox::test::FreePortNumber();
        lumox::test::LoopbackCapture capture(port);
        if (!capture.Ok()) {
            if (listener >= 0) ::close(listener);
            GTEST_SKIP() << "no capture on lo: " << capture.Error();
        }

        const std::string script = std::string(LUMOX_SOURCE_DIR) + "/tests/iec60870/iec104_peer.py";
        const std::vector<std::string> argv = {LUMOX_SYSTEM_PYTHON, script,
                                               peerControls ? "controlling" : "controlled", std::to_string(port),
                                               std::to_string(kCount), std::to_string(kCount)};
        int fd = -1;
        std::unique_ptr<ChildProcess> peer;
        if (peerControls) {
            peer = std::make_unique<ChildProcess>(argv);
            fd = lumox::test::AcceptWithin(listener, std::chrono::seconds(30));
            ::close(listener);
        } else {
            peer = std::make_unique<ChildProcess>(argv);
            ASSERT_TRUE(peer->WaitForLine("LISTENING", 30000));
            fd = lumox::test::ConnectToLoopback(port);
        }
        ASSERT_GE(fd, 0);

        LinkSettings settings;
        settings.controlling = !peerControls;
        TcpLinkDriver driver(settings, fd);
        for (int i = 0; i < kCount; ++i) driver.queue.push_back(Measurand(i));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto finished = [&] {
            for (const std::string& line : peer->Lines())
                if (line == "DONE" || line.rfind("ERROR", 0) == 0) return true;
            return false;
        };
        while (!finished() && std::chrono::steady_clock::now() < end) driver.Cycle(5);
        for (int i = 0; i < 20; ++i) driver.Cycle(1);  // what the script sent last

        std::vector<std::vector<uint8_t>> peerGot;
        for (const std::string& line : peer->Lines()) {
            EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
            if (line.rfind("ASDU ", 0) == 0) peerGot.push_back(lumox::test::HexBytes(line.substr(5)));
        }
        ASSERT_TRUE(peer->HasLine("DONE"));
        ASSERT_EQ(peerGot.size(), static_cast<std::size_t>(kCount));
        ASSERT_EQ(driver.received.size(), static_cast<std::size_t>(kCount));
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(HexOf(peerGot[i]), HexOf(Measurand(i))) << i;
            EXPECT_EQ(HexOf(driver.received[i]), HexOf(FromPeer(peerControls, i))) << i;
        }
        if (peerControls) { EXPECT_EQ(driver.link.GetState(), CIec104LinkLayer::STOPPED); }

        ASSERT_TRUE(capture.WaitForPayload(driver.bytesSent + driver.bytesReceived, std::chrono::seconds(20)))
            << capture.PayloadBytes() << " of " << driver.bytesSent + driver.bytesReceived;
        capture.Stop();
        if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
        lumox::test::TempDir dir;
        const auto file = dir / "exchange.pcap";
        capture.Write(file);
        CheckDissection(file, port, peerControls);
    }

    static void CheckDissection(const std::filesystem::path& file, uint16_t port, bool peerControls) {
        bool malformed = false;
        auto directions = Dissect(file, port, malformed);
        EXPECT_FALSE(malformed);
        // The listening side is the gateway when the script controls.
        const Direction& gateway = directions[peerControls];
        const Direction& peer = directions[!peerControls];
        ASSERT_EQ(gateway.tx.size(), static_cast<std::size_t>(kCount));
        ASSERT_EQ(peer.tx.size(), static_cast<std::size_t>(kCount));
        for (int i = 0; i < kCount; ++i) {
            EXPECT_EQ(gateway.tx[i], std::to_string(i));
            EXPECT_EQ(peer.tx[i], std::to_string(i));
            EXPECT_EQ(gateway.typeIds[i], "13");
            EXPECT_EQ(gateway.causes[i], "3");
            EXPECT_EQ(gateway.ioas[i], std::to_string(1000 + i));
            EXPECT_EQ(peer.typeIds[i], peerControls ? "45" : "30");
            EXPECT_EQ(peer.ioas[i], std::to_string((peerControls ? 2000 : 100) + i));
        }
        // The gateway's last acknowledgement (an S-frame or an I-frame) covers all 20.
        ASSERT_FALSE(gateway.rx.empty());
        EXPECT_EQ(gateway.rx.back(), std::to_string(kCount));
    }
};

TEST_P(Iec104PeerTest, ExchangesWithAScriptedStation) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Roles, Iec104PeerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("GatewayControlled") : std::string("GatewayControlling");
                         });

// The check above is not vacuous: the dissector flags a damaged APDU.
TEST(Iec104Dissector, FlagsADamagedFrame) {
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    struct Frame {
        bool fromMaster;
        std::vector<uint8_t> bytes;
    };
    const uint16_t port = 2404;
    lumox::test::TempDir dir;
    bool malformed = false;
    const auto good = Measurand(3);
    std::vector<uint8_t> apdu = {0x68, static_cast<uint8_t>(good.size() + 4), 0, 0, 0, 0};
    apdu.insert(apdu.end(), good.begin(), good.end());
    lumox::test::WriteTcpCapture(dir / "good.pcap", std::vector<Frame>{{false, apdu}}, port);
    Dissect(dir / "good.pcap", port, malformed);
    EXPECT_FALSE(malformed);

    std::vector<uint8_t> damaged = apdu;
    damaged[7] = 0x02;  // two objects counted, one present
    lumox::test::WriteTcpCapture(dir / "damaged.pcap", std::vector<Frame>{{false, damaged}}, port);
    Dissect(dir / "damaged.pcap", port, malformed);
    EXPECT_TRUE(malformed);
}

}  // namespace
