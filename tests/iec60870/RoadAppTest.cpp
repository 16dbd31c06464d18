// lumox-app on examples/iec104-road: a pymodbus field device polled by the program's Modbus
// master, and a scripted 104 control centre on its 104 controlled station: the end of
// initialisation, a general interrogation, a spontaneous value after the field device changed,
// a command that ends as a coil written on the field device, one for an unknown address, and
// reset process commands; and set-points of the four kinds (two after a select) that end as
// holding-register writes on the field device, a clock synchronisation that sets the (recorded)
// clock, and the level's cyclic values; and commands refused before the gateway has initialised.
// The exchanges are captured on lo and read by tshark. And examples/basic's tank level as its
// control centre reads it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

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
    // The example in its own run directory, with its own ports.
    std::map<std::string, std::string> Environment(const std::string& remoteReset = "false") const {
        return {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                {"LUMOX_FIELD_PORT", std::to_string(field)},
                {"LUMOX_SCADA_PORT", std::to_string(scada)},
                {"LUMOX_REMOTE_RESET", remoteReset}};
    }
    // What the scripted control centre printed, run with these arguments before its own.
    std::string Client(const std::string& mode, const std::string& arguments) const {
        return CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                             SourcePath("tests/iec60870/iec104_road_client.py").string() + " " + mode +
                             std::to_string(scada) + " " + std::to_string(field) + " " + arguments + " 2>&1");
    }

    TempDir dir;
    uint16_t field = porttest::FreePortNumber();
    uint16_t scada = porttest::FreePortNumber();
};

// tshark's source port, type, cause, malformed mark, expert severity and negative mark of every
// ASDU the capture holds, a row each however the segments carried them; none without tshark.
std::vector<std::vector<std::string>> Dissect(LoopbackCapture& capture, Road& road) {
    capture.Stop();
    if (!lumox::test::HaveTshark()) return {};
    const auto file = road.dir / "road.pcap";
    capture.Write(file);
    const std::string p = std::to_string(road.scada);
    const std::string tshark = "tshark -r " + file.string() + " -d tcp.port==" + p +
                               ",iec60870_104 -Y iec60870_asdu -T fields -E separator='|' -e tcp.srcport "
                               "-e iec60870_asdu.typeid -e iec60870_asdu.causetx -e _ws.malformed "
                               "-e _ws.expert.severity -e iec60870_asdu.nega 2>/dev/null";
    return lumox::test::EveryOccurrence(lumox::test::TsharkFields(tshark, 6), {1, 2, 5});
}

TEST(RoadAppTest, ControlCentreReadsInterrogatesAndCommandsThroughTheGateway) {
    Road road;
    TempDir& dir = road.dir;
    LoopbackCapture capture(road.scada);
    ExampleRun run("iec104-road", dir / "run.log", road.Environment("true"));
    // The command to the unknown address 401.
    run.AllowError("DO cmd not found for addr: 401");
    const std::string output = road.Client("", "200 400 401 100 1");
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
        if (v[2] == 200) { EXPECT_NEAR(v[3].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3) << output; }
        if (v[2] == 300) { EXPECT_EQ(v[3], 1234) << output; }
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
    std::size_t asdus = 0;
    for (const auto& f : Dissect(capture, road)) {
        EXPECT_TRUE(f[3].empty() && !lumox::test::ExpertError(f[4])) << f[1] << "/" << f[2];
        ++asdus;
    }
    if (lumox::test::HaveTshark()) { EXPECT_GE(asdus, result["asdus"].size()); }
}

TEST(RoadAppTest, SetPointsEndOnTheFieldDeviceTheClockIsSetAndTheLevelComesCyclically) {
    Road road;
    TempDir& dir = road.dir;
    LoopbackCapture capture(road.scada);
    ExampleRun run("iec104-road", dir / "run.log", road.Environment());
    const std::string output = road.Client("setpoints ", "200");
    EXPECT_TRUE(run.Stop());
    const std::string log = TempDir::Read(dir / "run.log");
    nlohmann::json result;
    ASSERT_NO_THROW(result = LastJson(output)) << output << "\n" << log;
    RecordProperty("road", output);
    EXPECT_FALSE(result.contains("error")) << output << "\n" << log;
    // Each set-point confirmed (cause 7) and terminated (10) once the field device took it; the
    // selections confirmed first.
    const auto setpoints = nlohmann::json::parse(
        "[[48, 500, [[7, 10]]], [49, 501, [[7], [7, 10]]], [50, 502, [[7, 10]]], [63, 503, [[7], [7, 10]]]]");
    EXPECT_EQ(result["setpoints"], setpoints) << output << "\n" << log;
    // 0.5 normalised as 16384, 1500 scaled, 12.5 and 3.25 as floats (high word first).
    EXPECT_EQ(result["registers"], (nlohmann::json::array({16384, 1500, 0x4148, 0, 0x4050, 0}))) << output;
    // The clock synchronisation confirmed; the unit's clock set to the sent time (to the
    // millisecond the command carries) and the hardware clock from it, recorded, not done.
    EXPECT_EQ(result["clock"], 7) << output << "\n" << log;
    const std::string actions = TempDir::Read(dir / "unit/var/system-actions.log");
    const std::size_t at = actions.find("set-system-clock ");
    ASSERT_NE(at, std::string::npos) << actions << log;
    const double set = std::stod(actions.substr(at + 17));
    EXPECT_NEAR(set, std::floor(result["clock_sent"].get<double>() * 1000) / 1000, 0.0005) << actions;
    EXPECT_NE(actions.find("sync-hardware-clock", at), std::string::npos) << actions;
    // The level cyclically: M_ME_TF_1 with cause 1, at least a second apart by their time tags.
    const auto& cyclic = result["cyclic"];
    ASSERT_GE(cyclic.size(), 3u) << output << "\n" << log;
    for (std::size_t i = 0; i < cyclic.size(); ++i) {
        EXPECT_EQ(cyclic[i][0], 36);
        EXPECT_EQ(cyclic[i][1], 1);
        EXPECT_NEAR(cyclic[i][2].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-3);
        if (i > 0) { EXPECT_GE(cyclic[i][3].get<double>() - cyclic[i - 1][3].get<double>(), 0.95) << output; }
    }

    if (!capture.Ok()) GTEST_SKIP() << "no capture on lo: " << capture.Error();
    std::set<std::string> types;
    for (const auto& f : Dissect(capture, road)) {
        EXPECT_TRUE(f[3].empty() && !lumox::test::ExpertError(f[4])) << f[1] << "/" << f[2];
        if (f[0] == std::to_string(road.scada)) types.insert(f[1]);
    }
    if (!lumox::test::HaveTshark()) return;
    for (const char* type : {"48", "49", "50", "63", "103", "36"}) EXPECT_EQ(types.count(type), 1u) << type;
}

// A control centre that commands before the gateway has initialised (its field device not there
// yet): the command and the set-point are refused at once with a negative confirmation (cause 71)
// instead of being lost. The channels wait two minutes for their devices, and the Modbus master
// stays in polling for minutes (it would count as initialised once it left polling), so the
// gateway is still initialising while the commands arrive and are retried, however slowly the
// machine runs.
TEST(RoadAppTest, CommandsBeforeTheGatewayIsInitialisedAreRefused) {
    Road road;
    TempDir& dir = road.dir;
    auto environment = road.Environment();
    environment["LUMOX_FIELD_DEVICE"] = "external";
    environment["LUMOX_INIT_TIMEOUT"] = "120";
    environment["LUMOX_TIMEOUT_REMOVE_COUNT"] = "200";
    LoopbackCapture capture(road.scada);
    ExampleRun run("iec104-road", dir / "run.log", environment);
    // No field device: its channel's connection attempts, and the pump's output controller that
    // refuses the command's retry.
    run.AllowError("Failed to connect to 127.0.0.1:" + std::to_string(road.field) + ",");
    run.AllowError("CS_NEW_COMMAND: max count 1 reached");
    const std::string output = CommandOutput("timeout 150 " + std::string(SystemPython()) + " " +
                                             SourcePath("tests/iec60870/iec104_road_client.py").string() +
                                             " early " + std::to_string(road.scada) + " 400 502 2>&1");
    EXPECT_TRUE(run.Stop());
    const std::string log = TempDir::Read(dir / "run.log");
    nlohmann::json result;
    ASSERT_NO_THROW(result = LastJson(output)) << output << "\n" << log;
    EXPECT_FALSE(result.contains("error")) << output << "\n" << log;
    // Both taken while the gateway held its buffers back: the set-point's own command and the
    // select of the pump's output controller refused; the set-point answered at once, the
    // command once the controller's one attempt is over (its retry interval of 5 s).
    std::size_t refused = 0;
    for (std::size_t at = log.find("Command refused, GW not initialized"); at != std::string::npos;
         at = log.find("Command refused, GW not initialized", at + 1)) {
        ++refused;
    }
    EXPECT_EQ(refused, 2u) << log;
    EXPECT_EQ(result["setpoint"], nlohmann::json::array({71})) << output << "\n" << log;
    EXPECT_EQ(result["command"], nlohmann::json::array({71})) << output << "\n" << log;
    EXPECT_LT(result["command_seconds"].get<double>(), 15.0) << output;
    EXPECT_EQ(log.find("Gateway initialized"), std::string::npos) << log;

    if (!capture.Ok()) GTEST_SKIP() << "no capture on lo: " << capture.Error();
    std::set<std::string> refusals;
    for (const auto& f : Dissect(capture, road)) {
        EXPECT_TRUE(f[3].empty() && !lumox::test::ExpertError(f[4])) << f[1] << "/" << f[2];
        const bool negative = f[5] == "1" || f[5] == "True";
        if (f[0] == std::to_string(road.scada) && negative) refusals.insert(f[1] + "/" + f[2]);
    }
    if (!lumox::test::HaveTshark()) return;
    EXPECT_EQ(refusals, (std::set<std::string>{"45/7", "50/7"}));
}

// examples/basic serves the PLC's tank level (16384 of 0..32767, 0..10 m) to its control centre
// at IOA 210 as the metres it is, a short float, and the level that the master keeps polling
// unchanged is no new spontaneous value.
TEST(RoadAppTest, TheBasicExampleServesTheTankLevelInMetresAndOnlyWhenItChanges) {
    TempDir dir;
    const uint16_t scada = porttest::FreePortNumber();
    std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                                   {"LUMOX_SCADA_PORT", std::to_string(scada)}};
    for (const char* port : {"LUMOX_PLC_PORT", "LUMOX_OUTSTATION_PORT", "LUMOX_MODBUS_PORT"})
        environment[port] = std::to_string(porttest::FreePortNumber());
    ExampleRun run("basic", dir / "run.log", environment);
    const std::string output =
        CommandOutput("timeout 120 " + std::string(SystemPython()) + " " +
                      SourcePath("tests/iec60870/iec104_road_client.py").string() + " watch " + std::to_string(scada) +
                      " 210 5 2>&1");
    EXPECT_TRUE(run.Stop());
    const std::string log = TempDir::Read(dir / "run.log");
    nlohmann::json result;
    ASSERT_NO_THROW(result = LastJson(output)) << output << "\n" << log;
    EXPECT_FALSE(result.contains("error")) << output << "\n" << log;
    // The interrogation's answer, and before it at most the one spontaneous event that the level
    // read before the unit was initialised became once it was (in place of the start placeholder).
    ASSERT_GE(result["gi"].size(), 1u) << output << "\n" << log;
    ASSERT_LE(result["gi"].size(), 2u) << output << "\n" << log;
    for (std::size_t i = 0; i < result["gi"].size(); ++i) {
        const bool last = i + 1 == result["gi"].size();
        EXPECT_EQ(result["gi"][i][0], 13) << "M_ME_NC_1 " << output;
        EXPECT_EQ(result["gi"][i][1], last ? 20 : 3) << output;
        EXPECT_NEAR(result["gi"][i][2].get<double>(), 16384.0 / 32767.0 * 10.0, 1e-4) << output;
    }
    EXPECT_EQ(result["after"], nlohmann::json::array()) << "nothing changed in 5 s: " << output;
}

}  // namespace
