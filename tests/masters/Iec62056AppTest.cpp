// Our master reads our slave: two lumox-app units of examples/iec62056-meter across a socat
// pseudo-terminal pair, the reader's values served to pymodbus by its Modbus TCP slave.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TempDir.h"

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

TEST(Iec62056AppTest, TheReaderUnitReadsTheMeterUnitAndServesItsValues) {
    TempDir dir;
    // The port is picked before anything starts because the units and the client must be given the
    // same number.
    const uint16_t scada = porttest::FreePortNumber();
    ExampleRun run("iec62056-meter", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "units").string()}, {"LUMOX_SCADA_PORT", std::to_string(scada)}});
    // The outer limit of 120 seconds ends a client that hangs, so the test cannot wait on it
    // forever.
    const std::string output = lumox::test::CommandOutput(
        "timeout 120 " + std::string(SystemPython()) + " " +
        SourcePath("tests/masters/peers/meter_reader_client.py").string() + " " + std::to_string(scada) + " 90");
    // Starts as a failing value, so a Stop that leaves it unset cannot pass for a clean exit.
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "the units did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    const std::string logs = TempDir::Read(dir / "run.log") + TempDir::Read(dir / "units/meter.log");
    // The client's JSON is its last line (pymodbus may log before it).
    const std::string trimmed = output.substr(0, output.find_last_not_of("\n") + 1);
    nlohmann::json seen;
    try {
        // For "log\n{}" the last line break is at 3, so parsing starts at 4. Empty output parses
        // as empty text, which throws and lands in the catch.
        seen = nlohmann::json::parse(trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1));
    } catch (const std::exception&) {
        FAIL() << "client output: " << output << "\n" << logs;
    }
    // A missing key becomes null with size 0 and stops the test here, before the indexing below.
    ASSERT_GE(seen["counter"].size(), 3u) << output << "\n" << logs;
    EXPECT_EQ(1.0, seen["counter"][0].get<double>()) << output;
    EXPECT_EQ(2.0, seen["counter"][1].get<double>()) << output;
    EXPECT_EQ(4.0, seen["counter"][2].get<double>()) << output;
    ASSERT_GE(seen["analog"].size(), 2u) << output << "\n" << logs;
    // The meter doubles its value at each readout: 1.337, then 2.674.
    EXPECT_DOUBLE_EQ(1.337, seen["analog"][0].get<double>()) << output;
    EXPECT_DOUBLE_EQ(2.674, seen["analog"][1].get<double>()) << output;
}
