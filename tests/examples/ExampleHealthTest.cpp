// Each example as a newcomer runs it: its run.sh with its own setup and its own field devices,
// on ports of the test's choosing. Once the unit says it is up it runs a few seconds more (polls,
// cycles and interrogations after the start) and is ended with Ctrl-C: it ends with code 0, and
// its logs hold no ERROR or FATAL line (ExampleRun checks the logs of every unit of the run), no
// WARN line but those the README's troubleshooting names, and no process of the run is left.
#include "support/ExampleRun.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using lumox::test::WaitFor;

namespace {

struct Example {
    std::string name;
    // How many times the unit writes "Gateway initialized" once it is up (each protocol once).
    std::size_t upCount;
    // Why the row does not run yet ("" runs it): the line of another part that a healthy run
    // still writes.
    std::string skip = "";
    std::chrono::seconds running{4};
};

std::ostream& operator<<(std::ostream& out, const Example& example) { return out << example.name; }

const std::vector<Example>& Examples() {
    static const std::vector<Example> examples = {
        {"basic", 6},
        {"event-generator", 2},
        {"iec101-balanced", 2},
        {"iec101-balanced-dual", 2},
        {"iec101-balanced-pair", 2},
        {"iec101-master", 2},
        {"iec103-relay", 3},
        {"iec104-ioboard", 2},
        {"iec104-master", 2},
        {"iec104-proxy", 2},
        {"iec104-road", 2},
        {"iec61850-sim", 3},
        {"iec61850-web", 2},
        {"iec62056-meter", 2},
        {"lumox-outstation", 2},
        {"modbus-road", 2},
        {"opcua-control", 2},
        {"opcua-road", 2},
        {"opcua-server", 1},
        {"redundant-pair", 2, "", std::chrono::seconds(10)},
        {"sms-events", 2},
        {"web-road", 2},
        {"web-server", 1},
    };
    return examples;
}

class ExampleHealthTest : public ::testing::TestWithParam<Example> {};

// Writes <build>/example-ports/<example>.txt for tests/docs/check_example_ports.py, which compares
// the examples' default ports: a line "<variable> +<offset>" for each port the run listened on
// (the variable's port, or a port derived from it: offset 0 to 199 above it), "fixed <port>" for
// one that no variable sets. Every port a run listens on must come from a variable.
void RecordListeningPorts(const std::string& example, const std::map<std::string, std::string>& environment,
                          const std::set<uint16_t>& ports) {
    std::ostringstream record;
    for (const uint16_t port : ports) {
        std::string from;
        unsigned offset = 0;
        for (const auto& [name, value] : environment) {
            if (name.find("PORT") == std::string::npos) continue;
            const unsigned base = static_cast<unsigned>(std::stoul(value));
            if (port >= base && port - base < 200 && (from.empty() || port - base < offset)) {
                from = name;
                offset = port - base;
            }
        }
        if (from.empty()) {
            record << "fixed " << port << "\n";
            ADD_FAILURE() << example << " listens on port " << port << ", which none of its port variables sets";
        } else {
            record << from << " +" << offset << "\n";
        }
    }
    const std::filesystem::path dir = std::filesystem::path(LUMOX_BINARY_DIR) / "example-ports";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (example + ".txt"), std::ios::trunc) << record.str();
    EXPECT_FALSE(ports.empty() && example != "sms-events") << example << " listens on no port";
}

TEST_P(ExampleHealthTest, AHealthyRunWritesNoErrorLineOfItsOwnMaking) {
    const Example& example = GetParam();
    if (!example.skip.empty()) GTEST_SKIP() << example.skip;
    TempDir dir;
    const auto environment = lumox::test::SpacedExampleEnvironment(example.name, dir / "unit");
    ExampleRun run(example.name, dir / "run.log", environment);
    ASSERT_TRUE(run.WaitForLog("Gateway initialized", example.upCount, std::chrono::seconds(120)))
        << TempDir::Read(dir / "run.log");
    std::this_thread::sleep_for(example.running);
    RecordListeningPorts(example.name, environment, lumox::test::ListeningPortsOf(run.Pid(), dir.Path()));
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
    // Its WARN lines are those the README's troubleshooting names for a healthy run.
    const std::vector<std::string> allowed = lumox::test::HealthyRunWarnings();
    EXPECT_FALSE(allowed.empty()) << "the README's troubleshooting lists no WARN line";
    for (const auto& log : run.UnitLogs()) {
        const auto lines = lumox::test::UnexpectedWarnLines(log, allowed);
        EXPECT_TRUE(lines.empty()) << log.string() << " has WARN lines the README's troubleshooting does not name:\n  "
                                   << ::testing::PrintToString(lines);
    }
    // The run ends what it started, the daemons that outlive lumox-app among them.
    EXPECT_TRUE(WaitFor([&] { return lumox::test::ProcessesOf(dir.Path()).empty(); }, std::chrono::seconds(10)))
        << "processes of the run left behind: " << ::testing::PrintToString(lumox::test::ProcessesOf(dir.Path()));
    lumox::test::EndProcessesOf(dir.Path());
}

// The table holds every example of the tree.
TEST(ExampleHealthTable, NamesEveryExample) {
    std::set<std::string> inTable;
    for (const Example& example : Examples()) inTable.insert(example.name);
    EXPECT_EQ(inTable, lumox::test::ExamplesInTree());
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleHealthTest, ::testing::ValuesIn(Examples()), [](const auto& info) {
    return lumox::test::ExampleTestName(info.param.name);
});

}  // namespace

namespace {

// basic's field devices as its run.sh starts them: each object the unit reads of them gets the
// peer's value, valid, within a few poll periods of the start (the unit logs every value it
// receives at DEBUG).
struct Reading {
    const char* object;
    const char* value;  // as the object's line prints it
    const char* skip;   // why the row does not hold yet ("" holds)
};

TEST(BasicExampleTest, EveryObjectOfItsFieldDevicesGetsThePeersValue) {
    const Reading readings[] = {
        {"DI_O_breaker", "value: 2 ", ""},
        {"AI_O_power", "value: 12.5 ", ""},
        {"CN_O_energy", "value: 12345", ""},
        {"DI_R_trip", "value: 2 ", ""},
        {"AI_R_current", "value: ", ""},
        {"AI_M_voltage", "value: 232 ", ""},
        {"AI_M_current", "value: 10 ", ""},
    };
    TempDir dir;
    auto environment = lumox::test::ExampleEnvironment("basic", dir / "unit");
    environment["LUMOX_LOG_LEVEL"] = "debug";
    ExampleRun run("basic", dir / "run.log", environment);
    const auto received = [&](const Reading& reading) {
        std::istringstream in(TempDir::Read(dir / "run.log"));
        const std::string id = std::string("[") + reading.object + "]";
        for (std::string line; std::getline(in, line);) {
            if (line.find(id) == std::string::npos || line.find("event received: ") == std::string::npos) continue;
            const std::string value = line.substr(line.find("event received: "));
            if (value.find(reading.value) != std::string::npos && value.find("Invalid") == std::string::npos) return true;
        }
        return false;
    };
    for (const Reading& reading : readings) {
        if (*reading.skip != 0) continue;
        EXPECT_TRUE(WaitFor([&] { return received(reading); }, std::chrono::seconds(60))) << reading.object;
    }
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace
