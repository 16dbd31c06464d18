// The examples that no other test runs, each run by its run.sh with its field devices until the
// unit says it is up and a few seconds more: its log then holds no ERROR or FATAL line beyond the
// unit's own ones for the examples' setups. And how the end of a run reads a log's error lines.
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using lumox::test::UnexpectedErrorLines;

namespace {

struct ExampleCase {
    std::string name;
    // The environment variables that choose the example's TCP ports, each given a free one.
    std::vector<std::string> ports;
    // The line the unit writes once it is up, and how many times.
    std::string upLine;
    std::size_t upCount;
    // How long it runs after that.
    std::chrono::seconds running{3};
};

std::ostream& operator<<(std::ostream& out, const ExampleCase& example) { return out << example.name; }

class ExampleLogTest : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleLogTest, RunsWithoutErrorLinesOfItsOwnMaking) {
    const ExampleCase& example = GetParam();
    TempDir dir;
    std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", (dir / "unit").string()}};
    for (const std::string& port : example.ports) environment[port] = std::to_string(lumox::test::FreePortNumber());
    ExampleRun run(example.name, dir / "run.log", environment);
    // Every channel initialised (the masters' field devices answered): the unit is up.
    ASSERT_TRUE(run.WaitForLog(example.upLine, example.upCount, std::chrono::seconds(90)))
        << TempDir::Read(dir / "run.log");
    // A few seconds of running: polls, cycles and interrogations after the start.
    std::this_thread::sleep_for(example.running);
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

// examples/basic: its six protocols report "Gateway initialized" once all its channels are.
// examples/redundant-pair as a pair, on ports of the test's choosing: the primary (its log the
// run's) reports itself initialised once the secondary has handed over; the secondary then stands
// by, its ports held, which writes no error however long it lasts (its client port's retries
// come after 1, 2, 4 and then every 8 s).
INSTANTIATE_TEST_SUITE_P(Examples, ExampleLogTest,
                         ::testing::Values(ExampleCase{"basic",
                                                       {"LUMOX_PLC_PORT", "LUMOX_OUTSTATION_PORT", "LUMOX_SCADA_PORT",
                                                        "LUMOX_MODBUS_PORT"},
                                                       "Gateway initialized",
                                                       6},
                                           ExampleCase{"redundant-pair",
                                                       {"LUMOX_LINK_PORT", "LUMOX_PRIMARY_FIELD_PORT",
                                                        "LUMOX_PRIMARY_SCADA_PORT", "LUMOX_SECONDARY_FIELD_PORT",
                                                        "LUMOX_SECONDARY_SCADA_PORT", "LUMOX_TX_PORT", "LUMOX_RX_PORT"},
                                                       "Gateway initialized",
                                                       1,
                                                       std::chrono::seconds(20)}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(ExampleErrorLinesTest, OnlyTheAllowedLinesPass) {
    TempDir dir;
    const std::string log =
        "lumox-app on examples/basic (Ctrl-C ends it)\n"
        "04:23:41.984 INFO  LoadSetup.getBinaryConfPath - No Binary setup file: \"/run/etc/gwSetup.bin.new\"\n"
        "04:23:41.990 INFO  PRISEC - no prisec channel\n"
        "04:23:42.001 INFO  Gateway - an ERROR in an info line\n"
        "04:23:42.002 ERROR Gateway..port - Failed to connect to 127.0.0.1:1502, retry in 1 seconds\n"
        "04:23:42.003 FATAL PRISEC - PRI cannot find 104S RG Channel\n"
        "04:23:42.004 ERROR PRISEC - no prisec channel\n"
        "04:23:42.005 ERROR LoadSetup.getBinaryConfPath - No Binary setup file: \"/a\"\n"
        "04:23:42.006 ERROR Gateway. - GI not ended after 3 tries\n"
        "04:23:42 ERROR async_io:100 Handler for stream has been canceled\n";
    const auto file = dir.Write("run.log", log);
    EXPECT_EQ(UnexpectedErrorLines(file),
              (std::vector<std::string>{
                  "04:23:42.002 ERROR Gateway..port - Failed to connect to 127.0.0.1:1502, retry in 1 seconds",
                  "04:23:42.003 FATAL PRISEC - PRI cannot find 104S RG Channel",
                  "04:23:42.004 ERROR PRISEC - no prisec channel",
                  "04:23:42.005 ERROR LoadSetup.getBinaryConfPath - No Binary setup file: \"/a\"",
                  "04:23:42.006 ERROR Gateway. - GI not ended after 3 tries",
              }));
    EXPECT_EQ(UnexpectedErrorLines(file, {"not ended after 3 tries", "127.0.0.1:1502"}),
              (std::vector<std::string>{
                  "04:23:42.003 FATAL PRISEC - PRI cannot find 104S RG Channel",
                  "04:23:42.004 ERROR PRISEC - no prisec channel",
                  "04:23:42.005 ERROR LoadSetup.getBinaryConfPath - No Binary setup file: \"/a\"",
              }));
}

}  // namespace
