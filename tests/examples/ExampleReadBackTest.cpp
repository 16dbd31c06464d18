// What a served output reads back in each example that takes writes, as a newcomer sees it: the
// example's own run.sh with its own setup and field devices, a real client of the served
// protocol writes an output and reads it again. An output reads back the field's read-back where
// the setup binds one (an input at the output's address), else the state its last confirmed
// command left.
#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

using lumox::test::ChildProcess;
using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::SystemPython;
using lumox::test::TempDir;
using lumox::test::WaitFor;
using Json = nlohmann::json;

namespace {

// One example whose Modbus slave takes writes: the steps of tests/examples/peers/modbus_readback.py
// and what each gives.
struct ModbusExample {
    std::string name;
    std::size_t upCount;      // "Gateway initialized" lines once every unit of the run is up
    std::string portVariable;  // the slave's port
    Json steps;
    Json expected;
    std::string label = "";                       // the row's name, when not the example's
    std::map<std::string, std::string> more = {};  // further variables of run.sh
    // The scripted 104 outstation started by the test (its options), in place of run.sh's.
    std::vector<std::string> outstation = {};
    std::vector<std::string> allowedErrors = {};  // ERROR lines the row brings about
};

std::ostream& operator<<(std::ostream& out, const ModbusExample& example) {
    return out << (example.label.empty() ? example.name : example.label);
}

// A coil written on, read back on, written off, read back off.
Json CoilSteps(int coil) {
    return Json::array({Json::array({"coil", coil, 1}), Json::array({"read-coil", coil, 1}),
                        Json::array({"coil", coil, 0}), Json::array({"read-coil", coil, 0})});
}
Json CoilResults() { return Json::array({"ok", 1, "ok", 0}); }

// The 104 and 101 masters' slaves: the breaker (select before operate), the group-3
// interrogation and the reset on coils 00001-00003, the three set-points on 40001-40003.
Json MasterSteps() {
    return Json::array({Json::array({"coil", 0, 1}), Json::array({"coil", 1, 1}), Json::array({"coil", 2, 1}),
                        Json::array({"register", 0, 50}), Json::array({"register", 1, -5}),
                        Json::array({"register", 2, 7}), Json::array({"read-coil", 0, 1}),
                        Json::array({"read-coil", 1, 1}), Json::array({"read-coil", 2, 1}),
                        Json::array({"read-register", 0, 50}), Json::array({"read-register", 1, -5}),
                        Json::array({"read-register", 2, 7})});
}
Json MasterResults() { return Json::array({"ok", "ok", "ok", "ok", "ok", "ok", 1, 1, 1, 50, -5, 7}); }

const std::vector<ModbusExample>& ModbusExamples() {
    static const std::vector<ModbusExample> examples = {
        {"basic", 6, "LUMOX_MODBUS_PORT",
         Json::array({Json::array({"coil", 0, 1}), Json::array({"read-coil", 0, 1}),
                      Json::array({"register", 0, 42}), Json::array({"read-register", 0, 42})}),
         Json::array({"ok", 1, "ok", 42})},
        {"iec101-balanced-dual", 2, "LUMOX_MODBUS_PORT", CoilSteps(0), CoilResults()},
        // The pump coil reads back as the field device holds it (single point 300 through the pair).
        {"iec101-balanced-pair", 2, "LUMOX_MODBUS_PORT", CoilSteps(0), CoilResults()},
        {"iec101-master", 2, "LUMOX_MODBUS_PORT", MasterSteps(), MasterResults()},
        {"iec104-master", 2, "LUMOX_MODBUS_PORT", MasterSteps(), MasterResults()},
        // The outstation refuses the set-point 501 (unknown object address) and terminates no
        // command, so the set-point 500 times out after twice t1: neither is read back.
        {"iec104-master", 2, "LUMOX_MODBUS_PORT",
         Json::array({Json::array({"register", 1, -5}), Json::array({"read-register", 1, 0}),
                      Json::array({"register", 0, 50}), Json::array({"read-register", 0, 0})}),
         Json::array({"exception 4", 0, "exception 4", 0}), "iec104_master_refused_and_timed_out",
         {{"LUMOX_T1", "3"}, {"LUMOX_T2", "1"}}, {"--unknown-ioa", "501", "--no-actterm"},
         {"Exec resp negative"}},
        {"iec61850-sim", 3, "LUMOX_SCADA_PORT", CoilSteps(0), CoilResults()},
        {"lumox-outstation", 2, "LUMOX_SCADA_PORT", CoilSteps(0), CoilResults()},
        // The pump coil reads back as the field device holds it (its input at coil 00001).
        {"modbus-road", 2, "LUMOX_SCADA_PORT", CoilSteps(0), CoilResults()},
    };
    return examples;
}

// What tests/examples/peers/modbus_readback.py gives for the steps on the slave at the port: its
// results, else all it wrote (in `output` as well, when asked).
Json ReadBack(const std::string& port, const Json& steps, std::string* output = nullptr) {
    const std::string out = lumox::test::CommandOutput(
        "timeout 240 " + std::string(SystemPython()) + " " +
        SourcePath("tests/examples/peers/modbus_readback.py").string() + " " + port + " '" + steps.dump() + "' 2>&1");
    if (output != nullptr) *output = out;
    try {
        return Json::parse(out.substr(out.rfind('[')));
    } catch (const std::exception&) {
        return Json(out);
    }
}

class ExampleReadBackTest : public ::testing::TestWithParam<ModbusExample> {};

TEST_P(ExampleReadBackTest, AWrittenOutputReadsBackWhatItsConfirmedCommandLeft) {
    const ModbusExample& example = GetParam();
    TempDir dir;
    auto environment = lumox::test::ExampleEnvironment(example.name, dir / "unit");
    ASSERT_EQ(environment.count(example.portVariable), 1u) << example.portVariable;
    for (const auto& variable : example.more) environment[variable.first] = variable.second;
    std::optional<ChildProcess> outstation;
    if (!example.outstation.empty()) {
        std::vector<std::string> argv = {SystemPython(), SourcePath("tests/iec60870/iec104_outstation.py").string(),
                                         "--port", environment["LUMOX_OUTSTATION_PORT"]};
        argv.insert(argv.end(), example.outstation.begin(), example.outstation.end());
        outstation.emplace(argv);
        environment["LUMOX_FIELD_DEVICE"] = "external";
    }
    ExampleRun run(example.name, dir / "run.log", environment);
    for (const std::string& error : example.allowedErrors) run.AllowError(error);
    ASSERT_TRUE(run.WaitForLog("Gateway initialized", example.upCount, std::chrono::seconds(120)))
        << TempDir::Read(dir / "run.log");
    std::string output;
    const Json results = ReadBack(environment[example.portVariable], example.steps, &output);
    EXPECT_EQ(results, example.expected) << output << TempDir::Read(dir / "run.log");
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

// The confirmed state outlives the program: iec104-master started again on its run directory
// reads back, before any command, what the last run's confirmed commands left.
TEST(ExampleReadBackRestartTest, iec104_master) {
    TempDir dir;
    auto environment = lumox::test::ExampleEnvironment("iec104-master", dir / "unit");
    const auto client = [&](const Json& steps) { return ReadBack(environment["LUMOX_MODBUS_PORT"], steps); };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::filesystem::path log = dir / ("run-" + std::to_string(round) + ".log");
        ExampleRun run("iec104-master", log, environment);
        ASSERT_TRUE(run.WaitForLog("Gateway initialized", 2, std::chrono::seconds(120))) << TempDir::Read(log);
        if (round == 1) {
            EXPECT_EQ(client(Json::array({Json::array({"coil", 0, 1}), Json::array({"register", 1, -5})})),
                      Json::array({"ok", "ok"}));
        } else {
            EXPECT_EQ(client(Json::array({Json::array({"read-coil", 0, 1}), Json::array({"read-register", 1, -5})})),
                      Json::array({1, -5}))
                << TempDir::Read(log);
        }
        int code = -1;
        EXPECT_TRUE(run.Stop(&code));
        EXPECT_EQ(code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleReadBackTest, ::testing::ValuesIn(ModbusExamples()), [](const auto& info) {
    return lumox::test::ExampleTestName(info.param.label.empty() ? info.param.name : info.param.label);
});

}  // namespace

namespace {

// A port for the web server of web-road, which listens on that number and ten above it.
uint16_t WebPortNumber() {
    for (;;) {
        const uint16_t port = lumox::test::FreePortNumber();
        if (port < 32758 && lumox::test::freeport::Bindable(port + 10) &&
            lumox::test::freeport::TakeLease(static_cast<uint16_t>(port + 10))) {
            return port;
        }
    }
}

Json WsSend(Json message) { return Json{{"send", std::move(message)}}; }
Json WsExpect(Json members, int timeout = 30) { return Json{{"expect", std::move(members)}, {"timeout", timeout}}; }
Json WsFetchObjects() {
    return WsSend({{"type", "fetch"}, {"topic", "objects"}, {"id", "dev_1_0"}});
}
Json WsControl(int value, bool activation) {
    return WsSend({{"type", "control"}, {"topic", ""}, {"vType", "DO"}, {"id", "DO_1_2"}, {"bActivation", activation},
                   {"bSelect", false}, {"t", "2026-12-16 12:00:00"}, {"v", value}});
}

// The value that each "objects" reply of the page's websocket gives the output DO_1_2.
std::vector<std::string> PumpValues(const Json& page) {
    std::vector<std::string> values;
    for (const auto& text : page.value("received", Json::array())) {
        Json message;
        try {
            message = Json::parse(text.get<std::string>());
        } catch (const std::exception&) {
            continue;
        }
        if (message.value("topic", "") != "objects" || !message.contains("data")) continue;
        for (const auto& object : message["data"]) {
            if (object.is_object() && object.value("id", "") == "DO_1_2") {
                values.push_back(object["value"].value("v", ""));
            }
        }
    }
    return values;
}

// web-road: the page's websocket operates the pump; the pump's value, as the page reads it, is
// the state its last confirmed command left: its setup value (1, off) first, on (2) once the
// field device took the command, and still on after a refused one (a deactivation, which the
// Modbus master refuses).
TEST(ExampleReadBackWebTest, web_road) {
    TempDir dir;
    const uint16_t field = lumox::test::FreePortNumber();
    const uint16_t port = WebPortNumber();
    const std::filesystem::path unit = dir / "unit";
    const std::string password = "Circle Of Life";
    ExampleRun run("web-road", dir / "run.log",
                   {{"LUMOX_RUN_DIR", unit.string()},
                    {"LUMOX_FIELD_PORT", std::to_string(field)},
                    {"LUMOX_WEB_PORT", std::to_string(port)},
                    {"LUMOX_WEB_TLS", "0"},
                    {"LUMOX_WEB_USER", "operator"},
                    {"LUMOX_WEB_PASSWORD", password}});
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = TempDir::Read(dir / "run.log");
            return log.find("Single-port proxy listening on " + std::to_string(port)) != std::string::npos &&
                   log.find("'Configure CGateway Initialized Done'") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << TempDir::Read(dir / "run.log");
    const std::string jar = (dir / "jar").string();
    const std::string status = lumox::test::CommandOutput(
        "curl -s --max-time 30 -o /dev/null -w '%{http_code}' --digest -u 'operator:" + password + "' -c '" + jar +
        "' 'http://127.0.0.1:" + std::to_string(port) + "/'");
    ASSERT_EQ(status, "200");
    const std::string awaitOn = "until grep -q \"WRITE co 0 1\" \"" + (unit / "field-device.log").string() +
                                "\"; do sleep 0.1; done";
    const Json steps = Json::array({
        WsSend({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        WsExpect({{"type", "data"}, {"topic", "spontaneous"}, {"bEnabled", "1"}}),
        WsFetchObjects(),
        WsExpect({{"type", "data"}, {"topic", "objects"}, {"id", "dev_1_0"}}),
        WsControl(2, true),
        Json{{"run", {"timeout", "60", "sh", "-c", awaitOn}}},
        WsExpect({{"topic", "event"}, {"id", "DO_1_2"}, {"v", "2"}, {"f", "Execution_Finished GwTime Activation Response "}}),
        WsFetchObjects(),
        WsExpect({{"type", "data"}, {"topic", "objects"}, {"id", "dev_1_0"}}),
        WsControl(1, false),
        WsExpect({{"topic", "event"}, {"id", "DO_1_2"}, {"v", "1"}, {"f", "Negative_Response GwTime Response "}}),
        WsFetchObjects(),
        WsExpect({{"type", "data"}, {"topic", "objects"}, {"id", "dev_1_0"}}),
    });
    const std::string output = lumox::test::CommandOutput(
        "timeout 120 " + std::string(SystemPython()) + " " + SourcePath("tests/web/peers/ws_client.py").string() +
        " ws://127.0.0.1:" + std::to_string(port) + "/ --cookie-jar '" + jar + "' --steps '" + steps.dump() + "'");
    Json page;
    try {
        page = Json::parse(output);
    } catch (const std::exception&) {
        page = Json{{"output", output}};
    }
    EXPECT_EQ(page.value("status", ""), "open") << page.dump();
    EXPECT_FALSE(page.contains("missed")) << page.dump() << TempDir::Read(dir / "run.log");
    EXPECT_EQ(PumpValues(page), (std::vector<std::string>{"1", "2", "2"})) << page.dump();
    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace
