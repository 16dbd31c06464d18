// lumox-app on examples/iec104-road: a pymodbus field device polled by the program's Modbus
// master, and a scripted 104 control centre on its 104 controlled station: the end of
// initialisation, a general interrogation, a spontaneous value after the field device changed,
// a command that ends as a coil written on the field device, one for an unknown address, and
// reset process commands; the exchange captured on lo and read by tshark.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/JsonOutput.h"
#include "support/LoopbackCapture.h"
#include "support/TcpCapture.h"
#include "support/TempDir.h"

using lumox::test::CommandOutput;
using lumox::test::ExampleRun;
using lumox::test::LastJson;
using lumox::test::LoopbackCapture;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;

namespace {

struct Road {
    TempDir dir;
    uint16_t field = porttest::FreePortNumber();
    uint16_t scada = porttest::FreePortNumber();
};

TEST(RoadAppTest, ControlCentreReadsInterrogatesAndCommandsThroughTheGateway) {
    Road road;
    TempDir& dir = road.dir;
    LoopbackCapture capture(road.scada);
    ExampleRun run("iec104-road", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_FIELD_PORT", std::to_string(road.field)},
                    {"LUMOX_SCADA_PORT", std::to_string(road.scada)},
                    {"LUMOX_REMOTE_RESET", "true"}});
    const std::string command = "timeout 120 " + std::string(SystemPython()) + " " +
                                SourcePath("tests/iec60870/iec104_road_client.py").string() + " " +
                                std::to_string(road.scada) + " " + std::to_string(road.field) +
                                " 200 400 401 100 1 2>&1";
    const std::string output = CommandOutput(command);
    // QRP 1 ends the program (a restart of the unit), with exit status 0.
    int code = -1;
    const bool ended = run.EndsWithin(std::chrono::seconds(60), &code);
    const std::string log = TempDir::Read(dir / "run.log");
    EXPECT_TRUE(ended) << log;
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find("Reset command: 1"), std::string::npos) << log;

    nlohmann::json result;
    ASSERT_NO_THROW(result = LastJson(output)) << output << "\n" << log;
    RecordProperty("road", output);
    EXPECT_FALSE(result.contains("error")) << output << "\n" << log;
    // End of initialisation: cause 4, local power on.
    EXPECT_EQ(result["init"]["cot"], 4) << output;
    EXPECT_EQ(result["init"]["coi"], 0) << output;
    // The interrogation: confirmed, every served value with cause 20 (the counter 37), ended.
    EXPECT_EQ(result["gi"]["con"], 7) << output;
    EXPECT_EQ(result["gi"]["term"], 10) << output;
    std::set<std::string> values;
    for (const auto& v : result["gi"]["values"]) {
        values.insert(std::to_string(v[0].get<int>()) + "/" + std::to_string(v[1].get<int>()) + "/" +
                      std::to_string(v[2].get<int>()));
        if (v[2] == 200) EXPECT_NEAR(v[3].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3) << output;
        if (v[2] == 300) EXPECT_EQ(v[3], 1234) << output;
    }
    EXPECT_EQ(values, (std::set<std::string>{"1/20/100", "13/20/200", "15/37/300"})) << output;
    // The changed level, spontaneously and soon.
    ASSERT_TRUE(result["spontaneous"].is_array()) << output << "\n" << log;
    EXPECT_EQ(result["spontaneous"][1], 3);
    EXPECT_NEAR(result["spontaneous"][3].get<double>(), 10.0, 1e-3);
    EXPECT_LT(result["spontaneous"][4].get<double>(), 5.0);
    // The pump command: confirmed, terminated, written on the field device.
    EXPECT_EQ(result["command"], (nlohmann::json::array({7, 10}))) << output << "\n" << log;
    EXPECT_EQ(result["field_coil"], 1) << output;
    EXPECT_EQ(result["unknown"], 0x47) << output;
    // QRP 100 refused, QRP 1 confirmed; the refused one left no reboot behind.
    EXPECT_EQ(result["reset"], (nlohmann::json::array({{100, 0x47}, {1, 7}}))) << output;
    const std::string actions = TempDir::Read(dir / "unit/var/system-actions.log");
    EXPECT_EQ(actions.find("reboot"), std::string::npos) << actions;

    if (!capture.Ok()) GTEST_SKIP() << "no capture on lo: " << capture.Error();
    capture.Stop();
    if (!lumox::test::HaveTshark()) return;
    const auto file = dir / "road.pcap";
    capture.Write(file);
    const std::string p = std::to_string(road.scada);
    const std::string tshark = "tshark -r " + file.string() + " -d tcp.port==" + p +
                               ",iec60870_104 -Y iec60870_asdu -T fields -E separator='|' -e tcp.srcport "
                               "-e iec60870_asdu.typeid -e iec60870_asdu.causetx -e _ws.malformed "
                               "-e _ws.expert.severity 2>/dev/null";
    std::size_t asdus = 0;
    for (const auto& f : lumox::test::TsharkFields(tshark, 5)) {
        EXPECT_TRUE(f[3].empty() && !lumox::test::ExpertError(f[4])) << f[1] << "/" << f[2];
        ++asdus;
    }
    EXPECT_GE(asdus, result["asdus"].size());
}

}  // namespace
