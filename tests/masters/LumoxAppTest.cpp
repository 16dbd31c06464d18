// lumox-app on examples/lumox-outstation: the outstation simulator polled by the program's Lumox
// master, a pymodbus client of the program's Modbus slave reading the tank level and writing the
// pump coil, which ends as a command pair on the outstation.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TempDir.h"

using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

std::vector<int> RequestCodes(ChildProcess& outstation) {
    std::vector<int> codes;
    for (const std::string& line : outstation.Lines()) {
        if (line.rfind("REQ ", 0) != 0) continue;
        std::istringstream in(line.substr(4));
        long ms = 0;
        int function = 0;
        in >> ms >> function;
        codes.push_back(function);
    }
    return codes;
}

TEST(LumoxAppTest, ExampleOutstationPolledAndCommandedThroughTheGateway) {
    TempDir dir;
    const uint16_t field = porttest::FreePortNumber();
    const uint16_t scada = porttest::FreePortNumber();
    const std::string commands = dir.Write("commands", "ai 0 0\nai 1 8\ndi 1 1\ncn 0 1234\n").string();
    ChildProcess outstation({SystemPython(), SourcePath("tests/masters/peers/lumox_outstation.py").string(),
                             "--tcp", std::to_string(field), "--commands", commands});
    ASSERT_TRUE(outstation.WaitForLine("READY", 10000));

    ExampleRun run("lumox-outstation", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_FIELD_PORT", std::to_string(field)},
                    {"LUMOX_SCADA_PORT", std::to_string(scada)},
                    {"LUMOX_FIELD_DEVICE", "external"}});
    // Commands count once the gateway is initialised (before, the routing filters drop them).
    ASSERT_TRUE(porttest::WaitUntil([&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); },
                          60000))
        << TempDir::Read(dir / "run.log");
    ASSERT_TRUE(porttest::WaitUntil([&] { return RequestCodes(outstation).size() >= 5; }, 30000))
        << TempDir::Read(dir / "run.log");
    const std::vector<int> codes = RequestCodes(outstation);
    EXPECT_EQ(198, codes.at(0)) << TempDir::Read(dir / "run.log");
    // The example sets the outstation's clock at start and every hour: the six clock frames.
    EXPECT_TRUE(porttest::WaitUntil(
        [&] {
            const std::vector<int> seen = RequestCodes(outstation);
            const std::vector<int> clock = {241, 242, 243, 244, 245, 246};
            return std::search(seen.begin(), seen.end(), clock.begin(), clock.end()) != seen.end();
        },
        30000))
        << TempDir::Read(dir / "run.log");

    const std::string command = "timeout 90 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/masters/peers/scada_client.py").string() + " " +
                                std::to_string(scada);
    const std::string output = lumox::test::CommandOutput(command);
    // The pump coil: TC_COMMAND and TC_CONFORMATION with command byte 0x83 (output 2, on).
    const bool executed = outstation.WaitForLine("EXEC 131", 10000);
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");

    nlohmann::json result;
    try {
        result = nlohmann::json::parse(output);
    } catch (const std::exception&) {
        FAIL() << "client output: " << output << "\n" << TempDir::Read(dir / "run.log");
    }
    ASSERT_TRUE(result["level"].is_number()) << output << "\n" << TempDir::Read(dir / "run.log");
    EXPECT_DOUBLE_EQ(result["level"].get<double>(), 16384.0) << output;
    EXPECT_EQ(result["write_coil"], "ok") << output;
    EXPECT_TRUE(executed);
}

}  // namespace
