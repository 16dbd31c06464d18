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
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::HexText;
using lumox::test::Obj;

namespace {

// Serves for whole frames and for bare PDUs. fromMaster tells the capture writer which side sent
// the bytes.
struct Frame {
    bool fromMaster;
    Bytes bytes;
};

// Runs a shell command and returns its output line by line, without the newlines. If the pipe
// cannot be opened the result is empty, which the callers catch by checking the line count. A line
// longer than 4095 characters would arrive in pieces.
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
        // A failed ASSERT_EQ leaves only this helper, not the test, so the captures would then be
        // missing this exchange and the later count checks fail as well.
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
    if (!lumox::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    Make({{"DI", "17", "", "", ""},
          {"DI", "18", "", "", ""},
          {"DI", "10001", "", "", ""},
          {"AI", "40001", "Int32", "", ""},
          {"AI", "40003", "Int32", "", ""},
          {"DO", "19", "", "k _do_fn15=4", ""},
          {"AO", "40101", "Float", "s", ""}});
    // The commands come first and are expected on the line before the polls. Coil 19 is sent as
    // address 0x12, one less than its number, with four coils in the byte 05. Output 40101 becomes
    // register 0x64, and 2.5 is the float 40 20 00 00 in two registers.
    DigitalCommand("DO_5", 2);
    Exchange("0F 00 12 00 04 01 05", "0F 00 12 00 04");
    AnalogCommand("AO_6", 2.5);
    Exchange("10 00 64 00 02 04 40 20 00 00", "10 00 64 00 02");
    // Neighbouring points share a request: coils 17 and 18 are read as two from address 0x10, and
    // the two Int32 values later as four registers from 0. The discrete input is answered with 82
    // 02, an exception, so that one is in the capture too.
    Exchange("01 00 10 00 02", "01 01 03");
    Exchange("02 00 00 00 01", "82 02");
    Exchange("03 00 00 00 04", "03 08 00 00 01 00 FF FF FF FE");
    // Function code and exception code of each frame.
    const std::vector<std::string> functionCodes = {"15,", "15,", "16,", "16,", "1,", "1,", "2,", "2,2", "3,", "3,"};

    lumox::test::TempDir dir;
    const auto tcpFile = dir / "modbus-tcp.pcap";
    // Port 502 is the registered Modbus/TCP port, by which tshark chooses the dissector without
    // further options.
    lumox::test::WriteTcpCapture(tcpFile, frames, 502);
    const auto tcp = Lines("tshark -r " + tcpFile.string() +
                         " -T fields -E separator=, -e mbtcp.trans_id -e modbus.func_code -e modbus.exception_code -e _ws.malformed 2>/dev/null");
    ASSERT_EQ(tcp.size(), functionCodes.size());
    // A request and its answer share a transaction number, and numbering starts at 0, so frames 0
    // and 1 expect 0 and frames 6 and 7 expect 3. The field after the last comma is the malformed
    // mark and has to be empty.
    for (std::size_t i = 0; i < tcp.size(); ++i)
        EXPECT_EQ(tcp[i], std::to_string(i / 2) + "," + functionCodes[i] + ",") << i;

    // The same PDUs as serial-line frames of unit 1.
    std::vector<Frame> rtuFrames;
    lumox::test::PortBuffers line;
    lumox::test::RecordingPeer peer(line);
    RtuMaster rtu(peer, 1);
    // Answers go through the master's Send as well, which works because a serial frame has the
    // same layout both ways: unit, PDU, CRC.
    for (const Frame& f : pdus) {
        Gateway::Port::BufferTemplate<256> pdu;
        for (uint8_t b : f.bytes) pdu.Push(b);
        rtu.Send(pdu);
        rtuFrames.push_back({f.fromMaster, line.Sent()});
    }
    const auto rtuFile = dir / "modbus-rtu.pcap";
    lumox::test::WriteTcpCapture(rtuFile, rtuFrames, 5020);
    // The -d option assigns port 5020 to the RTU dissector, and the -o option turns on its CRC
    // check, whose result is read as a field.
    const auto serial = Lines("tshark -r " + rtuFile.string() +
                            " -d tcp.port==5020,mbrtu -o mbrtu.crc_verification:TRUE -T fields -E separator=,"
                            " -e mbrtu.unit_id -e modbus.func_code -e modbus.exception_code -e mbrtu.crc16.status -e _ws.malformed 2>/dev/null");
    ASSERT_EQ(serial.size(), functionCodes.size());
    // The leading 1 is the unit number and the 1 near the end is the CRC status for a correct
    // checksum. The malformed field after it has to be empty.
    for (std::size_t i = 0; i < serial.size(); ++i) EXPECT_EQ(serial[i], "1," + functionCodes[i] + ",1,") << i;
}
