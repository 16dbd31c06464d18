// lumox-app on examples/modbus-road: a pymodbus field device polled by the program's Modbus
// master, a pymodbus client of the program's Modbus slave reading the scaled value and
// writing a coil that ends on the field device and reads back as it is there; then the field device goes silent, and the
// client keeps reading the last value and hears that its command found no answer; then a
// device that closes the connection on every request is not taken as connected.
#include "PeerProcess.h"

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/JsonOutput.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

using lumox::test::ChildProcess;
using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::LastJson;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

TEST(SlaveAppTest, ExampleRoadFromFieldDeviceToControlCentreAndBack) {
    TempDir dir;
    const uint16_t field = porttest::FreePortNumber();
    const uint16_t scada = porttest::FreePortNumber();
    const uint16_t devicePort = porttest::FreePortNumber();
    const std::string state = dir.Write("state.json", R"({"hr": {"0": 16384}, "co": {"0": 0}})").string();
    ChildProcess device({SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                         std::to_string(devicePort), "--state", state});
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    // The gateway reaches the device through a link that can later break.
    ChildProcess link({SystemPython(), SourcePath("tests/modbus/peers/device_link.py").string(), std::to_string(field),
                       std::to_string(devicePort)});
    ASSERT_TRUE(link.WaitForLine("READY", 10000));

    ExampleRun run("modbus-road", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_FIELD_PORT", std::to_string(field)},
                    {"LUMOX_SCADA_PORT", std::to_string(scada)},
                    {"LUMOX_FIELD_DEVICE", "external"}});
    // The outage and the broken link below: the field channel leaves polling, and the coil
    // written meanwhile ends negatively.
    run.AllowError("Remove from polling. Stop Client connection attempts");
    run.AllowError("CS_NEW_COMMAND: max count 1 reached");
    run.AllowError("Exec resp negative");
    // Commands count once the gateway is initialised (before, the routing filters drop them).
    ASSERT_TRUE(porttest::WaitUntil(
        [&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); }, 60000))
        << TempDir::Read(dir / "run.log");

    const std::string command = "timeout 60 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/modbus/peers/road_client.py").string() + " " +
                                std::to_string(scada) + " " + std::to_string(devicePort);
    const std::string output = lumox::test::CommandOutput(command);
    const bool coilWritten = device.WaitForLine("WRITE co 0 1", 5000);

    // The field device goes silent: its connection stays, no answer comes.
    device.Pause();
    const std::string outageOutput = CommandOutput("timeout 150 " + std::string(SystemPython()) + " " +
                                                   SourcePath("tests/modbus/peers/outage_client.py").string() + " " +
                                                   std::to_string(scada) + " --write 2>&1");
    // The link breaks: it accepts the connection and closes it on every request.
    link.Signal(SIGUSR1);
    device.Resume();
    ASSERT_TRUE(link.WaitForLine("BREAKING", 10000));
    const bool closedOnce = link.WaitForLine("CLOSED 1", 30000);
    const std::string closingOutput = CommandOutput("timeout 60 " + std::string(SystemPython()) + " " +
                                                    SourcePath("tests/modbus/peers/outage_client.py").string() + " " +
                                                    std::to_string(scada) + " --watch 8 2>&1");
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");

    nlohmann::json result;
    ASSERT_NO_THROW(result = LastJson(output)) << "client output: " << output << "\n"
                                              << TempDir::Read(dir / "run.log");
    RecordProperty("road", output);
    ASSERT_TRUE(result["first"].is_number()) << output << "\n" << TempDir::Read(dir / "run.log");
    EXPECT_NEAR(result["first"].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3) << output;
    ASSERT_TRUE(result["changed"].is_number()) << output;
    EXPECT_NEAR(result["changed"].get<double>(), 10.0, 1e-3) << output;
    EXPECT_LT(result["seconds"].get<double>(), 2.0) << output;
    EXPECT_EQ(result["write_coil"], "ok") << output;
    EXPECT_EQ(result["field_coil"], 1) << output;
    EXPECT_TRUE(coilWritten);
    // The slave's coil is the field device's, read back by the master.
    EXPECT_EQ(result["gateway_coil"], 1) << output;
    EXPECT_EQ(result["gateway_coil_after"], result["field_coil_after"]) << output;

    // During the outage the client reads the last value, scaled once, never the setup's 0; the
    // communication state shows the loss; a command for the silent device is answered 0x0B.
    nlohmann::json outage;
    ASSERT_NO_THROW(outage = LastJson(outageOutput))
        << "outage client output: " << outageOutput << "\n" << TempDir::Read(dir / "run.log");
    RecordProperty("outage", outageOutput);
    EXPECT_TRUE(outage["lost"].get<bool>()) << outageOutput;
    ASSERT_FALSE(outage["levels"].empty()) << outageOutput;
    for (const auto& level : outage["levels"]) {
        ASSERT_TRUE(level.is_number()) << outageOutput;
        EXPECT_NEAR(level.get<double>(), 10.0, 1e-3) << outageOutput;
    }
    EXPECT_EQ(outage["write_coil"], "exception 11") << outageOutput << "\n" << TempDir::Read(dir / "run.log");

    // Reconnecting is no answer: the device stays lost while it closes on every request.
    ASSERT_TRUE(closedOnce) << TempDir::Read(dir / "run.log");
    nlohmann::json closed;
    ASSERT_NO_THROW(closed = LastJson(closingOutput))
        << "closing client output: " << closingOutput << "\n" << TempDir::Read(dir / "run.log");
    RecordProperty("closing", closingOutput);
    ASSERT_FALSE(closed["states"].empty()) << closingOutput;
    for (const auto& state : closed["states"]) EXPECT_EQ(state, 1) << closingOutput;
    for (const auto& level : closed["levels"]) EXPECT_NEAR(level.get<double>(), 10.0, 1e-3) << closingOutput;
}

}  // namespace
