// lumox-app on examples/web-road with formulas of the web editor in its sidecar file: the start
// injects them, their mirrors in the web server's channel push the expression of the polled
// tank level (also of a formula over another one) to a python3-websockets client, stored
// formulas that cannot run are left out without stopping the start, and the editor's messages
// on the logged-in websocket save a formula that is live after a restart. A formula over the
// gateway's own object (the master's communication state) follows it as the field device goes
// silent and answers again. A session recorded from the unit replays the recorded level and its
// formula computes from it.
#include "AppPeers.h"
#include "CurlFetch.h"

#include "support/ChildProcess.h"
#include "support/ExampleRun.h"
#include "support/TempDir.h"
#include "webformula/WebFormulaSidecar.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

using lumox::test::ExampleRun;
using lumox::test::TempDir;
using webtest::Fetch;
using webtest::FreePortNumber;
using webtest::kPassword;
using webtest::WaitUntil;
using webtest::WebSocketHandshake;
using Json = nlohmann::json;

namespace {

class FormulaRoad {
public:
    FormulaRoad() : field(FreePortNumber()), port(FreePortNumber()), unit(dir / "unit") {}

    // With a field device of the test's own (the example's otherwise).
    void Start(bool externalDevice = false) {
        run_.reset();
        std::filesystem::remove(dir / "run.log");
        std::map<std::string, std::string> environment{{"LUMOX_RUN_DIR", unit.string()},
                                                       {"LUMOX_FIELD_PORT", std::to_string(field)},
                                                       {"LUMOX_WEB_PORT", std::to_string(port)},
                                                       {"LUMOX_WEB_USER", "operator"},
                                                       {"LUMOX_WEB_PASSWORD", kPassword}};
        if (externalDevice) environment["LUMOX_FIELD_DEVICE"] = "external";
        run_ = std::make_unique<ExampleRun>("web-road", dir / "run.log", environment);
        for (const std::string& text : allowedErrors) run_->AllowError(text);
    }
    bool Stop(int* code) { return run_->Stop(code); }
    std::string Log() const { return TempDir::Read(dir / "run.log"); }
    bool Ready() const {
        return WaitUntil(
            [&] {
                const std::string log = Log();
                return log.find("Single-port proxy listening on " + std::to_string(port)) != std::string::npos &&
                       log.find("'Configure CGateway Initialized Done'") != std::string::npos;
            },
            60000);
    }
    // The logged-in page's websocket running the steps; its report.
    Json Page(const Json& steps) {
        const std::string jar = (dir / "jar").string();
        EXPECT_EQ(Fetch(dir, port, "/", "--digest -u 'operator:" + std::string(kPassword) + "' -c '" + jar + "'").status, 200);
        return WebSocketHandshake("ws://127.0.0.1:" + std::to_string(port) + "/",
                                  "--cookie-jar '" + jar + "' --steps '" + steps.dump() + "'");
    }
    Json WriteRegister(int value) const {
        return Json{{"run",
                     {lumox::test::SystemPython(), "-c",
                      "from pymodbus.client import ModbusTcpClient as C\n"
                      "c = C(\"127.0.0.1\", port=" + std::to_string(field) + ")\n"
                      "assert c.connect()\n"
                      "assert not c.write_register(0, " + std::to_string(value) + ", slave=1).isError()\n"
                      "c.close()"}}};
    }

    TempDir dir;
    const uint16_t field;
    const uint16_t port;
    const std::filesystem::path unit;
    // ERROR lines the test brings about, in every run it starts.
    std::vector<std::string> allowedErrors;

private:
    std::unique_ptr<ExampleRun> run_;
};

Json Expect(Json members, int timeout = 30) { return Json{{"expect", std::move(members)}, {"timeout", timeout}}; }
Json Send(Json message) { return Json{{"send", std::move(message)}}; }
Json Formula(const std::string& topic, Json more = Json::object()) {
    more["type"] = "formula";
    more["topic"] = topic;
    return Send(more);
}

// The received messages of a report that carry the topic.
std::vector<Json> Replies(const Json& report, const std::string& topic) {
    std::vector<Json> found;
    for (const auto& text : report.value("received", Json::array())) {
        Json message = Json::parse(text.get<std::string>(), nullptr, false);
        if (message.is_object() && message.value("topic", "") == topic) found.push_back(message);
    }
    return found;
}

// The sidecar the unit starts with: the tank level doubled, that plus one (a formula over a
// formula), a formula over the gateway's own communication state, and two that cannot run. The
// doubled level is edited last, which moves it to the end of the file, after the formula that
// reads it.
void PlantSidecar(const std::filesystem::path& path) {
    XmlConfig::XMLNodeExt setup(TempDir::Read(lumox::test::SourcePath("examples/web-road/setup.xml")).c_str());
    XmlConfig::XMLNodeExt device = setup.GetChild("Setup").GetChild("Device");
    ASSERT_FALSE(device.isEmpty());
    std::vector<XmlConfig::XMLNodeExt> channels;
    for (int i = 0, n = device.nChildNode("Channel"); i < n; ++i) channels.push_back(device.GetChild("Channel", i));
    Gateway::WebFormulaSidecar sidecar(path);
    ASSERT_TRUE(sidecar.load());
    // what the formula channel holds once the first one is injected
    sidecar.searchAlso({XmlConfig::XMLNodeExt("<Objects><Object id=\"AI_wf1\"/></Objects>")});
    const char* const specs[] = {
        R"({"type":"AI","subType":"Float","ioaAddress":101,"targetChannels":["chan_1"],"comment":"Doubled level",
            "expression":{"op":"mul","args":[{"ref":"AI_0_1"},{"const":2}]}})",
        R"({"type":"AI","subType":"Float","ioaAddress":102,"targetChannels":["chan_1"],"comment":"Plus one",
            "expression":{"op":"add","args":[{"ref":"AI_wf1"},{"const":1}]}})",
        R"({"type":"DI","subType":"Single","ioaAddress":103,"targetChannels":["chan_1"],"comment":"Answering",
            "expression":{"op":"not","args":[{"ref":"DI_0_0"}]}})",
        R"({"type":"DI","subType":"Single","ioaAddress":104,"targetChannels":["chan_1"],"comment":"An output",
            "expression":{"op":"not","args":[{"ref":"DI_0_0"}]}})",
        R"({"type":"AI","subType":"Float","ioaAddress":105,"targetChannels":["chan_1"],"comment":"Broken",
            "expression":{"op":"assign","args":[{"ref":"AI_0_1"}]}})",
    };
    for (const char* spec : specs) {
        int seq = -1;
        for (const auto& finding : sidecar.saveFormula(Json::parse(spec), device, channels, 100, seq))
            ADD_FAILURE() << spec << ": " << finding.message;
    }
    Json edited = Json::parse(specs[0]);
    edited["seq"] = 1;
    int seq = -1;
    for (const auto& finding : sidecar.saveFormula(edited, device, channels, 100, seq)) ADD_FAILURE() << finding.message;
    // an output formula of an earlier version, which the editor no longer stores
    sidecar.findFormula(4).SetAttribute("type", "DO");
    // a hand-edited filter that does not exist
    sidecar.findFormula(5).GetChild("Filter").SetAttribute("class", "NoSuchFilter");
    ASSERT_TRUE(sidecar.flush());
}

// A sidecar for examples/web-road that holds one formula (the editor's record).
void PlantFormula(const std::filesystem::path& path, const std::string& spec) {
    std::filesystem::create_directories(path.parent_path());
    XmlConfig::XMLNodeExt setup(TempDir::Read(lumox::test::SourcePath("examples/web-road/setup.xml")).c_str());
    XmlConfig::XMLNodeExt device = setup.GetChild("Setup").GetChild("Device");
    std::vector<XmlConfig::XMLNodeExt> channels{device.GetChild("Channel", 0), device.GetChild("Channel", 1)};
    Gateway::WebFormulaSidecar sidecar(path);
    ASSERT_TRUE(sidecar.load());
    int seq = -1;
    for (const auto& finding : sidecar.saveFormula(Json::parse(spec), device, channels, 100, seq))
        ADD_FAILURE() << spec << ": " << finding.message;
    ASSERT_TRUE(sidecar.flush());
}

TEST(WebFormulaApp, InjectedFormulasComputeAndTheEditorsSaveIsLiveAfterARestart) {
    FormulaRoad road;
    std::filesystem::create_directories(road.unit / "etc");
    PlantSidecar(road.unit / "etc" / "formula-sidecar.xml");
    road.allowedErrors = {"Failed to reconstruct sidecar formula seq=4: ", "Failed to reconstruct sidecar formula seq=5: "};
    road.Start();
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string log = road.Log();
    EXPECT_NE(log.find("Web formula sidecar: injected 3 formulas"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to reconstruct sidecar formula seq=4: "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to reconstruct sidecar formula seq=5: "), std::string::npos) << log;
    EXPECT_NE(log.find("Formula sidecar API ready ("), std::string::npos) << log;

    const Json newFormula = Json::parse(R"({"type":"AI","subType":"Float","ioaAddress":106,"targetChannels":["chan_1"],
        "comment":"Level plus 100","expression":{"op":"add","args":[{"ref":"AI_0_1"},{"const":100}]}})");
    const Json first = road.Page(Json::array({
        Send({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}}),
        road.WriteRegister(32767),  // level 10
        Expect({{"topic", "event"}, {"id", "AI_1_wf1"}, {"v", "20"}}, 60),
        Expect({{"topic", "event"}, {"id", "AI_1_wf2"}, {"v", "21"}}, 60),
        Formula("available-operations"),
        Expect({{"type", "formula"}, {"topic", "available-operations"}, {"status", "ok"}}),
        Formula("available-inputs"),
        Expect({{"type", "formula"}, {"topic", "available-inputs"}, {"status", "ok"}}),
        Formula("validate", {{"spec", newFormula}}),
        Expect({{"type", "formula"}, {"topic", "validate"}, {"valid", true}}),
        Formula("save", {{"spec", newFormula}}),
        Expect({{"type", "formula"}, {"topic", "save"}, {"status", "ok"}, {"seq", 6}, {"needsRestart", true}}),
        Formula("list"),
        Expect({{"type", "formula"}, {"topic", "list"}, {"nextSeq", 7}}),
        Formula("delete", {{"seq", 99}}),
        Expect({{"type", "formula"}, {"topic", "delete"}, {"error", "formula with seq=99 not found"}}),
    }));
    ASSERT_EQ(first.value("status", ""), "open") << first.dump();
    EXPECT_FALSE(first.contains("missed")) << first.dump() << road.Log();
    const auto operations = Replies(first, "available-operations");
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0]["operations"].size(), 33u);
    const auto inputs = Replies(first, "available-inputs");
    ASSERT_EQ(inputs.size(), 1u);
    bool formulaInput = false;
    for (const auto& input : inputs[0]["inputs"])
        formulaInput = formulaInput || (input["id"] == "AI_wf2" && input["origin"] == "formula" && input["ioaAddress"] == 102);
    EXPECT_TRUE(formulaInput) << inputs[0].dump();
    const auto validated = Replies(first, "validate");
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_EQ(validated[0]["preview"]["formulaId"], "AI_wf6");  // what the save then creates
    EXPECT_EQ(validated[0]["preview"]["mirrors"][0]["objectId"], "AI_1_wf6");
    const auto listed = Replies(first, "list");
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_EQ(listed[0]["formulas"].size(), 6u);
    EXPECT_EQ(listed[0]["formulas"][5]["expression"], newFormula["expression"]);
    EXPECT_EQ(listed[0]["formulas"][5]["comment"], "Level plus 100");

    // after a restart the saved formula computes too
    int code = -1;
    ASSERT_TRUE(road.Stop(&code));
    road.Start();
    ASSERT_TRUE(road.Ready()) << road.Log();
    EXPECT_NE(road.Log().find("Web formula sidecar: injected 4 formulas"), std::string::npos) << road.Log();
    const Json second = road.Page(Json::array({
        Send({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}}),
        road.WriteRegister(8192),  // level 2.50007...
        Expect({{"topic", "event"}, {"id", "AI_1_wf6"}}, 60),
        Json{{"quiet", 2}},
    }));
    EXPECT_FALSE(second.contains("missed")) << second.dump() << road.Log();
    bool computed = false;
    for (const auto& event : Replies(second, "event"))
        computed = computed || (event.value("id", "") == "AI_1_wf6" && event.value("v", "").rfind("102.500", 0) == 0);
    EXPECT_TRUE(computed) << second.dump();
    EXPECT_TRUE(road.Stop(&code));
}

// A session recorded from the running unit and replayed in a simulation: each applied snapshot
// gives the tank level exactly the value that was recorded (the value after the master's
// normalisation and scale, not put through them again), and the formula over the level computes
// from it: one event of the formula per apply, none injected beside it.
TEST(WebFormulaApp, AReplayedSnapshotGivesTheRecordedLevelAndItsFormulaComputesFromIt) {
    FormulaRoad road;
    PlantFormula(road.unit / "etc" / "formula-sidecar.xml", R"({"type":"AI","subType":"Float","ioaAddress":101,
        "targetChannels":["chan_1"],"comment":"Doubled level","expression":{"op":"mul","args":[{"ref":"AI_0_1"},{"const":2}]}})");
    // The simulation ends the master's connection: the master leaves polling.
    road.allowedErrors = {"Remove from polling. Stop Client connection attempts"};
    road.Start();
    ASSERT_TRUE(road.Ready()) << road.Log();
    const std::string level = "Tank \"T1\" level";

    // Recorded: the level 10 m (and 20 for the formula), then 0 m.
    const Json recorded = road.Page(Json::array({
        Send({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}}),
        road.WriteRegister(32767),
        Expect({{"topic", "event"}, {"id", "AI_1_wf1"}, {"v", "20"}}, 60),
        Send({{"type", "config"}, {"topic", "history_collect"}, {"v", true}, {"label", "levels"}}),
        Expect({{"topic", "history_collect"}, {"result", "started"}}),
        road.WriteRegister(0),
        Expect({{"topic", "event"}, {"id", "AI_1_wf1"}, {"v", "0"}}, 60),
        Send({{"type", "config"}, {"topic", "history_collect"}, {"v", false}}),
        Expect({{"topic", "history_collect"}, {"result", "stopped"}}),
    }));
    ASSERT_FALSE(recorded.contains("missed")) << recorded.dump() << road.Log();
    std::string id;
    for (const Json& message : Replies(recorded, "history_collect"))
        if (message.contains("session_id")) id = message["session_id"];
    ASSERT_EQ(id.size(), 32u) << recorded.dump();

    // Replayed: the initial snapshot (10 m), then the final one (0 m).
    const Json replayed = road.Page(Json::array({
        Send({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}}),
        Send({{"type", "config"}, {"topic", "simulation"}, {"v", true}}),
        Expect({{"topic", "simulation"}, {"result", "true"}}),
        Send({{"type", "simulate"}, {"topic", "history_load"}, {"session_id", id}}),
        Expect({{"topic", "history_load_result"}}),
        Send({{"type", "simulate"}, {"topic", "history_apply"}, {"index", "first"}}),
        Expect({{"topic", "event"}, {"id", "AI_1_wf1"}}, 30),
        Json{{"quiet", 2}},
        Send({{"type", "simulate"}, {"topic", "history_apply"}, {"index", "last"}}),
        Expect({{"topic", "history_apply_result"}}),
        Json{{"quiet", 2}},
        Send({{"type", "config"}, {"topic", "simulation"}, {"v", false}}),
        Expect({{"topic", "simulation"}, {"result", "false"}}),
    }));
    EXPECT_FALSE(replayed.contains("missed")) << replayed.dump() << road.Log();
    // What the page saw until the simulation ended: one value of each per apply, in order.
    std::vector<std::string> levels, formulas;
    for (const auto& text : replayed.value("received", Json::array())) {
        const Json m = Json::parse(text.get<std::string>(), nullptr, false);
        if (!m.is_object()) continue;
        const std::string topic = m.value("topic", "");
        if (topic == "simulation" && m.value("result", "") == "false") break;
        if (topic == "history_apply_result") {
            EXPECT_EQ(m["data"].value("ok", ""), "true") << m.dump();
            EXPECT_EQ(m["data"].value("injected", ""), "1") << "the level; the formula's value is computed " << m.dump();
        }
        if (topic != "event") continue;
        if (m.value("id", "") == level) levels.push_back(m.value("v", ""));
        if (m.value("id", "") == "AI_1_wf1") formulas.push_back(m.value("v", ""));
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"10", "0"})) << replayed.dump();
    EXPECT_EQ(formulas, (std::vector<std::string>{"20", "0"})) << replayed.dump();
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
}

// DI_0_0, the master's communication state, is a gateway object whose chain ends at an
// AddToBuffer without a target: the formula's input buffer becomes its target, and the formula
// over it receives each of its values.
TEST(WebFormulaApp, AFormulaOverTheMastersCommunicationStateFollowsIt) {
    FormulaRoad road;
    const std::string state = road.dir.Write("field-state.json", R"({"hr": {"0": 16384}, "co": {"0": 0}})").string();
    lumox::test::ChildProcess device({lumox::test::SystemPython(),
                                      lumox::test::SourcePath("tests/modbus/peers/field_device.py").string(), "--tcp",
                                      std::to_string(road.field), "--state", state});
    ASSERT_TRUE(device.WaitForLine("READY", 10000));
    PlantFormula(road.unit / "etc" / "formula-sidecar.xml", R"({"type":"DI","subType":"Single","ioaAddress":103,
        "targetChannels":["chan_1"],"comment":"Answering","expression":{"op":"not","args":[{"ref":"DI_0_0"}]}})");
    // The field device stopped below: its channel leaves polling.
    road.allowedErrors = {"Remove from polling. Stop Client connection attempts"};
    road.Start(true);
    ASSERT_TRUE(road.Ready()) << road.Log();
    EXPECT_EQ(road.Log().find("not found for AddToBuffer patch"), std::string::npos) << road.Log();
    EXPECT_EQ(road.Log().find("source object 'DI_0_0' has no AddToBuffer filter"), std::string::npos) << road.Log();

    const std::string pid = std::to_string(device.Pid());
    // digital states: 1 off, 2 on
    const Json report = road.Page(Json::array({
        Send({{"type", "fetch"}, {"topic", "spontaneous"}, {"id", "page"}, {"bEnabled", true}}),
        Expect({{"type", "data"}, {"topic", "spontaneous"}}),
        Json{{"run", {"/bin/kill", "-STOP", pid}}},  // silent: the state goes on, the formula off
        Expect({{"topic", "event"}, {"id", "DI_1_wf1"}, {"v", "1"}}, 90),
        Json{{"run", {"/bin/kill", "-CONT", pid}}},  // answering again
        Expect({{"topic", "event"}, {"id", "DI_1_wf1"}, {"v", "2"}}, 90),
    }));
    device.Resume();
    ASSERT_EQ(report.value("status", ""), "open") << report.dump();
    EXPECT_FALSE(report.contains("missed")) << report.dump() << road.Log();
    int code = -1;
    EXPECT_TRUE(road.Stop(&code));
}

}  // namespace
