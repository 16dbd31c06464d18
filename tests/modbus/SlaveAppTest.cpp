// lumox-app on examples/modbus-road: a pymodbus field device polled by the program's Modbus
// master, a pymodbus client of the program's Modbus slave reading the scaled value and
// writing a coil that ends on the field device.
#include "PeerProcess.h"

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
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
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

TEST(SlaveAppTest, ExampleRoadFromFieldDeviceToControlCentreAndBack) {
    TempDir dir;
    const uint16_t field = porttest::FreePortNumber();
    const uint16_t scada = porttest::FreePortNumber();
    const std::string state = dir.Write("state.json", R"({"hr": {"0": 16384}, "co": {"0": 0}})").string();
    ChildProcess device({SystemPython(), SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                         std::to_string(field), "--state", state});
    ASSERT_TRUE(device.WaitForLine("READY", 10000));

    ExampleRun run("modbus-road", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_FIELD_PORT", std::to_string(field)},
                    {"LUMOX_SCADA_PORT", std::to_string(scada)},
                    {"LUMOX_FIELD_DEVICE", "external"}});
    // Commands count once the gateway is initialised (before, the routing filters drop them).
    ASSERT_TRUE(porttest::WaitUntil(
        [&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); }, 60000))
        << TempDir::Read(dir / "run.log");

    const std::string command = "timeout 60 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/modbus/peers/road_client.py").string() + " " +
                                std::to_string(scada) + " " + std::to_string(field);
    const std::string output = lumox::test::CommandOutput(command);
    const bool coilWritten = device.WaitForLine("WRITE co 0 1", 5000);
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");

    nlohmann::json result;
    try {
        result = nlohmann::json::parse(output);
    } catch (const std::exception&) {
        FAIL() << "client output: " << output << "\n" << TempDir::Read(dir / "run.log");
    }
    RecordProperty("road", output);
    ASSERT_TRUE(result["first"].is_number()) << output << "\n" << TempDir::Read(dir / "run.log");
    EXPECT_NEAR(result["first"].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3) << output;
    ASSERT_TRUE(result["changed"].is_number()) << output;
    EXPECT_NEAR(result["changed"].get<double>(), 10.0, 1e-3) << output;
    EXPECT_LT(result["seconds"].get<double>(), 2.0) << output;
    EXPECT_EQ(result["write_coil"], "ok") << output;
    EXPECT_EQ(result["field_coil"], 1) << output;
    EXPECT_TRUE(coilWritten);
}

}  // namespace
