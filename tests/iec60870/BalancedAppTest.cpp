// Two lumox-app on the ends of a balanced IEC 60870-5-101 line (examples/iec101-balanced-pair, a
// socat pseudo-terminal pair): a holding register of the controlled gateway's pymodbus field
// device is read from the controlling gateway's Modbus slave, and a coil written through that
// Modbus slave ends as the field device's coil, answered back once the other gateway confirmed
// and terminated the command, and reads back as the field device holds it. socat's dump of the line, wrapped as TCP, is read back by tshark's
// IEC 60870-5-101 dissector. And one lumox-app (examples/iec101-balanced-dual) whose one balanced
// station reads and commands a scripted balanced station and serves objects to the same station.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppCapture.h"
#include "PeerLines.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::CountPrefix;
using lumox::test::ExampleRun;
using lumox::test::LastLine;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kLineCapturePort = 2404;

// Runs a pymodbus client script (its last output line).
std::string Client(const TempDir& dir, const std::string& name, const std::string& body, int seconds = 90) {
    const fs::path file = dir.Write(name, "import struct,time\nfrom pymodbus.client import ModbusTcpClient\n" + body);
    return LastLine(lumox::test::CommandOutput("timeout " + std::to_string(seconds) + " " +
                                               std::string(SystemPython()) + " " + file.string()));
}

struct LineFrame {
    bool fromMaster;
    std::vector<uint8_t> bytes;
};

// socat -x's dump ("> date length=n ..." then lines of hex octets; '>' from the controlling end)
// cut into the FT1.2 frames of each direction.
std::vector<LineFrame> LineFrames(const fs::path& log, uint32_t addressLength) {
    std::vector<LineFrame> frames;
    std::vector<uint8_t> pending[2];
    std::ifstream in(log);
    std::string line;
    int direction = -1;
    const auto cut = [&](int d) {
        std::vector<uint8_t>& p = pending[d];
        for (;;) {
            while (!p.empty() && p[0] != 0xE5 && p[0] != 0x10 && p[0] != 0x68) p.erase(p.begin());
            if (p.empty()) return;
            std::size_t size = 1;
            if (p[0] == 0x10) size = 4 + addressLength;
            if (p[0] == 0x68) {
                if (p.size() < 2) return;
                size = p[1] + 6u;
            }
            if (p.size() < size) return;
            frames.push_back({d == 0, std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(size))});
            p.erase(p.begin(), p.begin() + static_cast<long>(size));
        }
    };
    while (std::getline(in, line)) {
        if (line.rfind("> ", 0) == 0 || line.rfind("< ", 0) == 0) {
            direction = line[0] == '>' ? 0 : 1;
            continue;
        }
        if (direction < 0 || line.empty() || line[0] != ' ') continue;
        std::istringstream hex(line);
        std::string octet;
        while (hex >> octet) pending[direction].push_back(static_cast<uint8_t>(std::stoul(octet, nullptr, 16)));
        cut(direction);
    }
    return frames;
}

class BalancedAppTest : public ::testing::Test {
protected:
    std::string Log() {
        return TempDir::Read(dir / "run.log") + "\n--- controlled ---\n" +
               TempDir::Read(dir / "pair" / "controlled.log");
    }

    TempDir dir;
    uint16_t fieldPort = porttest::FreePortNumber();
    uint16_t modbusPort = porttest::FreePortNumber();
};

TEST_F(BalancedAppTest, ValuesAndCommandsCrossTheLineBetweenTwoGateways) {
    ExampleRun run("iec101-balanced-pair", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "pair").string()},
                    {"LUMOX_FIELD_PORT", std::to_string(fieldPort)},
                    {"LUMOX_MODBUS_PORT", std::to_string(modbusPort)}});
    const std::string connect = "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(modbusPort) +
                                ",timeout=5,retries=0)\n"
                                "end=time.monotonic()+60\n"
                                "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n";
    // The controlled gateway's level (16384 of 32767, scaled to 10 m) through the line.
    const auto level = [&](const std::string& expected) {
        return Client(dir, "level.py",
                      connect + "text=''\n"
                                "while time.monotonic()<end:\n"
                                "  r=c.read_input_registers(0,2,slave=1)\n"
                                "  if not r.isError():\n"
                                "    text='%.4f' % struct.unpack('>f',struct.pack('>2H',*r.registers))[0]\n"
                                "    if text=='" + expected + "': break\n"
                                "  time.sleep(0.2)\n"
                                "print(text)\n");
    };
    EXPECT_EQ(level("5.0002"), "5.0002") << Log();
    // The field device's register changes: spontaneously through both gateways.
    EXPECT_EQ(Client(dir, "write.py",
                     "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(fieldPort) + ",timeout=5,retries=0)\n"
                     "c.connect()\n"
                     "print('ok' if not c.write_register(0,32767,slave=1).isError() else 'error')\n",
                     30),
              "ok");
    EXPECT_EQ(level("10.0000"), "10.0000") << Log();
    // A coil written through the controlling gateway's Modbus slave, once that gateway is
    // initialised: answered once the field device behind the other gateway took it.
    ASSERT_TRUE(porttest::WaitUntil(
        [&] { return TempDir::Read(dir / "run.log").find("Gateway initialized") != std::string::npos; }, 60000))
        << Log();
    EXPECT_EQ(Client(dir, "coil.py",
                     std::regex_replace(connect, std::regex("timeout=5"), "timeout=20") +
                         "r=c.write_coil(0,True,slave=1)\n"
                               "print('ok' if not r.isError() else 'error %s' % r)\n"),
              "ok")
        << Log();
    // Coil 1 of a Modbus server, read until it is on or 60 s passed.
    const auto coil = [&](uint16_t port) {
        return Client(dir, "coil-" + std::to_string(port) + ".py",
                      "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(port) + ",timeout=5,retries=0)\n"
                      "end=time.monotonic()+60\n"
                      "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n"
                      "text=''\n"
                      "while time.monotonic()<end:\n"
                      "  r=c.read_coils(0,1,slave=1)\n"
                      "  text='on' if not r.isError() and r.bits[0] else 'off'\n"
                      "  if text=='on': break\n"
                      "  time.sleep(0.2)\n"
                      "print(text)\n",
                      90);
    };
    EXPECT_EQ(coil(fieldPort), "on") << Log();
    // The coil read from the controlling gateway's Modbus slave is the field device's, read
    // back by the other gateway and sent over the line as single point 300.
    EXPECT_EQ(coil(modbusPort), "on") << Log();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << Log();

    if (!lumox::test::HaveTshark()) return;
    const std::vector<LineFrame> frames = LineFrames(dir / "pair" / "line.log", 1);
    ASSERT_FALSE(frames.empty());
    const fs::path file = dir / "line.pcap";
    lumox::test::WriteTcpCapture(file, frames, kLineCapturePort);
    const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + std::to_string(kLineCapturePort) +
                                ",iec60870_101 -o iec60870_101.linkaddr_len:1 -o iec60870_101.cot_len:1"
                                " -o iec60870_101.asdu_addr_len:1 -o iec60870_101.asdu_ioa_len:2 -T fields"
                                " -E separator='|' -e iec60870_asdu.typeid -e iec60870_asdu.causetx"
                                " -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    std::string all;
    bool flagged = false;
    for (const auto& f : lumox::test::TsharkFields(command, 4)) {
        if (!f[2].empty() || lumox::test::ExpertError(f[3])) flagged = true;
        if (!f[0].empty()) all += f[0] + "/" + f[1] + " ";
    }
    EXPECT_FALSE(flagged) << all;
    // The interrogation, the float values, the pump coil read back (interrogated, then as it
    // changed, with its time), the command with its confirmation and termination.
    for (const char* want : {"100/6", "100/7", "100/10", "13/20", "13/3", "1/20", "30/3", "45/6", "45/7", "45/10"}) {
        EXPECT_NE(all.find(std::string(want) + " "), std::string::npos) << want << ": " << all;
    }
}

// One balanced station in both roles against the scripted balanced station for commands
// (iec101_balanced_commands.py): it interrogates the station and takes its values, the station's
// own interrogation gets the served single point (IOA 1000), the station's command to the served
// output 600 and its set-point to 700 are passed on to the station's 500 and 800 and confirmed and
// terminated once the station answered those, and a coil written through the Modbus slave commands
// the station's 500 as well. The station's frames are read back by tshark's 101 dissector.
TEST_F(BalancedAppTest, OneBalancedStationReadsCommandsAndServesTheSameStation) {
    ExampleRun run("iec101-balanced-dual", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_MODBUS_PORT", std::to_string(modbusPort)},
                    {"LUMOX_FIELD_DEVICE", "external"},
                    {"LUMOX_EXTRA_OPTIONS", lumox::test::NoHourlyInterrogation()}});
    const auto log = [&] { return TempDir::Read(dir / "run.log"); };
    const fs::path line = dir / "unit" / "station-line";
    ASSERT_TRUE(porttest::WaitUntil([&] { return fs::exists(line); }, 30000)) << log();
    ChildProcess station({SystemPython(), SourcePath("tests/iec60870/iec101_balanced_commands.py").string(),
                          "--device", line.string()});
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    const std::string connect = "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(modbusPort) +
                                ",timeout=20,retries=0)\n"
                                "end=time.monotonic()+60\n"
                                "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n";
    // As controlling station: the station's single point (on) and NVA 0x4000 on the Modbus slave.
    EXPECT_EQ(Client(dir, "values.py",
                     connect + "text=''\n"
                               "while time.monotonic()<end:\n"
                               "  r=c.read_input_registers(0,4,slave=1)\n"
                               "  if not r.isError():\n"
                               "    text='%g %.4f' % struct.unpack('>2f',struct.pack('>4H',*r.registers))\n"
                               "    if text=='1 0.5000': break\n"
                               "  time.sleep(0.2)\n"
                               "print(text)\n"),
              "1 0.5000")
        << log();
    // As controlled station: its interrogation answered with the served single point (IOA 1000,
    // on), its command to 600 and its set-point to 700 confirmed and terminated.
    const auto served = [&] {
        return station.HasLine("PEER-END") && station.HasLine("OWN 10 2D 01 0A 01 00 58 02 01") &&
               CountPrefix(station, "OWN 10 30 01 0A 01 00 BC 02") == 1;
    };
    EXPECT_TRUE(porttest::WaitUntil(served, 90000)) << log();
    EXPECT_TRUE(station.HasLine("PEER 7 64 01 07 01 00 00 00 14"));
    EXPECT_TRUE(station.HasLine("PEER 20 01 01 14 01 00 E8 03 01"));
    EXPECT_TRUE(station.HasLine("PEER 10 64 01 0A 01 00 00 00 14"));
    EXPECT_TRUE(station.HasLine("OWN 7 2D 01 07 01 00 58 02 01"));
    EXPECT_EQ(CountPrefix(station, "OWN 7 30 01 07 01 00 BC 02"), 1u);
    // ... which reached the station as the gateway's own command to 500 and set-point to 800.
    EXPECT_TRUE(station.HasLine("CMD 2D 01 06 01 00 F4 01 01"));
    EXPECT_EQ(CountPrefix(station, "SETPOINT 48 800 "), 1u);
    // The coil through the Modbus slave: a command of the station's 500, answered once the
    // station terminated it.
    EXPECT_EQ(Client(dir, "coil.py", connect + "r=c.write_coil(0,True,slave=1)\n"
                                               "print('ok' if not r.isError() else 'error %s' % r)\n"),
              "ok")
        << log();
    EXPECT_EQ(CountPrefix(station, "CMD 2D 01 06 01 00 F4 01 01"), 2u);
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << log();
    // The gateway interrogated the station once: the answer to the station's interrogation did not
    // take the place of its own.
    EXPECT_EQ(CountPrefix(station, "ASDU 64 01 06 01 00 00 00 14"), 1u);
    // The served single point went out spontaneously as the invalid start value at most once
    // (from the input that feeds it, not once more as an object of its own), and then on.
    std::size_t startValues = 0;
    for (const std::string& line : station.Lines()) {
        if (line.rfind("EVENT ", 0) != 0) continue;
        for (std::size_t at = line.find("E8 03 C0"); at != std::string::npos; at = line.find("E8 03 C0", at + 1)) {
            ++startValues;
        }
    }
    EXPECT_LE(startValues, 1u);
    EXPECT_TRUE(station.HasLine("EVENT 01 01 03 01 00 E8 03 01"));

    if (!lumox::test::HaveTshark()) return;
    const lumox::test::Dissected d =
        lumox::test::Dissect(dir.Path(), station,
                             "iec60870_101 -o iec60870_101.linkaddr_len:1 -o iec60870_101.cot_len:1"
                             " -o iec60870_101.asdu_addr_len:2 -o iec60870_101.asdu_ioa_len:2",
                             true, "dual");
    EXPECT_FALSE(d.flagged);
    std::string all;
    for (const auto& a : d.asdus) all += a + " ";
    for (const char* want : {"100/6", "100/7", "100/10", "1/20", "70/4", "45/6", "45/7", "45/10", "48/6",
                             "48/7", "48/10"}) {
        EXPECT_NE(all.find(std::string(want) + " "), std::string::npos) << want << ": " << all;
    }
}

}  // namespace
