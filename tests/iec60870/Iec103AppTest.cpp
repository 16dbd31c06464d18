// lumox-app on examples/iec103-relay: its 103 controlling station reads a scripted protection
// relay over one pseudo-terminal pair, its 103 device answers a scripted control system over
// another (tests/iec60870/iec103_peer.py, written from the standard), and a pymodbus client
// reads the relay's measurands from its Modbus slave. The bytes of both lines, as the peers saw
// them, are read back by tshark's IEC 60870-5-103 dissector.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeerLines.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/Hex.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::CountPrefix;
using lumox::test::ExampleRun;
using lumox::test::HexBytes;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using lumox::test::WaitFor;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kRelayCapturePort = 2411;

ChildProcess Peer(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/iec103_peer.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess(argv);
}

struct CapturedFrame {
    bool fromMaster;
    std::vector<uint8_t> bytes;
};

// The frames a peer took ("RX") and sent ("TX"), as the line carried them.
std::vector<CapturedFrame> Frames(ChildProcess& peer, bool peerIsMaster) {
    std::vector<CapturedFrame> frames;
    for (const std::string& line : peer.Lines()) {
        const bool rx = line.rfind("RX ", 0) == 0;
        if (!rx && line.rfind("TX ", 0) != 0) continue;
        frames.push_back({rx != peerIsMaster, HexBytes(line.substr(3))});
    }
    return frames;
}

// tshark's fields of every frame of a session: the ASDU's type, COT, FUN, INF and DPI, and
// whether any frame is malformed or carries an error.
struct Dissected103 {
    std::vector<std::vector<std::string>> rows;
    bool flagged = false;
};
Dissected103 Dissect103(const fs::path& dir, const std::string& name, const std::vector<CapturedFrame>& frames) {
    const fs::path file = dir / (name + ".pcap");
    lumox::test::WriteTcpCapture(file, frames, kRelayCapturePort);
    const std::string command = "tshark -r " + file.string() + " -d tcp.port==" + std::to_string(kRelayCapturePort) +
                                ",iec60870_5_103 -T fields -E separator='|' -e iec60870_5_103.ctrlfield"
                                " -e iec60870_5_103.asdu_typeid_mon -e iec60870_5_103.asdu_typeid_ctrl"
                                " -e iec60870_5_103.cot_mon -e iec60870_5_103.cot_ctrl -e iec60870_5_103.func_type"
                                " -e iec60870_5_103.info_num -e iec60870_5_103.dpi -e iec60870_5_103.sin"
                                " -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
    Dissected103 d;
    for (auto& f : lumox::test::TsharkFields(command, 11)) {
        if (!f[9].empty() || lumox::test::ExpertError(f[10])) d.flagged = true;
        d.rows.push_back(f);
    }
    return d;
}

// A row of a monitor-direction single-object ASDU with these fields as tshark prints them (type
// and COT in hexadecimal, FUN, INF, DPI and SIN in decimal; "" matches anything).
std::string Rows(const Dissected103& d) {
    std::string text;
    for (const auto& r : d.rows) text += r.back() + "\n";
    return text;
}
bool HasRow(const Dissected103& d, const std::vector<std::string>& want) {
    for (const auto& r : d.rows) {
        const std::vector<std::string> got = {r[1], r[3], r[5], r[6], r[7], r[8]};
        bool same = true;
        for (std::size_t i = 0; i < want.size(); ++i) same = same && (want[i].empty() || want[i] == got[i]);
        if (same) return true;
    }
    return false;
}

// The three input values of the unit's Modbus slave as "%.5f %.3f %.1f", once they read as
// expected (each comes from its own message of the relay, in no fixed order) or after 60 s.
std::string ReadModbus(uint16_t port, const std::string& expected) {
    const std::string script =
        "import struct,sys,time\n"
        "from pymodbus.client import ModbusTcpClient\n"
        "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(port) + ",timeout=5,retries=0)\n"
        "end=time.monotonic()+60\n"
        "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n"
        "v=(0,0,0)\n"
        "while time.monotonic()<end:\n"
        "  r=c.read_input_registers(0,6,slave=1)\n"
        "  if not r.isError():\n"
        "    v=struct.unpack('>fff',struct.pack('>6H',*r.registers))\n"
        "    if '%.5f %.3f %.1f' % v == '" + expected + "': break\n"
        "  time.sleep(0.1)\n"
        "print('%.5f %.3f %.1f' % v)\n";
    const TempDir dir;
    const fs::path file = dir.Write("read.py", script);
    return lumox::test::CommandOutput("timeout 90 " + std::string(SystemPython()) + " " + file.string());
}

class Iec103AppTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> Environment(const std::string& extra = "") {
        std::map<std::string, std::string> env = {{"LUMOX_RUN_DIR", unit.string()},
                                                  {"LUMOX_SCADA_PORT", std::to_string(scada)},
                                                  {"LUMOX_FIELD_DEVICE", "external"}};
        env["LUMOX_EXTRA_OPTIONS"] = lumox::test::NoHourlyInterrogation(extra);
        return env;
    }
    bool LinesReady() {
        return WaitFor([&] { return fs::exists(unit / "relay-line") && fs::exists(unit / "scada-line"); }, 30000);
    }
    std::string Log() { return TempDir::Read(dir / "run.log"); }

    TempDir dir;
    fs::path unit = dir / "unit";
    uint16_t scada = porttest::FreePortNumber();
};

TEST_F(Iec103AppTest, RelayReadSynchronisedAndCommandedThroughTheGateway) {
    ExampleRun run("iec103-relay", dir / "run.log", Environment());
    ASSERT_TRUE(LinesReady()) << Log();
    const fs::path go = dir / "go";  // the relay's spontaneous data wait for it
    ChildProcess relay = Peer({"--role", "device", "--device", (unit / "relay-line").string(), "--address", "5",
                               "--common", "5", "--spontaneous-after", go.string()});
    ASSERT_TRUE(relay.WaitForLine("READY", 10000));
    // The relay's messages reach the device side's buffers once the gateway is up.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(unit / "var/errors/gateway_initialized"); }, 60000)) << Log();
    dir.Write("go", "");
    ChildProcess control = Peer({"--role", "master", "--device", (unit / "scada-line").string(), "--address", "1",
                                 "--common", "1", "--events", "1000"});
    ASSERT_TRUE(control.WaitForLine("READY", 10000));

    // The relay's trip, at its own time 10:05:59.999, goes out to the control system.
    const std::string trip = "80 11 02 5F EA 05 0A 00";
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& line : control.Lines())
                if (line.rfind("ASDU 01 ", 0) == 0 && line.find(trip) != std::string::npos) return true;
            return false;
        },
        90000))
        << Log();
    const std::string measurands = "0.99979 12.500 1234.0";
    const std::string values = ReadModbus(scada, measurands);
    // The control system's general command became the breaker command to the relay.
    EXPECT_TRUE(relay.WaitForLine("CMD 14 81 14 05 80 14 02 00", 30000)) << Log();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const std::string log = Log();

    // The measurands: 0x7FF8 of the second measurand of INF 148, the float, the counter.
    EXPECT_EQ(values.substr(0, values.find('\n')), measurands) << values << log;
    // The interrogation, ended, and the protocol initialised by its end.
    EXPECT_GE(CountPrefix(relay, "GI "), 1u);
    EXPECT_NE(log.find("GI termination"), std::string::npos);
    // The relay's clock synchronisation: 22 characters of 11 bits at 9600 baud and the line's 5 ms.
    EXPECT_NE(log.find("Timesync correction set to: 29 ms"), std::string::npos) << log;
    EXPECT_GE(CountPrefix(relay, "TS 06 81 08 05 FF 00"), 1u);
    // The control system: end of its interrogation with its scan number, its clock echoed as it
    // was sent (the day of week with it), the command acknowledged, and negatively for an
    // address no output has; every message of one object.
    EXPECT_EQ(CountPrefix(control, "ASDU 08 81 0A 01 FF 00 05"), 1u);
    EXPECT_EQ(CountPrefix(control, "ASDU 06 81 08 01 FF 00 24 77 0F 0D 70 0C 1A"), 1u);
    for (const std::string& line : control.Lines()) {
        if (line.rfind("ASDU 01 ", 0) == 0) {
            EXPECT_EQ(line.substr(8, 2), "81") << line;
        }
    }
    EXPECT_EQ(CountPrefix(control, "ASDU 01 81 14 01 80 14 02"), 1u);
    EXPECT_EQ(CountPrefix(control, "ASDU 01 81 15 01 80 63 01"), 1u);
    // The gateway's clock was not set by the control system.
    const std::string actions = TempDir::Read(unit / "var/system-actions.log");
    EXPECT_EQ(actions.find("clock"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("settimeofday"), std::string::npos) << actions;

    if (!lumox::test::HaveTshark()) return;
    const Dissected103 relayLine = Dissect103(dir.Path(), "relay", Frames(relay, false));
    const Dissected103 scadaLine = Dissect103(dir.Path(), "scada", Frames(control, true));
    EXPECT_FALSE(relayLine.flagged);
    EXPECT_FALSE(scadaLine.flagged);
    EXPECT_GT(relayLine.rows.size(), 10u);
    // Single-object ASDUs: end of interrogation, the acknowledgements with their SIN.
    EXPECT_TRUE(HasRow(scadaLine, {"0x08", "0x0a", "255", "0"})) << Rows(scadaLine);
    EXPECT_TRUE(HasRow(scadaLine, {"0x01", "0x14", "128", "20", "2", "7"}));
    EXPECT_TRUE(HasRow(scadaLine, {"0x01", "0x15", "128", "99", "1", "8"}));
    EXPECT_TRUE(HasRow(relayLine, {"0x01", "0x01", "128", "17", "2"})) << Rows(relayLine);
}

TEST_F(Iec103AppTest, AnInterrogationNeverEndedIsSentThreeTimesThenAnError) {
    ExampleRun run("iec103-relay", dir / "run.log", Environment("protocol.iec.gi-timeout=2"));
    run.AllowError("GI not ended after 3 tries");
    ASSERT_TRUE(LinesReady()) << Log();
    ChildProcess relay = Peer({"--role", "device", "--device", (unit / "relay-line").string(), "--address", "5",
                               "--common", "5", "--no-gi-end"});
    ASSERT_TRUE(relay.WaitForLine("READY", 10000));
    ASSERT_TRUE(WaitFor([&] { return Log().find("GI not ended after 3 tries") != std::string::npos; }, 90000))
        << Log();
    // The relay took the three, and no fourth comes within two more time-outs' worth.
    EXPECT_TRUE(WaitFor([&] { return CountPrefix(relay, "GI ") >= 3; }, 30000)) << Log();
    EXPECT_FALSE(WaitFor([&] { return CountPrefix(relay, "GI ") > 3; }, 5000)) << Log();
    EXPECT_TRUE(run.Stop());
    EXPECT_EQ(CountPrefix(relay, "GI "), 3u) << Log();
    const std::string log = Log();
    std::size_t again = 0;
    for (std::size_t at = log.find("sent again"); at != std::string::npos; at = log.find("sent again", at + 1)) ++again;
    EXPECT_EQ(again, 2u);
    EXPECT_EQ(log.find("GI termination"), std::string::npos);
}

}  // namespace
