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
    if (dissection.ran) EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems);
}

}  // namespace
