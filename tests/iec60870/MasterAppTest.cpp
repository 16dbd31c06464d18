// lumox-app on examples/iec104-master: its 104 controlling station reads a scripted outstation
// (tests/iec60870/iec104_outstation.py, written from the standard) and a pymodbus client reads
// the values from its Modbus slave; the APDUs as the outstation saw them are read back by
// tshark's IEC 60870-5-104 dissector. And the same gateway against a second lumox-app on
// examples/iec104-road, whose field device is a pymodbus server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PeerLines.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/Hex.h"
#include "support/TcpCapture.h"
#include "AppCapture.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::CountPrefix;
using lumox::test::Dissect;
using lumox::test::Dissected;
using lumox::test::ExampleRun;
using lumox::test::HexBytes;
using lumox::test::LastLine;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using lumox::test::WaitFor;
namespace fs = std::filesystem;

namespace {

const char* const kInterrogation = "ASDU 64 01 06 00 01 00 00 00 00 14";

std::size_t CountIn(const std::string& text, const std::string& what, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The gateway's Modbus slave: the floats (nine: input registers 30001-30018), printed once they
// equal the expected text or after 60 s.
std::string ReadValues(uint16_t port, const std::string& expected, int floats = 9) {
    const std::string count = std::to_string(floats);
    const std::string script =
        "import struct,sys,time\n"
        "from pymodbus.client import ModbusTcpClient\n"
        "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(port) + ",timeout=5,retries=0)\n"
        "end=time.monotonic()+60\n"
        "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n"
        "text=''\n"
        "while time.monotonic()<end:\n"
        "  r=c.read_input_registers(0," + std::to_string(2 * floats) + ",slave=1)\n"
        "  if not r.isError():\n"
        "    v=struct.unpack('>" + count + "f',struct.pack('>" + std::to_string(2 * floats) + "H',*r.registers))\n"
        "    text=' '.join('%g' % x for x in v)\n"
        "    if text=='" + expected + "': break\n"
        "  time.sleep(0.2)\n"
        "print(text)\n";
    const TempDir dir;
    const fs::path file = dir.Write("read.py", script);
    return LastLine(lumox::test::CommandOutput("timeout 90 " + std::string(SystemPython()) + " " + file.string()));
}

// The client's writes on the gateway's Modbus slave, in order, each answered or not within 45 s:
// "coil <n>" (on) or "register <n> <value>"; one line per write, "ok" or "error <exception code>".
std::vector<std::string> Write(uint16_t port, const std::vector<std::string>& writes) {
    std::string list;
    for (const std::string& w : writes) list += "'" + w + "',";
    const std::string script =
        "import time\n"
        "from pymodbus.client import ModbusTcpClient\n"
        "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(port) + ",timeout=45,retries=0)\n"
        "end=time.monotonic()+60\n"
        "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n"
        "for w in [" + list + "]:\n"
        "  f=w.split()\n"
        "  if f[0]=='coil': r=c.write_coil(int(f[1]),len(f)<3 or f[2]!='0',slave=1)\n"
        "  elif f[0]=='coils': r=c.write_coils(int(f[1]),[b=='1' for b in f[2].split(',')],slave=1)\n"
        "  else: r=c.write_register(int(f[1]),int(f[2])&0xFFFF,slave=1)\n"
        "  print('RESULT '+('error %s' % getattr(r,'exception_code','-') if r.isError() else 'ok'),flush=True)\n";
    const TempDir dir;
    const fs::path file = dir.Write("write.py", script);
    const std::string output =
        lumox::test::CommandOutput("timeout 240 " + std::string(SystemPython()) + " " + file.string() + " 2>&1");
    std::vector<std::string> results;
    for (std::size_t at = output.find("RESULT "); at != std::string::npos; at = output.find("RESULT ", at + 1)) {
        results.push_back(output.substr(at + 7, output.find('\n', at) - at - 7));
    }
    // What went wrong shows in the comparison.
    if (results.size() != writes.size()) results.push_back(output);
    return results;
}

// The gateway of that log has initialised its objects: commands pass from then on.
bool Initialised(const fs::path& log) {
    return WaitFor([&] { return TempDir::Read(log).find("Gateway initialized") != std::string::npos; }, 60000);
}

// The ASDUs the outstation took, in order, from the first of that type on; clock
// synchronisations (C_CS_NA_1) left out.
std::vector<std::string> Taken(ChildProcess& outstation, const std::string& firstPrefix) {
    std::vector<std::string> asdus;
    for (const std::string& line : outstation.Lines()) {
        if (line.rfind("ASDU ", 0) != 0 || line.rfind("ASDU 67 ", 0) == 0) continue;
        if (asdus.empty() && line.rfind("ASDU " + firstPrefix, 0) != 0) continue;
        asdus.push_back(line.substr(5));
    }
    return asdus;
}

// The options of tshark's 101 dissector for the 101 example's layout.
const char* const kDissector101 =
    "iec60870_101 -o iec60870_101.linkaddr_len:1 -o iec60870_101.cot_len:1"
    " -o iec60870_101.asdu_addr_len:1 -o iec60870_101.asdu_ioa_len:2";

// tshark finds no fault in the outstation's frames, and each wanted "<type>/<cause>" among them.
void ExpectDissected(const fs::path& dir, ChildProcess& outstation, const std::vector<std::string>& wanted,
                     const std::string& dissector = "iec60870_104") {
    const Dissected d = Dissect(dir, outstation, dissector);
    EXPECT_FALSE(d.flagged);
    std::string all;
    for (const auto& a : d.asdus) all += a + " ";
    for (const std::string& want : wanted) EXPECT_NE(all.find(want + " "), std::string::npos) << want << ": " << all;
}

class MasterAppTest : public ::testing::Test {
protected:
    ChildProcess Outstation(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/iec104_outstation.py").string(),
                                         "--port", std::to_string(outstationPort)};
        argv.insert(argv.end(), options.begin(), options.end());
        return ChildProcess(argv);
    }
    std::map<std::string, std::string> Environment(const std::string& extraOptions = "") {
        std::map<std::string, std::string> env = {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                                  {"LUMOX_OUTSTATION_PORT", std::to_string(outstationPort)},
                                                  {"LUMOX_MODBUS_PORT", std::to_string(modbusPort)},
                                                  {"LUMOX_TIMESYNC_INTERVAL", "00:00:03"},
                                                  {"LUMOX_FIELD_DEVICE", "external"}};
        env["LUMOX_EXTRA_OPTIONS"] = lumox::test::NoHourlyInterrogation(extraOptions);
        return env;
    }
    std::string Log() { return TempDir::Read(dir / "run.log"); }
    // The environment of examples/iec104-road as this gateway's outstation, its field device at
    // fieldPort.
    std::map<std::string, std::string> RoadEnvironment(uint16_t fieldPort) {
        return {{"LUMOX_RUN_DIR", (dir / "road").string()},
                {"LUMOX_FIELD_PORT", std::to_string(fieldPort)},
                {"LUMOX_SCADA_PORT", std::to_string(outstationPort)}};
    }
    // The road's controlled station listens: this gateway's controlling station connects at once.
    bool RoadListens() {
        const std::string listening = "Listening for connections on 127.0.0.1:" + std::to_string(outstationPort);
        return WaitFor([&] { return TempDir::Read(dir / "road.log").find(listening) != std::string::npos; }, 60000);
    }
    // The road's level (IOA 200, float) and counter as this gateway's Modbus slave serves them
    // ("<level %.4f> <counter>"), once they equal the expected text or after 60 s.
    std::string RoadValues(const std::string& expected) {
        const std::string script =
            "import struct,time\n"
            "from pymodbus.client import ModbusTcpClient\n"
            "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(modbusPort) + ",timeout=5,retries=0)\n"
            "end=time.monotonic()+60\n"
            "while not c.connect() and time.monotonic()<end: time.sleep(0.2)\n"
            "text=''\n"
            "while time.monotonic()<end:\n"
            "  r=c.read_input_registers(2,2,slave=1)\n"
            "  n=c.read_input_registers(10,2,slave=1)\n"
            "  if not r.isError() and not n.isError():\n"
            "    text='%.4f %g' % (struct.unpack('>f',struct.pack('>2H',*r.registers))[0],"
            "struct.unpack('>f',struct.pack('>2H',*n.registers))[0])\n"
            "    if text=='" + expected + "': break\n"
            "  time.sleep(0.2)\n"
            "print(text)\n";
        const fs::path file = dir.Write("registers.py", script);
        return LastLine(
            lumox::test::CommandOutput("timeout 90 " + std::string(SystemPython()) + " " + file.string()));
    }
    // The 101 example's scripted outstation, on the line the example made.
    ChildProcess LineOutstation() {
        const fs::path line = dir / "unit" / "outstation-line";
        EXPECT_TRUE(WaitFor([&] { return fs::exists(line); }, 30000)) << Log();
        return ChildProcess({SystemPython(), SourcePath("tests/iec60870/iec101_outstation.py").string(), "--device",
                             line.string()});
    }

    TempDir dir;
    uint16_t outstationPort = porttest::FreePortNumber();
    uint16_t modbusPort = porttest::FreePortNumber();
};

TEST_F(MasterAppTest, AnOutstationIsInterrogatedReadAndSynchronised) {
    // After its values the outstation confirms a reset process as if the gateway had asked for one.
    ChildProcess outstation = Outstation({"--reset-confirmation"});
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    auto env = Environment();
    env["LUMOX_REMOTE_RESET"] = "true";
    ExampleRun run("iec104-master", dir / "run.log", env);
    // The double point 101 (on), NVA 0x4000, SVA -1234, the float, VTI 0xC5 (-59), the counter
    // (spontaneous after the interrogation), the CP56-tagged float, the single points.
    const std::string values = ReadValues(modbusPort, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1");
    // The core's periodic clock synchronisation: C_CS activations.
    EXPECT_TRUE(WaitFor([&] { return CountPrefix(outstation, "ASDU 67 01 06 00 01 00 00 00 00") >= 2; }, 30000))
        << Log();
    // The reset confirmation ended there: the gateway goes on running.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const std::string& l : outstation.Lines())
                if (l.rfind("TX ", 0) == 0 && l.find(" 69 01 07 00 01 00 00 00 00 01") != std::string::npos) return true;
            return false;
        },
        10000));
    EXPECT_FALSE(run.EndsWithin(std::chrono::seconds(2)));
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const std::string log = Log();
    EXPECT_EQ(values, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1") << log;
    EXPECT_EQ(log.find("Reset process"), std::string::npos) << log;

    // STARTDT first, then one interrogation (QOI 20, cause 6).
    const auto& lines = outstation.Lines();
    std::size_t startdt = lines.size();
    std::size_t firstAsdu = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (startdt == lines.size() && lines[i] == "U 07") startdt = i;
        if (firstAsdu == lines.size() && lines[i].rfind("ASDU ", 0) == 0) firstAsdu = i;
    }
    EXPECT_LT(startdt, firstAsdu);
    EXPECT_EQ(CountPrefix(outstation, kInterrogation), 1u) << log;
    // Initialised once, by the interrogation's end.
    const std::size_t sent = log.find("[Master] Send GI");
    ASSERT_NE(sent, std::string::npos);
    EXPECT_EQ(CountIn(log, "Protocol initialized", sent), 1u) << log;
    // The clock in the protocol's time (UTC: no time zone in the setup): today's date.
    for (const std::string& line : lines) {
        if (line.rfind("ASDU 67 01 06", 0) != 0) continue;
        const std::vector<uint8_t> asdu = HexBytes(line.substr(5));
        ASSERT_EQ(asdu.size(), 16u);
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        EXPECT_EQ(asdu[15], utc.tm_year % 100);
        EXPECT_EQ(asdu[14], utc.tm_mon + 1);
        break;
    }

    if (!lumox::test::HaveTshark()) return;
    ExpectDissected(dir.Path(), outstation,
                    {"100/6", "100/7", "100/10", "1/20", "3/20", "9/20", "11/20", "13/20", "5/20", "15/3", "30/3",
                     "36/3", "103/6", "103/7", "105/7"});
}

TEST_F(MasterAppTest, ARefusedInterrogationIsSentAgainFiveSecondsLater) {
    ChildProcess outstation = Outstation({"--refuse", "1"});
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    ExampleRun run("iec104-master", dir / "run.log", Environment());
    ASSERT_TRUE(WaitFor([&] { return CountPrefix(outstation, kInterrogation) >= 1; }, 60000)) << Log();
    // The interval as the outstation took the two interrogations: the test sees its lines late
    // on a loaded machine, by more than the margin sometimes. Each "GI <t>" line follows the
    // interrogation's own line.
    ASSERT_TRUE(WaitFor([&] { return CountPrefix(outstation, "GI ") >= 2; }, 30000)) << Log();
    std::vector<double> times;
    for (const std::string& line : outstation.Lines())
        if (line.rfind("GI ", 0) == 0) times.push_back(std::stod(line.substr(3)));
    ASSERT_GE(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 4.5);
    const std::string values = ReadValues(modbusPort, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1");
    EXPECT_TRUE(run.Stop());
    const std::string log = Log();
    EXPECT_EQ(values, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1") << log;
    EXPECT_EQ(CountIn(log, "GI refused by the outstation: sent again in 5 s (try 2 of 3)"), 1u) << log;
    EXPECT_EQ(CountPrefix(outstation, kInterrogation), 2u);
}

TEST_F(MasterAppTest, AnInterrogationNeverEndedIsSentThreeTimesThenAnError) {
    ChildProcess outstation = Outstation({"--no-gi-end"});
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    ExampleRun run("iec104-master", dir / "run.log", Environment("protocol.iec.gi-timeout=2"));
    run.AllowError("not ended after 3 tries");
    ASSERT_TRUE(WaitFor([&] { return Log().find("not ended after 3 tries") != std::string::npos; }, 90000)) << Log();
    // Two more time-outs' worth: no fourth interrogation.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(run.Stop());
    const std::string log = Log();
    EXPECT_EQ(CountPrefix(outstation, kInterrogation), 3u) << log;
    EXPECT_EQ(CountIn(log, "sent again (try"), 2u) << log;
    const std::size_t sent = log.find("[Master] Send GI");
    ASSERT_NE(sent, std::string::npos);
    EXPECT_EQ(CountIn(log, "Protocol initialized", sent), 0u) << log;
}

// Commands of the Modbus client through the controlling station: the breaker selected, then
// executed (the client's answer after the outstation's termination), the interrogation of group 3
// and the reset process as function objects (the reset resets nothing here), and the three
// set-points as the outstation receives them, scaled by their types.
TEST_F(MasterAppTest, CommandsAndSetPointsReachTheOutstationAndEndWithItsAnswers) {
    ChildProcess outstation = Outstation();
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    auto env = Environment();
    env["LUMOX_REMOTE_RESET"] = "true";
    ExampleRun run("iec104-master", dir / "run.log", env);
    ASSERT_EQ(ReadValues(modbusPort, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1"),
              "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1")
        << Log();
    ASSERT_TRUE(Initialised(dir / "run.log")) << Log();
    const auto results = Write(modbusPort, {"coil 0", "coil 1", "coil 2", "register 0 50", "register 1 -5",
                                            "register 2 7"});
    EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok"})) << Log();
    EXPECT_FALSE(run.EndsWithin(std::chrono::seconds(1)));
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const std::string log = Log();
    EXPECT_EQ(Taken(outstation, "2D"), (std::vector<std::string>{
                                           "2D 01 06 00 01 00 90 01 00 81",  // select, ON
                                           "2D 01 06 00 01 00 90 01 00 01",  // execute
                                           "64 01 06 00 01 00 00 00 00 17",  // C_IC, QOI 23
                                           "69 01 06 00 01 00 00 00 00 01",  // C_RP, QRP 1
                                           "30 01 06 00 01 00 F4 01 00 FF 3F 00",     // 50 of 0..100
                                           "31 01 06 00 01 00 F5 01 00 FB FF 00",     // -5
                                           "32 01 06 00 01 00 F6 01 00 00 00 E0 40 00",  // 7.0
                                       }))
        << log;
    EXPECT_NE(log.find("Do exec after successful select"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reset process"), std::string::npos) << log;

    if (!lumox::test::HaveTshark()) return;
    ExpectDissected(dir.Path(), outstation,
                    {"45/6", "45/7", "45/10", "105/6", "105/7", "48/6", "48/7", "48/10", "49/10", "50/10"});
}

// A coil bound to a function object triggers it by 1 alone, in both examples: coil 00002 (the
// interrogation of group 3) and 00003 (the reset of the outstation's process) written 0, alone or
// in a block of coils, are answered and send the outstation nothing; the block's breaker coil is
// selected and executed, and the block answered once it is; 00003 written 1 resets.
TEST_F(MasterAppTest, ACoilOfAFunctionObjectWrittenZeroSendsNothing) {
    struct Example {
        const char* name;
        bool line;
        std::vector<std::string> taken;
    };
    const Example examples[] = {
        {"iec104-master", false,
         {"2D 01 06 00 01 00 90 01 00 81", "2D 01 06 00 01 00 90 01 00 01", "69 01 06 00 01 00 00 00 00 01"}},
        {"iec101-master", true, {"2D 01 06 01 90 01 81", "2D 01 06 01 90 01 01", "69 01 06 01 00 00 01"}},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        outstationPort = porttest::FreePortNumber();
        modbusPort = porttest::FreePortNumber();
        auto env = Environment();
        env["LUMOX_RUN_DIR"] = (dir / example.name).string();
        std::optional<ChildProcess> outstation;
        if (!example.line) {
            outstation.emplace(std::vector<std::string>{SystemPython(),
                                                        SourcePath("tests/iec60870/iec104_outstation.py").string(),
                                                        "--port", std::to_string(outstationPort)});
            ASSERT_TRUE(outstation->WaitForLine("READY", 10000));
        } else {
            env.erase("LUMOX_OUTSTATION_PORT");
        }
        ExampleRun run(example.name, dir / "run.log", env);
        if (example.line) {
            const fs::path line = dir / example.name / "outstation-line";
            ASSERT_TRUE(WaitFor([&] { return fs::exists(line); }, 30000)) << Log();
            outstation.emplace(std::vector<std::string>{
                SystemPython(), SourcePath("tests/iec60870/iec101_outstation.py").string(), "--device", line.string()});
            ASSERT_TRUE(outstation->WaitForLine("READY", 10000));
        }
        ASSERT_TRUE(Initialised(dir / "run.log")) << Log();
        EXPECT_EQ(Write(modbusPort, {"coil 1 0", "coil 2 0", "coils 0 1,0,0", "coil 2 0", "coil 2"}),
                  (std::vector<std::string>(5, "ok")))
            << Log();
        EXPECT_TRUE(run.Stop());
        EXPECT_EQ(Taken(*outstation, "2D"), example.taken) << Log();
        EXPECT_EQ(CountIn(Log(), "is off: nothing sent"), 5u) << Log();
        fs::remove(dir / "run.log");
    }
}

// An outstation that never terminates: a set-point at an address it does not know ends negatively
// at once (cause 47), the executed command at its time-out (2 x t1, here 2 x 6 s); a protocol that
// expects no terminations ends the command and the set-point with the confirmation.
TEST_F(MasterAppTest, CommandsWithoutTerminationOrRefusedEndNegatively) {
    {
        ChildProcess outstation = Outstation({"--no-actterm", "--unknown-ioa", "502"});
        ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
        auto env = Environment();
        env["LUMOX_T1"] = "6";
        env["LUMOX_T2"] = "4";
        ExampleRun run("iec104-master", dir / "run.log", env);
        run.AllowError("Exec resp negative");
        ASSERT_TRUE(Initialised(dir / "run.log")) << Log();
        EXPECT_EQ(Write(modbusPort, {"register 2 7"}), (std::vector<std::string>{"error 4"})) << Log();
        // The client's connection may end before the command does (the Modbus channel's own
        // time-out); the command's end shows in the log.
        const auto began = std::chrono::steady_clock::now();
        Write(modbusPort, {"coil 0"});
        EXPECT_TRUE(WaitFor([&] { return Log().find("ActTerm watchdog expired for DO object") != std::string::npos; },
                            60000))
            << Log();
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(11));
        EXPECT_TRUE(WaitFor([&] { return CountIn(Log(), "Exec resp negative") == 2; }, 10000)) << Log();
        EXPECT_TRUE(run.Stop());
    }
    // A second outstation that never terminates, a gateway that expects no terminations.
    outstationPort = porttest::FreePortNumber();
    modbusPort = porttest::FreePortNumber();
    ChildProcess second = Outstation({"--no-actterm"});
    ASSERT_TRUE(second.WaitForLine("READY", 10000));
    auto env = Environment();
    env["LUMOX_RUN_DIR"] = (dir / "unit2").string();
    env["LUMOX_EXPECT_ACT_TERM"] = "false";
    ExampleRun run("iec104-master", dir / "run2.log", env);
    ASSERT_TRUE(Initialised(dir / "run2.log")) << TempDir::Read(dir / "run2.log");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Write(modbusPort, {"coil 0", "register 1 -5"}), (std::vector<std::string>{"ok", "ok"}))
        << TempDir::Read(dir / "run2.log");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(run.Stop());
}

// The unbalanced 101 controlling station polls a scripted FT1.2 secondary on a socat
// pseudo-terminal pair: the same values, one interrogation, and the clock synchronisation with the
// 21 ms its frame takes at 9600 baud 8N1 (one-octet common address, two-octet object address).
TEST_F(MasterAppTest, AnUnbalancedLineOutstationIsPolledInterrogatedAndSynchronised) {
    auto env = Environment();
    env.erase("LUMOX_OUTSTATION_PORT");
    ExampleRun run("iec101-master", dir / "run.log", env);
    ChildProcess outstation = LineOutstation();
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    const std::string values = ReadValues(modbusPort, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1");
    EXPECT_TRUE(WaitFor([&] { return CountPrefix(outstation, "ASDU 67 01 06 01 00 00") >= 2; }, 30000)) << Log();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const std::string log = Log();
    EXPECT_EQ(values, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1") << log;
    EXPECT_EQ(CountPrefix(outstation, "ASDU 64 01 06 01 00 00 14"), 1u) << log;
    EXPECT_EQ(CountIn(log, "Timesync correction set to: 21 ms"), 1u) << log;
    const std::size_t sent = log.find("[Master] Send GI");
    ASSERT_NE(sent, std::string::npos);
    EXPECT_EQ(CountIn(log, "Protocol initialized", sent), 1u) << log;

    if (!lumox::test::HaveTshark()) return;
    ExpectDissected(dir.Path(), outstation,
                    {"100/6", "100/7", "100/10", "1/20", "3/20", "9/20", "11/20", "13/20", "5/20", "15/3", "30/3",
                     "36/3", "103/6", "103/7"},
                    kDissector101);
}

// The same commands and set-points over the unbalanced 101 line (one-octet cause and common
// address, two-octet object address): answered by the outstation as class 1 data.
TEST_F(MasterAppTest, CommandsAndSetPointsPassOverTheUnbalancedLine) {
    auto env = Environment();
    env.erase("LUMOX_OUTSTATION_PORT");
    ExampleRun run("iec101-master", dir / "run.log", env);
    ChildProcess outstation = LineOutstation();
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    ASSERT_EQ(ReadValues(modbusPort, "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1"),
              "1 0.500015 -1234 12.5 -59 123457 -7.25 1 1")
        << Log();
    ASSERT_TRUE(Initialised(dir / "run.log")) << Log();
    const auto results = Write(modbusPort, {"coil 0", "coil 1", "coil 2", "register 0 50", "register 1 -5",
                                            "register 2 7"});
    EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok"})) << Log();
    EXPECT_TRUE(run.Stop());
    EXPECT_EQ(Taken(outstation, "2D"), (std::vector<std::string>{
                                           "2D 01 06 01 90 01 81",
                                           "2D 01 06 01 90 01 01",
                                           "64 01 06 01 00 00 17",
                                           "69 01 06 01 00 00 01",
                                           "30 01 06 01 F4 01 FF 3F 00",
                                           "31 01 06 01 F5 01 FB FF 00",
                                           "32 01 06 01 F6 01 00 00 E0 40 00",
                                       }))
        << Log();

    if (!lumox::test::HaveTshark()) return;
    ExpectDissected(dir.Path(), outstation, {"45/6", "45/7", "45/10", "105/6", "105/7", "48/10", "49/10", "50/10"},
                    kDissector101);
}

// The balanced 101 station on a socat pseudo-terminal pair against a scripted balanced station:
// the link started by both, the station's interrogation refused once and sent again 5 s later,
// its values on the Modbus slave, its own interrogation answered once the gateway is initialised,
// the periodic clock synchronisation with the 22 ms its frame takes at 9600 baud 8N1.
TEST_F(MasterAppTest, ABalancedLineStationIsInterrogatedAnsweredAndSynchronised) {
    auto env = Environment();
    env.erase("LUMOX_OUTSTATION_PORT");
    ExampleRun run("iec101-balanced", dir / "run.log", env);
    const fs::path line = dir / "unit" / "station-line";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(line); }, 30000)) << Log();
    ChildProcess station({SystemPython(), SourcePath("tests/iec60870/iec101_balanced_station.py").string(),
                          "--device", line.string(), "--refuse", "1"});
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    // Single point on, double point on, the three-octet-tagged single point on, NVA 0x4000,
    // SVA -1234, the counter.
    const std::string values = ReadValues(modbusPort, "1 1 1 0.500015 -1234 123456", 6);
    EXPECT_TRUE(WaitFor(
        [&] { return station.HasLine("PEER-END") && CountPrefix(station, "ASDU 67 01 06 01 00 00 00") >= 2; }, 40000))
        << Log();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const std::string log = Log();
    EXPECT_EQ(values, "1 1 1 0.500015 -1234 123456") << log;
    EXPECT_EQ(CountIn(log, "Timesync correction set to: 22 ms"), 1u) << log;
    std::vector<double> gi;
    for (const std::string& l : station.Lines()) {
        if (l.rfind("GI ", 0) == 0) gi.push_back(std::stod(l.substr(3)));
    }
    ASSERT_GE(gi.size(), 2u) << log;
    EXPECT_GE(gi[1] - gi[0], 4.5);
    EXPECT_TRUE(station.HasLine("PEER 10 64 01 0A 01 00 00 00 14"));

    if (!lumox::test::HaveTshark()) return;
    const Dissected d = Dissect(dir.Path(), station,
                                "iec60870_101 -o iec60870_101.linkaddr_len:1 -o iec60870_101.cot_len:1"
                                " -o iec60870_101.asdu_addr_len:2 -o iec60870_101.asdu_ioa_len:2");
    EXPECT_FALSE(d.flagged);
    std::string all;
    for (const auto& a : d.asdus) all += a + " ";
    for (const char* want : {"100/6", "100/7", "100/10", "1/20", "31/20", "9/20", "11/20", "15/3", "103/3", "2/3",
                             "103/6", "103/7"}) {
        EXPECT_NE(all.find(std::string(want) + " "), std::string::npos) << want << ": " << all;
    }
}

// The balanced 101 station's line is cut three times by its peer (iec101_balanced_station.py
// --outage), each cut spanning the clock synchronisation interval (10 s): for 24 s, so that the
// station gives the peer up and the line comes back while it waits to poll the peer again, for
// 18 s and for 5 s. The peer asks on its own (a link test after 2 quiet seconds, its status
// requests once its link is lost): its first request after each cut is answered within the
// round trip, and no answer comes that it did not ask for. After each cut one clock
// synchronisation, never two close together.
TEST_F(MasterAppTest, ABalancedLineStationIsAnsweredAtOnceAndSynchronisedOnceAfterEachOutage) {
    auto env = Environment();
    env.erase("LUMOX_OUTSTATION_PORT");
    env["LUMOX_TIMESYNC_INTERVAL"] = "00:00:10";
    ExampleRun run("iec101-balanced", dir / "run.log", env);
    const fs::path line = dir / "unit" / "station-line";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(line); }, 30000)) << Log();
    ChildProcess station({SystemPython(), SourcePath("tests/iec60870/iec101_balanced_station.py").string(), "--device",
                          line.string(), "--idle", "2", "--outage", "1:24", "--outage", "3:18", "--outage", "7:5"});
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    const auto peerLines = [&] {
        std::string text;
        for (const std::string& l : station.Lines())
            if (l.rfind("RX ", 0) != 0 && l.rfind("TX ", 0) != 0) text += l + "\n";
        return text;
    };
    ASSERT_TRUE(WaitFor([&] { return CountPrefix(station, "DONE ") == 1; }, 200000)) << peerLines() << Log();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    const auto time = [](const std::string& l) { return std::stod(l.substr(l.find(' ') + 1)); };
    std::vector<double> syncs;
    std::vector<double> backs;
    double askedAfterBack = -1;
    std::vector<double> firstAnswerDelays;
    std::size_t unasked = 0;
    bool up = false;
    for (const std::string& l : station.Lines()) {
        if (l == "UP") up = true;
        if (l.rfind("SYNC ", 0) == 0) syncs.push_back(time(l));
        if (l.rfind("UNASKED ", 0) == 0 && up) {
            ++unasked;
            ADD_FAILURE() << l;
        }
        if (l.rfind("BACK ", 0) == 0) {
            backs.push_back(time(l));
            askedAfterBack = 0;
        }
        if (l.rfind("ASKED ", 0) == 0 && askedAfterBack == 0) askedAfterBack = time(l);
        if (l.rfind("ANSWERED ", 0) == 0 && askedAfterBack > 0) {
            firstAnswerDelays.push_back(time(l) - askedAfterBack);
            askedAfterBack = -1;
        }
    }
    ASSERT_EQ(backs.size(), 3u) << Log();
    ASSERT_EQ(firstAnswerDelays.size(), 3u);
    for (double delay : firstAnswerDelays) EXPECT_LE(delay, 1.0) << "the first request after a cut was answered late";
    EXPECT_EQ(unasked, 0u);
    // One synchronisation after each cut, before the interval falls due again.
    for (double back : backs) {
        std::size_t after = 0;
        for (double t : syncs) after += t > back && t < back + 4.0 ? 1 : 0;
        EXPECT_EQ(after, 1u) << "after the cut that ended at " << back;
    }
    for (std::size_t i = 1; i < syncs.size(); ++i)
        EXPECT_GE(syncs[i] - syncs[i - 1], 4.0) << "synchronisations " << i - 1 << " and " << i;
    // The long cut outlasted the station's tries: it gave the peer up, and polled again when the
    // peer sent.
    const std::string log = Log();
    EXPECT_GE(CountIn(log, "polling again in 20 s, or as soon as the peer sends"), 1u) << log;
    EXPECT_GE(CountIn(log, "The peer sends again: polling resumes at once"), 1u) << log;
}

// The master against a second gateway: examples/iec104-road serves its pymodbus field device's
// tank level over 104; a changed holding register reaches this gateway's Modbus slave.
TEST_F(MasterAppTest, AnotherGatewaysFieldDeviceIsReadThroughItsControlledStation) {
    const uint16_t fieldPort = porttest::FreePortNumber();
    ExampleRun road("iec104-road", dir / "road.log", RoadEnvironment(fieldPort));
    ASSERT_TRUE(RoadListens()) << TempDir::Read(dir / "road.log");
    ExampleRun run("iec104-master", dir / "run.log", Environment());
    // The road's level 16384 of 32767 scaled to 10 m (IOA 200, float) and its counter 1234.
    EXPECT_EQ(RoadValues("5.0002 1234"), "5.0002 1234") << Log() << TempDir::Read(dir / "road.log");
    // The field device's register changes: the level goes spontaneously through both gateways.
    const std::string write =
        "from pymodbus.client import ModbusTcpClient\n"
        "c=ModbusTcpClient('127.0.0.1',port=" + std::to_string(fieldPort) + ",timeout=5,retries=0)\n"
        "c.connect()\n"
        "print('ok' if not c.write_register(0,32767,slave=1).isError() else 'error')\n";
    const fs::path writer = dir.Write("write.py", write);
    EXPECT_EQ(LastLine(lumox::test::CommandOutput("timeout 30 " + std::string(SystemPython()) + " " + writer.string())),
              "ok");
    EXPECT_EQ(RoadValues("10.0000 1234"), "10.0000 1234") << Log();
    EXPECT_TRUE(run.Stop());
    EXPECT_TRUE(road.Stop());
}

// A command through both gateways: the client's coil write on this gateway's Modbus slave leaves
// its controlling station as C_SC_NA_1 (selected, then executed) to examples/iec104-road's
// controlled station, whose Modbus master writes the pump coil of its pymodbus field device; the
// client is answered once that device took it.
TEST_F(MasterAppTest, ACoilWriteEndsAsACoilOnTheOtherGatewaysFieldDevice) {
    const uint16_t fieldPort = porttest::FreePortNumber();
    ExampleRun road("iec104-road", dir / "road.log", RoadEnvironment(fieldPort));
    ASSERT_TRUE(RoadListens()) << TempDir::Read(dir / "road.log");
    ExampleRun run("iec104-master", dir / "run.log", Environment());
    ASSERT_EQ(RoadValues("5.0002 1234"), "5.0002 1234") << Log() << TempDir::Read(dir / "road.log");
    ASSERT_TRUE(Initialised(dir / "run.log")) << Log();
    // The level (sent cyclically) and the counter (its own interrogation) can reach this gateway
    // before the road has initialised its objects, and a command the road takes before that never
    // reaches its field device; the road's interrogation answered to this gateway's controlling
    // station shows both initialised.
    ASSERT_TRUE(Initialised(dir / "road.log")) << TempDir::Read(dir / "road.log");
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = Log();
            const std::size_t sent = log.find("[Master] Send GI");
            return sent != std::string::npos && log.find("Protocol initialized", sent) != std::string::npos;
        },
        60000))
        << Log();
    EXPECT_EQ(Write(modbusPort, {"coil 0"}), (std::vector<std::string>{"ok"}))
        << Log() << TempDir::Read(dir / "road.log");
    const fs::path writes = dir / "road" / "field-device.log";
    EXPECT_TRUE(WaitFor([&] { return TempDir::Read(writes).find("WRITE co 0 1") != std::string::npos; }, 30000))
        << TempDir::Read(writes);
    // Selected, then executed: the road's output controller operated the coil once, on the
    // execute (the client was answered after that execute's termination).
    EXPECT_EQ(CountIn(TempDir::Read(writes), "WRITE co 0 "), 1u) << TempDir::Read(writes);
    EXPECT_TRUE(run.Stop());
    EXPECT_TRUE(road.Stop());
}

}  // namespace
