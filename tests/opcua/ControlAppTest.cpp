// lumox-app on examples/opcua-control: node-opcua logs in and calls the output methods; the
// commands pass the outputs' controllers to a Modbus master and end as coils of a pymodbus field
// device; the manual-override interlock, refused values and a refused write answer as such; a
// call to a device that never answers waits its 30.5 s while a second session reads and gets
// subscription data; tshark's dissector judges the sessions.
#include "../uastack/NodePeer.h"
#include "../uastack/RecordingProxy.h"
#include "UserEntry.h"

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::TempDir;
using lumox::test::opcua::UserEntry;
using namespace lumox::test::uastack;

namespace {

TEST(ControlAppTest, ClientsOperateFieldOutputsThroughTheOutputMethods) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    TempDir dir;
    const uint16_t opcua = lumox::test::FreePortNumber();
    const uint16_t field = lumox::test::FreePortNumber();
    ExampleRun run("opcua-control", dir / "run.log",
                   {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                    {"LUMOX_OPCUA_PORT", std::to_string(opcua)},
                    {"LUMOX_FIELD_PORT", std::to_string(field)},
                    {"LUMOX_OPCUA_USERS", UserEntry("operator", "switch-it")}});
    // The spare output's coil is not on the field device: it refuses the write (exception 2).
    run.AllowError("ERR_STR(Bad output address!)");
    ASSERT_TRUE(porttest::WaitUntil(
        [&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); }, 60000))
        << TempDir::Read(dir / "run.log");

    RecordingProxy proxy(opcua);
    const NodeResult r = RunNode(SourcePath("tests/opcua/node/control.js").string(),
                                 {proxy.Url(), "operator", "switch-it", std::to_string(field)}, 240);
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out << "\n" << TempDir::Read(dir / "run.log");
    const nlohmann::json out = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
    ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal"))
        << out.dump() << "\n" << TempDir::Read(dir / "run.log");
    const auto good = nlohmann::json::array({true});
    const auto refused = nlohmann::json::array({false});

    EXPECT_EQ(out["contactorOn"]["status"], "Good") << out.dump();
    EXPECT_EQ(out["contactorOn"]["output"], good) << out.dump();
    EXPECT_TRUE(out["contactorCoil"].get<bool>()) << out.dump();
    EXPECT_EQ(out["contactorByte3"]["status"], "BadInvalidArgument") << out.dump();
    EXPECT_EQ(out["lampOn"]["status"], "Good") << out.dump();
    EXPECT_EQ(out["lampOn"]["output"], good) << out.dump();
    EXPECT_TRUE(out["lampCoil"].get<bool>()) << out.dump();
    EXPECT_EQ(out["valve"]["status"], "BadInvalidState") << out.dump();
    EXPECT_EQ(out["valve"]["output"], refused) << out.dump();
    EXPECT_EQ(out["valveAgain"]["status"], "BadInvalidState") << out.dump();
    EXPECT_EQ(out["valveAgain"]["output"], refused) << out.dump();
    EXPECT_TRUE(out["manualOff"].get<bool>()) << out.dump();
    EXPECT_EQ(out["contactorLocked"]["status"], "BadUserAccessDenied") << out.dump();
    EXPECT_EQ(out["contactorStill"], 1) << out.dump();
    EXPECT_TRUE(out["manualOn"].get<bool>()) << out.dump();
    EXPECT_EQ(out["contactorOff"]["status"], "Good") << out.dump();
    EXPECT_TRUE(out["contactorCoilOff"].get<bool>()) << out.dump();

    // While the spare output's call waits, the other session is served at once.
    EXPECT_TRUE(out["readWhileWaiting"].get<bool>()) << out.dump();
    EXPECT_LT(out["readMs"].get<int>(), 5000) << out.dump();
    EXPECT_TRUE(out["subscriptionWhileWaiting"].get<bool>()) << out.dump();
    EXPECT_EQ(out["secondCall"]["status"], "BadResourceUnavailable") << out.dump();
    EXPECT_EQ(out["spare"]["status"], "BadTimeout") << out.dump();
    EXPECT_GE(out["spare"]["ms"].get<int>(), 30000) << out.dump();
    EXPECT_TRUE(out["spare"]["output"].empty()) << out.dump();

    int code = -1;
    EXPECT_TRUE(run.Stop(&code));
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    // The valve's commands at the master: two selects, one execute (none after the refused select).
    const std::string log = TempDir::Read(dir / "run.log");
    int selects = 0, executes = 0;
    for (size_t at = log.find("[DO_0_valve]"); at != std::string::npos; at = log.find("[DO_0_valve]", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        if (line.find("control sent") == std::string::npos) continue;
        ++(line.find("Select_Command") != std::string::npos ? selects : executes);
    }
    EXPECT_EQ(selects, 2) << log;
    EXPECT_EQ(executes, 1) << log;
    const OpcUaDissection dissection = DissectOpcUa(proxy, opcua, dir.Path());
    if (dissection.ran) { EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems); }
}

}  // namespace

namespace {

// The result line of a node script.
nlohmann::json NodeOut(const NodeResult& r) {
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) return nlohmann::json();
    return nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7), nullptr, false);
}

std::string RuleTimeAttribute(const std::string& file) {
    const std::string text = TempDir::Read(file);
    const auto at = text.find("<Rule id=\"7\"");
    if (at == std::string::npos) return {};
    const auto time = text.find("time=\"", at);
    return time == std::string::npos ? std::string() : text.substr(time + 6, text.find('"', time + 6) - time - 6);
}

// node-opcua puts the lamp under a time rule that starts a few seconds from now: the rule is
// stored and shown, its command ends as the lamp's coil; after a restart it applies again with
// its first time; the methods refuse what they must.
TEST(ControlAppTest, ATimeRuleSwitchesAFieldOutputAndSurvivesARestart) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    TempDir dir;
    const uint16_t opcua = lumox::test::FreePortNumber();
    const uint16_t field = lumox::test::FreePortNumber();
    const std::map<std::string, std::string> environment = {{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                                            {"LUMOX_OPCUA_PORT", std::to_string(opcua)},
                                                            {"LUMOX_FIELD_PORT", std::to_string(field)},
                                                            {"LUMOX_OPCUA_USERS", UserEntry("operator", "switch-it")}};
    const std::string rules = (dir / "unit/etc/protocol/opc-ua/rules-opcua_3.xml").string();
    auto started = [&](const char* log) {
        return porttest::WaitUntil(
            [&] {
                return TempDir::Read(dir / log).find("open62541 and lumox-app OPC UA Server configured") != std::string::npos;
            },
            60000);
    };
    std::string firstTime;
    {
        ExampleRun run("opcua-control", dir / "run.log", environment);
        // The script's refused calls that the rule methods log as errors: a rule id in use, a
        // rule without an output, the removal of an unknown rule (eleven arguments are a WARN).
        run.AllowError("Add Rule | Rule id in use ERROR: BadNodeIdExists");
        run.AllowError("Find control Method for Rule with id: ns=1;i=99 ERROR: BadInternalError");
        run.AllowError("RuleRemove | no callback found for rule id: ");
        ASSERT_TRUE(started("run.log")) << TempDir::Read(dir / "run.log");
        RecordingProxy proxy(opcua);
        const NodeResult r = RunNode(SourcePath("tests/opcua/node/rules.js").string(),
                                     {proxy.Url(), "operator", "switch-it", std::to_string(field), "add"}, 120);
        const nlohmann::json out = NodeOut(r);
        ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal"))
            << r.out << "\n" << TempDir::Read(dir / "run.log");
        const auto good = nlohmann::json::array({true});
        EXPECT_EQ(out["add"]["status"], "Good") << out.dump();
        EXPECT_EQ(out["add"]["output"], good) << out.dump();
        EXPECT_EQ(out["duplicate"]["status"], "BadNodeIdExists") << out.dump();
        EXPECT_EQ(out["eleven"]["status"], "Good") << out.dump();
        EXPECT_EQ(out["eleven"]["output"], nlohmann::json::array({false})) << out.dump();
        EXPECT_EQ(out["noOutput"]["status"], "BadInternalError") << out.dump();
        EXPECT_EQ(out["removeUnknown"]["status"], "BadNoMatch") << out.dump();
        EXPECT_EQ(out["arg1"]["values"], out["args"]) << out.dump();
        EXPECT_TRUE(out["lampOn"].get<bool>()) << out.dump() << "\n" << TempDir::Read(dir / "run.log");
        EXPECT_EQ(std::system(("xmllint --noout '" + rules + "'").c_str()), 0) << TempDir::Read(rules);
        firstTime = RuleTimeAttribute(rules);
        EXPECT_FALSE(firstTime.empty()) << TempDir::Read(rules);
        // The source time of Arg1 is the rule's time (OPC UA ticks, the script's milliseconds).
        EXPECT_EQ(out["arg1"]["source"].get<int64_t>(), (std::stoll(firstTime) - 116444736000000000LL) / 10000)
            << out.dump();
        int code = -1;
        EXPECT_TRUE(run.Stop(&code));
        EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
        const OpcUaDissection dissection = DissectOpcUa(proxy, opcua, dir.Path());
        if (dissection.ran) { EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems); }
    }
    ExampleRun again("opcua-control", dir / "again.log", environment);
    // Removing every rule a second time finds none to remove.
    again.AllowError("RuleRemove | no callback found for rule id: ");
    ASSERT_TRUE(started("again.log")) << TempDir::Read(dir / "again.log");
    EXPECT_NE(TempDir::Read(dir / "again.log").find("Successfully applied Rule TimeControl id: 7"), std::string::npos)
        << TempDir::Read(dir / "again.log");
    EXPECT_EQ(RuleTimeAttribute(rules), firstTime);
    const NodeResult r = RunNode(SourcePath("tests/opcua/node/rules.js").string(),
                                 {"opc.tcp://127.0.0.1:" + std::to_string(opcua), "operator", "switch-it",
                                  std::to_string(field), "restarted"},
                                 120);
    const nlohmann::json out = NodeOut(r);
    ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal")) << r.out;
    EXPECT_EQ(out["arg1"]["source"].get<int64_t>(), (std::stoll(firstTime) - 116444736000000000LL) / 10000)
        << out.dump();
    EXPECT_EQ(out["removeAll"]["status"], "Good") << out.dump();
    EXPECT_EQ(out["removeAll"]["output"], nlohmann::json::array({true})) << out.dump();
    EXPECT_EQ(out["removeAllAgain"]["status"], "Good") << out.dump();
    EXPECT_EQ(out["removeAllAgain"]["output"], nlohmann::json::array({false})) << out.dump();
    EXPECT_EQ(out["removeGone"]["status"], "BadNoMatch") << out.dump();
    EXPECT_NE(out["arg1After"]["status"], "Good") << out.dump();
    EXPECT_EQ(TempDir::Read(rules).find("<Rule "), std::string::npos) << TempDir::Read(rules);
    int code = -1;
    EXPECT_TRUE(again.Stop(&code));
    EXPECT_EQ(code, 0);
}

}  // namespace
