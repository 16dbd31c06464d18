// lumox-app between a scripted 104 control centre (tests/iec60870/iec104_commander.py) and a
// scripted 104 outstation (tests/iec60870/iec104_outstation.py), both written from the
// standard: as a transparent proxy (examples/iec104-proxy), and with an I/O board that the control
// centre chooses, reads back, writes and resets (examples/iec104-ioboard). Both links are read
// back by tshark's IEC 60870-5-104 dissector.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppCapture.h"
#include "PeerLines.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::Dissect;
using lumox::test::Dissected;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using lumox::test::WaitFor;
namespace fs = std::filesystem;

namespace {

bool Has(ChildProcess& peer, const std::string& line) {
    for (const std::string& l : peer.Lines())
        if (l == line) return true;
    return false;
}

std::string Output(ChildProcess& peer) {
    std::string text;
    for (const std::string& l : peer.Lines()) text += l + "\n";
    return text;
}

std::string TypesAndCauses(const Dissected& d) {
    std::string all;
    for (const auto& a : d.asdus) all += a + " ";
    return all;
}

class LinkAppTest : public ::testing::Test {
protected:
    ChildProcess Outstation(uint16_t port, const std::string& common, bool board) {
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/iec104_outstation.py").string(),
                                         "--port", std::to_string(port), "--common", common};
        if (board) argv.push_back("--board");
        return ChildProcess(argv);
    }
    // The control centre: its steps, then "DONE" (or "ERROR") within two minutes.
    std::unique_ptr<ChildProcess> Commander(const std::vector<std::string>& steps) {
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/iec104_commander.py").string(),
                                         std::to_string(scadaPort)};
        argv.insert(argv.end(), steps.begin(), steps.end());
        auto commander = std::make_unique<ChildProcess>(argv);
        const bool ended = WaitFor([&] { return Has(*commander, "DONE") || Output(*commander).find("ERROR") != std::string::npos; },
                                   120000);
        EXPECT_TRUE(ended && Has(*commander, "DONE")) << Output(*commander) << Log();
        return commander;
    }
    std::string Log() { return TempDir::Read(dir / "run.log"); }
    std::string Actions() {
        const fs::path file = dir / "unit" / "var" / "system-actions.log";
        return fs::exists(file) ? TempDir::Read(file) : std::string();
    }
    void ExpectCleanLinks(ChildProcess& control, ChildProcess& device, const std::vector<std::string>& controlWants,
                          const std::vector<std::string>& deviceWants) {
        if (!lumox::test::HaveTshark()) return;
        const Dissected up = Dissect(dir.Path(), control, "iec60870_104", false, "control");
        const Dissected down = Dissect(dir.Path(), device, "iec60870_104", true, "device");
        EXPECT_FALSE(up.flagged) << TypesAndCauses(up);
        EXPECT_FALSE(down.flagged) << TypesAndCauses(down);
        for (const std::string& want : controlWants)
            EXPECT_NE(TypesAndCauses(up).find(want + " "), std::string::npos) << want << ": " << TypesAndCauses(up);
        for (const std::string& want : deviceWants)
            EXPECT_NE(TypesAndCauses(down).find(want + " "), std::string::npos) << want << ": " << TypesAndCauses(down);
    }

    TempDir dir;
    uint16_t scadaPort = porttest::FreePortNumber();
    uint16_t devicePort = porttest::FreePortNumber();
};

// Common address 1 towards the control centre, 7 towards the outstation (2 octets each; cause of
// 2 octets, object address of 3).
TEST_F(LinkAppTest, AProxyPassesTheControlCentresAsdusToTheOutstationAndBack) {
    ChildProcess outstation = Outstation(devicePort, "7", false);
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));
    ExampleRun run("iec104-proxy", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_SCADA_PORT", std::to_string(scadaPort)},
                    {"LUMOX_OUTSTATION_PORT", std::to_string(devicePort)},
                    {"LUMOX_FIELD_DEVICE", "external"},
                    // The values of the interrogation are counted.
                    {"LUMOX_EXTRA_OPTIONS", lumox::test::NoHourlyInterrogation()}});
    ASSERT_TRUE(WaitFor([&] { return Has(outstation, "U 07"); }, 60000)) << Log();
    auto control = Commander({"send:64 01 06 00 01 00 00 00 00 14", "expect:100:7", "expect:1:20", "expect:100:10",
                              "expect:30:3", "send:69 01 06 00 01 00 00 00 00 01", "expect:105:7"});
    // The interrogation and the reset reached the outstation with its own common address.
    EXPECT_TRUE(Has(outstation, "ASDU 64 01 06 00 07 00 00 00 00 14")) << Output(outstation);
    EXPECT_TRUE(Has(outstation, "ASDU 69 01 06 00 07 00 00 00 00 01")) << Output(outstation);
    // Its answers came back with the control centre's; the termination is the gateway's own.
    EXPECT_TRUE(Has(*control, "MATCH 64 01 07 00 01 00 00 00 00 14")) << Output(*control);
    EXPECT_TRUE(Has(*control, "MATCH 01 01 14 00 01 00 64 00 00 01")) << Output(*control);
    EXPECT_TRUE(Has(*control, "MATCH 64 01 0A 00 01 00 00 00 00 14")) << Output(*control);
    EXPECT_TRUE(Has(*control, "MATCH 69 01 07 00 01 00 00 00 00 01")) << Output(*control);
    // Every value of the interrogation arrived before its termination.
    std::size_t values = 0;
    for (const std::string& line : control->Lines()) {
        if (line.rfind("ASDU 64 01 0A", 0) == 0) break;
        if (line.rfind("ASDU ", 0) == 0 && line.find(" 14 00 01 00 ") == 10) ++values;
    }
    EXPECT_EQ(values, 6u) << Output(*control);
    // The reset process was the outstation's business: nothing here was reset.
    EXPECT_FALSE(run.EndsWithin(std::chrono::seconds(2)));
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Log().find("Reset command"), std::string::npos) << Log();
    EXPECT_EQ(Actions().find("reboot"), std::string::npos) << Actions();
    ExpectCleanLinks(*control, outstation, {"100/6", "100/7", "1/20", "100/10", "105/6", "105/7"},
                     {"100/6", "100/7", "1/20", "100/10", "105/6", "105/7"});
}

// The board (common address 9, device number 1) behind the controlling station; the control
// centre's station has common address 1.
TEST_F(LinkAppTest, TheControlCentreReadsWritesAndResetsTheIoBoardAndTheGatewayOnlyAsAllowed) {
    ChildProcess board = Outstation(devicePort, "9", true);
    ASSERT_TRUE(board.WaitForLine("READY", 10000));
    const std::map<std::string, std::string> env = {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                                    {"LUMOX_SCADA_PORT", std::to_string(scadaPort)},
                                                    {"LUMOX_BOARD_PORT", std::to_string(devicePort)},
                                                    {"LUMOX_FIELD_DEVICE", "external"}};
    // Without RemoteReset and RemoteLogRead.
    {
        ExampleRun run("iec104-ioboard", dir / "run.log", env);
        // The board's setup comes first: input 5's kind and filters, output 101's IFR and pulse.
        ASSERT_TRUE(WaitFor([&] { return Has(board, "ASDU 30 01 06 00 09 00 69 42 00 C4 09 00"); }, 60000))
            << Log() << Output(board);
        for (const char* line : {"ASDU 2D 01 06 00 09 00 15 27 00 00", "ASDU 30 01 06 00 09 00 FD 2A 00 14 00 00",
                                 "ASDU 30 01 06 00 09 00 E5 2E 00 0A 00 00", "ASDU 30 01 06 00 09 00 CD 32 00 04 00 00",
                                 "ASDU 30 01 06 00 09 00 B5 36 00 20 03 00", "ASDU 30 01 06 00 09 00 9D 3A 00 02 00 00",
                                 "ASDU 2D 01 06 00 09 00 21 4E 00 00", "ASDU 2D 01 06 00 09 00 22 4E 00 00",
                                 "ASDU 30 01 06 00 09 00 81 3E 00 03 00 00"}) {
            EXPECT_TRUE(Has(board, line)) << line << "\n" << Output(board);
        }
        auto control = Commander({
            // The redirection to device 1, then to 5 (no such device: 0, the board stays chosen).
            "send:80 01 06 00 01 00 00 00 00 01 00 00 00 00", "expect:128:7",
            "send:80 01 06 00 01 00 00 00 00 05 00 00 00 00", "expect:128:7",
            // A write of two parameters at 40 and 41, confirmed by the board.
            "send:6E 02 06 00 01 00 28 00 00 11 00 00 29 00 00 05 00 00", "expect:110:7",
            // Group 15 read back: the board's sequence at 100-102, the closing object, the end.
            "send:64 01 06 00 01 00 00 00 00 23", "expect:100:7", "expect:110:35", "expect:110:35", "expect:100:10",
            // A reset process without RemoteReset: refused.
            "send:69 01 06 00 01 00 00 00 00 01", "expect:105:71",
            // Redirected to the gateway: group 14 without RemoteLogRead ends at once, empty.
            "send:80 01 06 00 01 00 00 00 00 00 00 00 00 00", "expect:128:7", "send:64 01 06 00 01 00 00 00 00 22",
            "expect:100:7", "expect:100:10"});
        EXPECT_TRUE(Has(*control, "MATCH 80 01 07 00 01 00 00 00 00 01 00 00 00 00")) << Output(*control);
        EXPECT_TRUE(Has(*control, "MATCH 80 01 07 00 01 00 00 00 00 00 00 00 00 00")) << Output(*control);
        EXPECT_TRUE(Has(board, "ASDU 6E 02 06 00 09 00 28 00 00 11 00 60 29 00 00 05 00 60")) << Output(board);
        EXPECT_TRUE(Has(*control, "MATCH 6E 02 07 00 01 00 28 00 00 11 00 60 29 00 00 05 00 60")) << Output(*control);
        EXPECT_TRUE(Has(board, "ASDU 64 01 06 00 09 00 00 00 00 23")) << Output(board);
        EXPECT_TRUE(Has(*control, "MATCH 6E 83 23 00 01 00 64 00 00 34 12 60 01 00 60 FF FF 60")) << Output(*control);
        EXPECT_TRUE(Has(*control, "MATCH 6E 81 23 00 01 00 67 00 00 00 00 60")) << Output(*control);
        EXPECT_TRUE(Has(*control, "MATCH 69 01 47 00 01 00 00 00 00 01")) << Output(*control);
        std::size_t logBlocks = 0;
        for (const std::string& line : control->Lines()) logBlocks += line.rfind("ASDU 6E 81 22", 0) == 0 ? 1 : 0;
        EXPECT_EQ(logBlocks, 0u);
        EXPECT_TRUE(run.Stop());
        // (tshark shows a negative confirmation by its cause, 7.)
        ExpectCleanLinks(*control, board, {"128/7", "110/7", "110/35", "100/10", "105/7"},
                         {"45/6", "48/6", "110/6", "110/7", "100/6", "110/35", "100/10"});
    }
    // With both: the board is reset; the gateway refuses all but a restart, and restarts.
    dir.Write("unit/var/log/error.log", "ERROR first line of the log\n");
    auto allowed = env;
    allowed["LUMOX_REMOTE_RESET"] = "true";
    allowed["LUMOX_REMOTE_LOG_READ"] = "true";
    ExampleRun run("iec104-ioboard", dir / "run2.log", allowed);
    // The gateway initialised: its link to the board is up again before the control centre
    // commands through it.
    ASSERT_TRUE(WaitFor(
        [&] { return TempDir::Read(dir / "run2.log").find("Gateway initialized") != std::string::npos; }, 60000))
        << TempDir::Read(dir / "run2.log") << Output(board);
    const std::size_t resetsBefore = [&] {
        std::size_t n = 0;
        for (const std::string& l : board.Lines()) n += l == "ASDU 69 01 06 00 09 00 00 00 00 01" ? 1 : 0;
        return n;
    }();
    auto control = Commander({"send:80 01 06 00 01 00 00 00 00 01 00 00 00 00", "expect:128:7",
                              "send:69 01 06 00 01 00 00 00 00 01", "expect:105:7",
                              "send:80 01 06 00 01 00 00 00 00 00 00 00 00 00", "expect:128:7",
                              "send:64 01 06 00 01 00 00 00 00 22", "expect:100:7", "expect:110:34", "expect:100:10",
                              "send:69 01 06 00 01 00 00 00 00 03", "expect:105:71",
                              "send:69 01 06 00 01 00 00 00 00 64", "expect:105:71",
                              "send:69 01 06 00 01 00 00 00 00 65", "expect:105:71",
                              "send:69 01 06 00 01 00 00 00 00 01", "expect:105:7"});
    EXPECT_TRUE(WaitFor(
        [&] {
            std::size_t n = 0;
            for (const std::string& l : board.Lines()) n += l == "ASDU 69 01 06 00 09 00 00 00 00 01" ? 1 : 0;
            return n > resetsBefore;
        },
        30000))
        << Output(board);
    // The log's first block: "ERROR first line of the log\r\n" from byte 0, padded to 30 bytes.
    EXPECT_TRUE(Has(*control, "MATCH 6E 8F 22 00 01 00 00 00 00 45 52 22 52 4F 22 52 20 22 66 69 22 72 73 22 74 20 22 "
                              "6C 69 22 6E 65 22 20 6F 22 66 20 22 74 68 22 65 20 22 6C 6F 22 67 0D 22 0A 20 22"))
        << Output(*control);
    int code = -1;
    EXPECT_TRUE(run.EndsWithin(std::chrono::seconds(60), &code)) << TempDir::Read(dir / "run2.log");
    EXPECT_EQ(code, 0);
    const std::string log = TempDir::Read(dir / "run2.log");
    EXPECT_NE(log.find("Reset command: 1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Reset command: 3"), std::string::npos) << log;
    const std::string actions = Actions();
    EXPECT_EQ(actions.find("reboot"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("poweroff"), std::string::npos) << actions;
    ExpectCleanLinks(*control, board, {"128/7", "105/7", "110/34", "100/10"}, {"105/6"});
}

}  // namespace
