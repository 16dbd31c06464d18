// A whole master session written to a capture and read back by tshark's Modbus dissectors:
// the TCP frames as Modbus/TCP, the same PDUs framed for the serial line as Modbus RTU (whose
// CRC the dissector checks). Every frame must be recognised as sent; none may be malformed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "FramingDoubles.h"
#include "MasterFixture.h"
#include "modbus/Framing.h"
#include "support/TempDir.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::HexText;
using lumox::test::Obj;

nlohmann::json lumox::test::FakeChannel::ToJson() const { return nlohmann::json::object(); }

namespace {

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

struct Frame {
    bool fromMaster;
    Bytes bytes;
};

void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v >> 8));
    out.push_back(char(v & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v & 0xFFFF));
}
template <class T>
void PutLE(std::ofstream& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) out.put(char((uint64_t(v) >> (8 * i)) & 0xFF));
}

// Raw IPv4 packets, each frame in one TCP segment between the master (port 40000) and the
// device (the given port).
void WriteCapture(const std::filesystem::path& file, const std::vector<Frame>& frames, uint16_t devicePort) {
    std::ofstream out(file, std::ios::binary);
    PutLE<uint32_t>(out, 0xA1B2C3D4);
    PutLE<uint16_t>(out, 2);
    PutLE<uint16_t>(out, 4);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 0);
    PutLE<uint32_t>(out, 65535);
    PutLE<uint32_t>(out, 101);  // raw IP
    uint32_t seq[2] = {1000, 5000};
    uint32_t usec = 0;
    for (const auto& f : frames) {
        const int from = f.fromMaster ? 0 : 1;
        std::string tcp;
        Put16(tcp, f.fromMaster ? 40000 : devicePort);
        Put16(tcp, f.fromMaster ? devicePort : 40000);
        Put32(tcp, seq[from]);
        Put32(tcp, seq[1 - from]);
        tcp.push_back(char(0x50));
        tcp.push_back(char(0x18));
        Put16(tcp, 0xFFFF);
        Put16(tcp, 0);
        Put16(tcp, 0);
        tcp.append(f.bytes.begin(), f.bytes.end());
        seq[from] += uint32_t(f.bytes.size());
        std::string ip;
        ip.push_back(char(0x45));
        ip.push_back(0);
        Put16(ip, uint16_t(20 + tcp.size()));
        Put16(ip, 0);
        Put16(ip, 0x4000);
        ip.push_back(64);
        ip.push_back(6);
        Put16(ip, 0);
        Put32(ip, f.fromMaster ? 0x7F000001 : 0x7F000002);
        Put32(ip, f.fromMaster ? 0x7F000002 : 0x7F000001);
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2) sum += (uint8_t(ip[i]) << 8) | uint8_t(ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        const uint16_t checksum = uint16_t(~sum);
        ip[10] = char(checksum >> 8);
        ip[11] = char(checksum & 0xFF);
        const std::string packet = ip + tcp;
        usec += 1000;
        PutLE<uint32_t>(out, 1700000000 + usec / 1000000);
        PutLE<uint32_t>(out, usec % 1000000);
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        PutLE<uint32_t>(out, uint32_t(packet.size()));
        out.write(packet.data(), std::streamsize(packet.size()));
    }
}

std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

class DissectorTest : public lumox::test::MasterFixture<> {
protected:
    // One exchange: the master's next request and the device's answer.
    void Exchange(const std::string& expected, const std::string& answer) {
        Bytes request = NextRequest();
        ASSERT_EQ(HexText(request), expected);
        frames.push_back({true, lastRequestFrame});
        pdus.push_back({true, request});
        Answer(Hex(answer));
        frames.push_back({false, lastAnswerFrame});
        pdus.push_back({false, Hex(answer)});
    }
    std::vector<Frame> frames;
    std::vector<Frame> pdus;
};

}  // namespace

TEST_F(DissectorTest, SessionFramesDissectCleanly) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Make({{"DI", "17", "", "", ""},
          {"DI", "18", "", "", ""},
          {"DI", "10001", "", "", ""},
          {"AI", "40001", "Int32", "", ""},
          {"AI", "40003", "Int32", "", ""},
          {"DO", "19", "", "k _do_fn15=4", ""},
          {"AO", "40101", "Float", "s", ""}});
    DigitalCommand("DO_5", 2);
    Exchange("0F 00 12 00 04 01 05", "0F 00 12 00 04");
    AnalogCommand("AO_6", 2.5);
    Exchange("10 00 64 00 02 04 40 20 00 00", "10 00 64 00 02");
    Exchange("01 00 10 00 02", "01 01 03");
    Exchange("02 00 00 00 01", "82 02");
    Exchange("03 00 00 00 04", "03 08 00 00 01 00 FF FF FF FE");
    // Function code and exception code of each frame.
    const std::vector<std::string> functionCodes = {"15,", "15,", "16,", "16,", "1,", "1,", "2,", "2,2", "3,", "3,"};

    lumox::test::TempDir dir;
    const auto tcpFile = dir / "modbus-tcp.pcap";
    WriteCapture(tcpFile, frames, 502);
    const auto tcp = Lines("tshark -r " + tcpFile.string() +
                         " -T fields -E separator=, -e mbtcp.trans_id -e modbus.func_code -e modbus.exception_code -e _ws.malformed 2>/dev/null");
    ASSERT_EQ(tcp.size(), functionCodes.size());
    for (std::size_t i = 0; i < tcp.size(); ++i)
        EXPECT_EQ(tcp[i], std::to_string(i / 2) + "," + functionCodes[i] + ",") << i;

    // The same PDUs as serial-line frames of unit 1.
    std::vector<Frame> rtuFrames;
    lumox::test::PortBuffers line;
    lumox::test::RecordingPeer peer(line);
    RtuMaster rtu(peer, 1);
    for (const Frame& f : pdus) {
        Gateway::Port::BufferTemplate<256> pdu;
        for (uint8_t b : f.bytes) pdu.Push(b);
        rtu.Send(pdu);
        rtuFrames.push_back({f.fromMaster, line.Sent()});
    }
    const auto rtuFile = dir / "modbus-rtu.pcap";
    WriteCapture(rtuFile, rtuFrames, 5020);
    const auto serial = Lines("tshark -r " + rtuFile.string() +
                            " -d tcp.port==5020,mbrtu -o mbrtu.crc_verification:TRUE -T fields -E separator=,"
                            " -e mbrtu.unit_id -e modbus.func_code -e modbus.exception_code -e mbrtu.crc16.status -e _ws.malformed 2>/dev/null");
    ASSERT_EQ(serial.size(), functionCodes.size());
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(serial[i], "1," + functionCodes[i] + ",1,") << i;
}
