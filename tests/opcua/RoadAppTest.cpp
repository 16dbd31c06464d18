// lumox-app on examples/opcua-road: a Modbus master polls a pymodbus field device and the OPC UA
// server publishes its values; node-opcua follows them through a subscription while a pymodbus
// client changes them, reads them with flags and source times and reads the history page by
// page; sqlite3 shows the rows the storage wrote; tshark's dissector judges the session.
#include "../uastack/NodePeer.h"
#include "../uastack/RecordingProxy.h"

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::TempDir;
using namespace lumox::test::uastack;

namespace {

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(RoadAppTest, FieldValuesReachOpcUaClientsAndTheHistory) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    TempDir dir;
    const uint16_t opcua = lumox::test::FreePortNumber();
    const uint16_t field = lumox::test::FreePortNumber();
    ExampleRun run("opcua-road", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_OPCUA_PORT", std::to_string(opcua)},
                    {"LUMOX_FIELD_PORT", std::to_string(field)}});
    ASSERT_TRUE(porttest::WaitUntil(
        [&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); }, 60000))
        << TempDir::Read(dir / "run.log");

    RecordingProxy proxy(opcua);
    const NodeResult r = RunNode(SourcePath("tests/opcua/node/road.js").string(), {proxy.Url(), std::to_string(field)}, 240);
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out << "\n" << TempDir::Read(dir / "run.log");
    const nlohmann::json out = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
    ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal"))
        << out.dump() << "\n" << TempDir::Read(dir / "run.log");

    // The subscriber saw the first values, polled without trouble and valid before any of them
    // changed, and every change.
    EXPECT_TRUE(out["start"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["startDoor"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["startEnergy"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["firstLux"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["firstEnergy"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["firstDoor"].get<bool>()) << out.dump();
    EXPECT_EQ(out["changesSeen"], 23) << out.dump();
    EXPECT_TRUE(out["doorClosed"].get<bool>()) << out.dump();
    EXPECT_TRUE(out["energyChanged"].get<bool>()) << out.dump();
    EXPECT_EQ(out["alarm"], nlohmann::json::array({2})) << out.dump();   // ALARM_HIGH at 1200 lx
    // Reads: {flags, value} with the source time of the field value; the label's text.
    for (const auto& value : out["read"]) {
        EXPECT_EQ(value["status"], "Good") << out.dump();
        EXPECT_EQ(value["flags"], 0) << out.dump();
        EXPECT_TRUE(value["source"].is_number()) << out.dump();
    }
    EXPECT_EQ(out["read"][0]["value"], 2);
    EXPECT_EQ(out["read"][1]["value"], 250);
    EXPECT_EQ(out["read"][2]["value"], 1234);
    EXPECT_EQ(out["label"], "Street lighting, feeder 1");
    // The history: 26 rows in pages of 10, 10 and 6 (the object's invalid start value, the first
    // polled value, valid, and the 24 changes); nothing outside the rows' time.
    EXPECT_EQ(out["pages"], (nlohmann::json{10, 10, 6})) << out.dump();
    ASSERT_EQ(out["history"].size(), 26u) << out.dump();
    EXPECT_EQ(out["history"][0], 0);
    EXPECT_EQ(out["history"][1], 0);
    EXPECT_EQ(out["history"][2], 250);
    EXPECT_EQ(out["history"][25], 1200);
    EXPECT_EQ(out["later"]["count"], 0) << out.dump();
    EXPECT_EQ(out["earlier"]["count"], 0) << out.dump();

    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    // What the storage wrote: 26 illuminance rows with OPC UA ticks (after 2020) in every row.
    const std::string db = (dir / "unit/var/.lumox-db").string();
    const std::string rows = Shell("sqlite3 " + db +
                                   " \"SELECT COUNT(*), MIN(EventId), MAX(EventId), SUM(TimestampMicrosec > "
                                   "132223104000000000) FROM opc_ua_history WHERE BufferId='AI_1_lux_buf'\"");
    EXPECT_EQ(rows, "26|1|26|26\n") << rows;
    const std::string all = Shell("sqlite3 " + db + " \"SELECT COUNT(*) = SUM(TimestampMicrosec > 132223104000000000) "
                                                     "FROM opc_ua_history\"");
    EXPECT_EQ(all, "1\n") << all;

    const OpcUaDissection dissection = DissectOpcUa(proxy, opcua, dir.Path());
    if (dissection.ran) { EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems); }
}

}  // namespace
