// lumox-app on examples/event-generator: a pymodbus client of the program's Modbus slave sees
// the generator's test toggle change every second and its counter of seconds since midnight
// UTC follow the clock.
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/TempDir.h"

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

TEST(GeneratorAppTest, ModbusClientSeesTheToggleAndTheClockCounter) {
    TempDir dir;
    const uint16_t scada = porttest::FreePortNumber();
    ExampleRun run("event-generator", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()}, {"LUMOX_SCADA_PORT", std::to_string(scada)}});
    const std::string command = "timeout 90 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/auxiliary/peers/evgen_client.py").string() + " " +
                                std::to_string(scada) + " 5";
    const std::string output = lumox::test::CommandOutput(command);
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");

    // The client's JSON is its last line (pymodbus logs failed connection attempts before it).
    const std::size_t end = output.find_last_not_of('\n');
    const std::size_t start = end == std::string::npos ? 0 : output.rfind('\n', end);
    const std::string last = output.substr(start == std::string::npos ? 0 : start + 1);
    nlohmann::json result;
    try {
        result = nlohmann::json::parse(last);
    } catch (const std::exception&) {
        FAIL() << "client output: " << output << "\n" << TempDir::Read(dir / "run.log");
    }
    const nlohmann::json& samples = result["samples"];
    ASSERT_GE(samples.size(), 20u) << output << "\n" << TempDir::Read(dir / "run.log");
    int changes = 0;
    double lastRamp = samples[0]["ramp"].get<double>();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const nlohmann::json& s = samples[i];
        if (i > 0 && s["toggle"] != samples[i - 1]["toggle"]) ++changes;
        // The counter is the clock's second of the day, read within a second or so of it (the
        // client reads every 100 ms; a day change during the run is allowed for).
        double lag = s["t"].get<double>() - s["seconds"].get<double>();
        if (lag < -43200) lag += 86400;
        EXPECT_GE(lag, -0.5) << s.dump();
        EXPECT_LE(lag, 2.5) << s.dump();
        EXPECT_GE(s["ramp"].get<double>(), lastRamp) << s.dump();
        lastRamp = s["ramp"].get<double>();
    }
    // Five seconds of a toggle that changes every second.
    EXPECT_GE(changes, 3) << output;
    EXPECT_LE(changes, 7) << output;
    EXPECT_GT(samples.back()["seconds"].get<long>(), samples.front()["seconds"].get<long>()) << output;
}

// lumox-app on examples/sms-events: the SMS channel queues the generator's toggle for the SMS
// daemon.
TEST(SmsAppTest, TheToggleIsQueuedForTheSmsDaemon) {
    TempDir dir;
    ExampleRun run("sms-events", dir / "run.log", {{"LUMOX_RUN_DIR", (dir / "unit").string()}});
    const auto exchange = dir / "unit/sms-tmp/+3725550100";
    ASSERT_TRUE(porttest::WaitUntil([&] { return std::filesystem::exists(exchange / "stamp_queue"); }, 60000))
        << TempDir::Read(dir / "run.log");
    const std::string text = TempDir::Read(exchange / "sms_cpp_output.txt");
    int code = -1;
    EXPECT_TRUE(run.Stop(&code)) << "lumox-app did not end after Ctrl-C";
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    const bool on = text.rfind("Event: Test toggle = ON (", 0) == 0;
    const bool off = text.rfind("Event: Test toggle = OFF (", 0) == 0;
    EXPECT_TRUE(on || off) << text;
    EXPECT_EQ(text.back(), ')') << text;
    EXPECT_FALSE(std::filesystem::exists(exchange / "stamp_sent"));
    EXPECT_TRUE(std::filesystem::exists(dir / "unit/var/sms/+3725550100/sms_counter"));
}
