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
#include <future>
#include <map>
#include <utility>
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
    // The history in pages of 10: the first polled value, valid, and the 24 changes, and before
    // them the object's invalid start value only when it was stored before the first value came
    // (a start value still waiting then gives way to the value it stood for).
    const std::size_t historyRows = out["history"].size();
    ASSERT_TRUE(historyRows == 25u || historyRows == 26u) << out.dump();
    const std::size_t first = historyRows - 25;
    if (first == 1) {
        EXPECT_EQ(out["history"][0], 0) << out.dump();
        EXPECT_NE(out["historyFlags"][0], 0) << "the start value is not valid: " << out.dump();
    }
    EXPECT_EQ(out["pages"], (nlohmann::json{10, 10, static_cast<int>(historyRows) - 20})) << out.dump();
    EXPECT_EQ(out["history"][first], 0);
    EXPECT_EQ(out["historyFlags"][first], 0) << out.dump();
    EXPECT_EQ(out["history"][first + 1], 250);
    EXPECT_EQ(out["history"][historyRows - 1], 1200);
    EXPECT_EQ(out["later"]["count"], 0) << out.dump();
    EXPECT_EQ(out["earlier"]["count"], 0) << out.dump();

    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    // What the storage wrote: the illuminance rows served, with OPC UA ticks (after 2020) in every row.
    const std::string db = (dir / "unit/var/.lumox-db").string();
    const std::string rows = Shell("sqlite3 " + db +
                                   " \"SELECT COUNT(*), MIN(EventId), MAX(EventId), SUM(TimestampMicrosec > "
                                   "132223104000000000) FROM opc_ua_history WHERE BufferId='AI_1_lux_buf'\"");
    const std::string n = std::to_string(historyRows);
    EXPECT_EQ(rows, n + "|1|" + n + "|" + n + "\n") << rows;
    const std::string all = Shell("sqlite3 " + db + " \"SELECT COUNT(*) = SUM(TimestampMicrosec > 132223104000000000) "
                                                     "FROM opc_ua_history\"");
    EXPECT_EQ(all, "1\n") << all;

    const OpcUaDissection dissection = DissectOpcUa(proxy, opcua, dir.Path());
    if (dissection.ran) { EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems); }
}

// From the first moment the server takes sessions (before the first poll has read the field
// device), a client reads and subscribes: whatever it is served as valid is what the field
// gave, value, flags and source time of one value together, and no variable's source time
// goes back. The field device starts in states other than the setup's start values, several
// rounds each.
TEST(RoadAppTest, FromTheFirstSessionNothingIsServedValidThatTheFieldDidNotGive) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    struct Case {
        const char* what;
        int coil, lux, energy;
        double door;   // the door's value for the coil
        int busyMs;    // the field device answers nothing but "busy" for that long after its start
    };
    const Case cases[] = {
        {"door open, 321 lx, 4242 kWh", 1, 321, 4242, 2, 0},
        {"door closed, 0 lx, 4242 kWh", 0, 0, 4242, 1, 0},
        {"door open, 999 lx, 0 kWh, the device busy for 4 s", 1, 999, 0, 2, 4000},
        {"door closed, 321 lx, 4242 kWh, the device busy for 4 s", 0, 321, 4242, 1, 4000},
    };
    constexpr unsigned kInvalid = 4 | 8;   // INVALID, NOT_TOPICAL
    for (int round = 0; round < 2; ++round) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.what) + ", round " + std::to_string(round));
            TempDir dir;
            const uint16_t opcua = lumox::test::FreePortNumber();
            const uint16_t field = lumox::test::FreePortNumber();
            const std::string state = "{\"co\": {\"0\": " + std::to_string(k.coil) + "}, \"hr\": {\"0\": " +
                                      std::to_string(k.lux) + ", \"1\": " + std::to_string(k.energy) + "}}";
            // The client starts before the unit: it takes the first session the server grants.
            auto client = std::async(std::launch::async, [opcua] {
                return RunNode(SourcePath("tests/opcua/node/start.js").string(),
                               {"opc.tcp://127.0.0.1:" + std::to_string(opcua), "8"}, 150);
            });
            ExampleRun run("opcua-road", dir / "run.log",
                           {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                            {"LUMOX_OPCUA_PORT", std::to_string(opcua)},
                            {"LUMOX_FIELD_PORT", std::to_string(field)},
                            {"LUMOX_FIELD_STATE", state},
                            {"LUMOX_FIELD_OPTIONS", k.busyMs ? "--busy-for " + std::to_string(k.busyMs) : ""}});
            // The master reports each refused poll of the busy device.
            if (k.busyMs) run.AllowError("ERR_CODE(6)");
            const NodeResult r = client.get();
            const auto at = r.out.rfind("RESULT ");
            ASSERT_NE(at, std::string::npos) << r.out << "\n" << TempDir::Read(dir / "run.log");
            const nlohmann::json out =
                nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
            ASSERT_TRUE(out.is_object() && !out.contains("fatal"))
                << r.out.size() << " bytes: " << r.out.substr(0, 300) << " ... " << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
            const std::map<std::string, double> truth{
                {"ns=1;i=10", k.door}, {"ns=1;i=11", k.lux}, {"ns=1;i=12", k.energy}};
            std::map<std::string, bool> seenTrue;
            std::map<std::pair<std::string, std::string>, double> lastSource;
            size_t invalidSeen = 0;
            for (const auto& v : out["values"]) {
                ASSERT_TRUE(v.is_object() && !v.contains("error")) << v.dump();
                const std::string node = v["node"];
                const auto flags = v["flags"].get<unsigned>();
                const bool valid = v["status"] == "Good" && (flags & kInvalid) == 0;
                if (valid) {
                    EXPECT_EQ(v["value"].get<double>(), truth.at(node)) << v.dump();
                    EXPECT_TRUE(v["source"].is_number()) << v.dump();
                    seenTrue[node] = true;
                } else {
                    ++invalidSeen;
                    // Not valid: never Good with a value the field did not give, and without its
                    // source time when nothing was read.
                    EXPECT_NE(v["status"], "Good") << v.dump();
                    if (v["status"] == "UncertainInitialValue") {
                        EXPECT_EQ(flags & kInvalid, kInvalid) << v.dump();
                        EXPECT_TRUE(v["source"].is_null()) << v.dump();
                    }
                }
                if (v["source"].is_number()) {
                    const auto key = std::make_pair(node, v["by"].get<std::string>());
                    const double source = v["source"].get<double>();
                    if (lastSource.count(key)) EXPECT_GE(source, lastSource[key]) << v.dump();
                    lastSource[key] = source;
                }
            }
            for (const auto& [node, value] : truth) EXPECT_TRUE(seenTrue[node]) << node << " " << out.dump();
            RecordProperty("invalid_values_seen", static_cast<int>(invalidSeen));
            int code = -1;
            EXPECT_TRUE(run.Stop(&code));
            EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
        }
    }
}

}  // namespace
