// lumox-app on examples/opcua-server with node-opcua as the client: the model's fixed nodes are
// browsed once the gateway is initialised, anonymous clients only read, users log in with their
// password; tshark's dissector judges the whole session.
#include "../uastack/NodePeer.h"
#include "../uastack/RawClient.h"
#include "../uastack/RecordingProxy.h"

#include "port/TcpTestSupport.h"
#include "support/ExampleRun.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "uastack/StatusCodes.h"
#include "UserEntry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

using lumox::test::ExampleRun;
using lumox::test::SourcePath;
using lumox::test::TempDir;
using namespace lumox::test::uastack;
using lumox::test::opcua::UserEntry;

namespace {

// The script's result line as JSON (null when there is none).
nlohmann::json Peer(const std::vector<std::string>& args) {
    const NodeResult r = RunNode(SourcePath("tests/opcua/node/server.js").string(), args, 90);
    // The last "RESULT " counts, so earlier output of the script does no harm.
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) return nullptr;
    const auto end = r.out.find('\n', at);
    // The 7 is the length of "RESULT ". With exceptions turned off, a broken line gives a
    // discarded value instead of a throw, and the callers' checks on the content then fail.
    return nlohmann::json::parse(r.out.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7),
                                 nullptr, false);
}

// The status of an anonymous ActivateSession, sent whatever the endpoint offers.
uint32_t AnonymousActivation(const std::string& url) {
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    RawClient raw(port);
    // Failures on the way return 0, which is also the code of Good. The caller expects a specific
    // bad status, so a lost connection can't pass for a refusal.
    if (!raw.Connect(url)) return 0;
    CreateSessionRequest create;
    create.endpointUrl = url;
    create.sessionName = "anonymous";
    create.requestedSessionTimeout = 60000;
    const auto created = raw.Call(create);
    if (!created || created->encodingId != CreateSessionResponse::kBinaryEncodingId) return 0;
    // Has to be set before SessionCall, as the server finds the session by this token.
    raw.authenticationToken = DecodeAll<CreateSessionResponse>(created->body).authenticationToken;
    ActivateSessionRequest activate;
    // The identity token is put together by hand, because a client library would first look for an
    // anonymous policy at the endpoint and give up without sending anything.
    activate.userIdentityToken.typeId = NodeId(0, AnonymousIdentityToken::kBinaryEncodingId);
    activate.userIdentityToken.body = ExtensionObject::Body::Binary;
    activate.userIdentityToken.bytes = EncodeToBytes(AnonymousIdentityToken{"anonymous"});
    const auto activated = raw.SessionCall(activate);
    return activated ? activated->serviceResult() : 0;
}

// Keeps the order of the references, which lets the tests compare whole lists and look at the last
// child.
std::vector<std::string> Names(const nlohmann::json& references) {
    std::vector<std::string> names;
    for (const auto& r : references) names.push_back(r["name"].get<std::string>());
    return names;
}

// Each test runs the program as a process of its own, with its own directory and port. What it did
// is seen only from outside: through the client's result, the log and the files it writes.
class ServerAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running.
        if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    }
    // examples/opcua-server with the port and the users.
    std::unique_ptr<ExampleRun> Start(const std::string& users) {
        // The run directory lies in the test's temporary one, so each program starts without any
        // state of an earlier run.
        return std::make_unique<ExampleRun>("opcua-server", dir / "run.log",
                                            std::map<std::string, std::string>{{"LUMOX_RUN_DIR", (dir / "unit").string()},
                                                                               {"LUMOX_OPCUA_PORT", std::to_string(port)},
                                                                               {"LUMOX_OPCUA_USERS", users}});
    }
    bool Initialised() const {
        // The program is another process, so its marker file is polled for, up to a minute. A
        // client that came earlier could find the model incomplete.
        return porttest::WaitUntil([&] { return std::filesystem::exists(dir / "unit/var/errors/gateway_initialized"); }, 60000);
    }
    TempDir dir;
    uint16_t port = lumox::test::FreePortNumber();
};

TEST_F(ServerAppTest, AnonymousClientsBrowseTheModelButNeitherCallNorWrite) {
    const auto run = Start("");
    ASSERT_TRUE(Initialised()) << TempDir::Read(dir / "run.log");
    // The client talks to the proxy, which passes the traffic on and records it for the dissection
    // at the end.
    RecordingProxy proxy(port);
    const nlohmann::json out = Peer({"browse", proxy.Url()});
    ASSERT_TRUE(out.is_object() && !out.contains("error") && !out.contains("fatal"))
        << out.dump() << "\n" << TempDir::Read(dir / "run.log");

    const auto objects = Names(out["objects"]);
    // Searched for instead of compared as a list, since the Objects folder holds standard nodes
    // too.
    EXPECT_NE(std::find(objects.begin(), objects.end(), "KVTN"), objects.end()) << out.dump();
    EXPECT_NE(std::find(objects.begin(), objects.end(), "BufferingObject"), objects.end()) << out.dump();
    EXPECT_EQ(Names(out["kvtn"]), (std::vector<std::string>{"Cabinet", "Feeder1", "Rules"}));
    // The configured objects are in namespace 1, while the fixed nodes and the types are in
    // namespace 2.
    EXPECT_EQ(out["kvtn"][0]["id"], "ns=1;i=1");
    EXPECT_EQ(out["kvtn"][0]["type"], "ns=2;i=100001");
    EXPECT_EQ(out["kvtn"][1]["id"], "ns=1;i=2");
    EXPECT_EQ(out["kvtn"][1]["type"], "ns=2;i=100002");
    EXPECT_EQ(out["kvtn"][2]["id"], "ns=2;i=50001");
    EXPECT_EQ(out["kvtn"][2]["type"], "ns=2;i=100003");
    const auto rules = Names(out["rules"]);
    for (const char* name : {"RulesDiagnostics", "LuxControl", "TimeControl", "RuleRemove", "RemoveAll"})
        EXPECT_NE(std::find(rules.begin(), rules.end(), name), rules.end()) << name;

    // The cabinet: the feeder's four properties, the controller's own and "Reset".
    const auto cabinet = Names(out["cabinet"]);
    EXPECT_NE(std::find(cabinet.begin(), cabinet.end(), "Reset"), cabinet.end()) << out["cabinet"].dump();
    const nlohmann::json& props = out["cabinetProperties"];
    EXPECT_EQ(props["Type"], "ST");
    EXPECT_EQ(props["FeederIdx"], 0);
    EXPECT_EQ(props["Pos"], 0);
    EXPECT_EQ(props["ControllerId"], "CTRL-0001");
    EXPECT_EQ(props["Version"], "7.0.4");
    EXPECT_EQ(props["RulesTimezone"], "Europe/Tallinn");
    EXPECT_EQ(props["PeriodicDataIntervalSeconds"], 600);
    // The first start in a fresh run directory, hence 1.
    EXPECT_EQ(props["AppStartCount"], 1);
    EXPECT_DOUBLE_EQ(props["Latitude"].get<double>(), 59.41178);
    EXPECT_DOUBLE_EQ(props["Longitude"].get<double>(), 24.684477);
    EXPECT_TRUE(props.contains("FwVersion")) << props.dump();
    // The whole object is compared, so a controller property that slipped onto a feeder would
    // show.
    EXPECT_EQ(out["feederProperties"], (nlohmann::json{{"Type", "ST"}, {"FeederIdx", 1}, {"FeederCtx", ""}, {"Pos", 0}}))
        << out["feederProperties"].dump();
    // The inputs under their feeders, decoded by the client from the structures' definitions.
    const auto feederChildren = Names(out["feederChildren"]);
    // An ASSERT, because the checks below take the last child to be the illuminance input.
    ASSERT_EQ(feederChildren.back(), "Lux") << out["feederChildren"].dump();
    EXPECT_EQ(out["feederChildren"].back()["id"], "ns=1;i=11");
    EXPECT_EQ(out["feederChildren"].back()["type"], "ns=2;i=100000");
    EXPECT_EQ(out["luxProperties"]["Unit"], "lx");
    EXPECT_EQ(out["luxProperties"]["Periodic"], true);
    // Neither input has a source: they never got a value, and say so (Invalid and NotTopical, an
    // Uncertain status, no source time), whatever their setup's start value.
    EXPECT_EQ(out["door"], (nlohmann::json{{"flags", 12}, {"value", 0}, {"status", "UncertainInitialValue"},
                                           {"source", false}}))
        << out.dump();
    EXPECT_EQ(out["lux"]["flags"], 12) << out.dump();
    EXPECT_EQ(out["lux"]["status"], "UncertainInitialValue") << out.dump();
    EXPECT_EQ(Names(out["buffering"]), std::vector<std::string>{"BufferingCtrl"});
    EXPECT_EQ(out["buffering"][0]["id"], "ns=2;i=50004");
    EXPECT_EQ(out["kvtnDisplayName"], "KVTN");
    EXPECT_EQ(out["productName"], "lumox-app");
    EXPECT_EQ(out["analogFields"], (nlohmann::json{"flags", "value"}));
    // {UInt32, Double}, {UInt32, UInt32}, {UInt32, Byte}.
    EXPECT_EQ(out["definitions"], nlohmann::json::parse(R"([["flags:ns=0;i=7", "value:ns=0;i=11"],
        ["flags:ns=0;i=7", "value:ns=0;i=7"], ["flags:ns=0;i=7", "value:ns=0;i=3"]])"))
        << out["definitions"].dump();
    // Index 2 is the namespace that the "ns=2" ids above refer to.
    EXPECT_EQ(out["namespaces"][2], "urn:lumox:lumox-app:opcua");
    // Without users an anonymous session is accepted, but only for reading: both the call and the
    // write are turned down.
    EXPECT_EQ(out["call"], "BadUserAccessDenied");
    EXPECT_EQ(out["write"], "BadUserAccessDenied");

    const OpcUaDissection dissection = DissectOpcUa(proxy, port, dir.Path());
    // Where the dissector could not run, its checks are left out and the rest of the test still
    // counts.
    if (dissection.ran) {
        EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems);
        // Looks for one service that was surely used, since a dissection that decoded nothing
        // would report no problems either.
        EXPECT_NE(std::find(dissection.services.begin(), dissection.services.end(), 712u), dissection.services.end())
            << "no CallRequest decoded";
    }
    int code = -1;
    // Stopped before the log is read again, so that the log is complete.
    EXPECT_TRUE(run->Stop(&code));
    EXPECT_EQ(code, 0) << TempDir::Read(dir / "run.log");
    const std::string log = TempDir::Read(dir / "run.log");
    EXPECT_NE(log.find("No OPC UA users are set (protocol.opc-ua.users)"), std::string::npos);
    EXPECT_NE(log.find("open62541 and lumox-app OPC UA Server configured"), std::string::npos);
}

TEST_F(ServerAppTest, WithAUserAnonymousClientsAreRefusedAndThePasswordIsChecked) {
    // The first password contains the ";" that also separates the entries, so the list must be
    // split without cutting a password in two.
    const auto run = Start(UserEntry("operator", "s3cret;pass") + ";" + UserEntry("viewer", "other"));
    ASSERT_TRUE(Initialised()) << TempDir::Read(dir / "run.log");
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);

    // node-opcua finds no anonymous policy among the endpoint's; a client that tries all the same
    // is refused by the server.
    const nlohmann::json anonymous = Peer({"anonymous", url});
    EXPECT_FALSE(anonymous.contains("session")) << anonymous.dump();
    EXPECT_TRUE(anonymous.contains("error")) << anonymous.dump();
    // Goes past the client's own check and shows that the server refuses by itself.
    EXPECT_EQ(AnonymousActivation(url), Status::BadIdentityTokenRejected);

    const nlohmann::json right = Peer({"login", url, "operator", "s3cret;pass"});
    EXPECT_EQ(right["session"], "activated") << right.dump() << "\n" << TempDir::Read(dir / "run.log");
    // The access hook lets a user's call through to the method ("BufferingCtrl" 1 answers false).
    EXPECT_EQ(right["call"], "Good") << right.dump();

    // The wrong password is the right one up to its ";". It would be accepted if the entry had
    // been cut there.
    const nlohmann::json wrong = Peer({"login", url, "operator", "s3cret"});
    EXPECT_FALSE(wrong.contains("session")) << wrong.dump();
    EXPECT_NE(wrong.value("error", std::string()).find("BadUserAccessDenied"), std::string::npos) << wrong.dump();

    EXPECT_TRUE(run->Stop());
    // The counterpart of the first test: with users set, the warning must not appear.
    EXPECT_EQ(TempDir::Read(dir / "run.log").find("No OPC UA users are set"), std::string::npos);
}

TEST_F(ServerAppTest, AUserWritesACabinetPropertyAndResetRebootsTheUnit) {
    const auto run = Start(UserEntry("operator", "pw"));
    ASSERT_TRUE(Initialised()) << TempDir::Read(dir / "run.log");
    RecordingProxy proxy(port);
    // One session of the script does the writes and then the reset, as nothing can be asked of the
    // server afterwards.
    const nlohmann::json out = Peer({"reset", proxy.Url(), "operator", "pw"});
    EXPECT_EQ(out["writePos"], "Good") << out.dump() << "\n" << TempDir::Read(dir / "run.log");
    // Read back after the write; a cabinet starts with 0, as the browse test shows.
    EXPECT_EQ(out["pos"], 5);
    // Logging in does not open everything: an input's flags and value stay closed to the user,
    // while its unit can be written.
    EXPECT_EQ(out["writeFlags"], "BadNotWritable");
    EXPECT_EQ(out["writeValue"], "BadNotWritable");
    EXPECT_EQ(out["writeUnit"], "Good");
    // The client still gets its answer, so the reboot must not cut the call short.
    EXPECT_EQ(out["reset"], "Good") << out.dump();
    EXPECT_EQ(out["resetOutput"], nlohmann::json::array({true}));
    // The reset component records the reboot and ends the program.
    EXPECT_TRUE(porttest::WaitUntil(
        [&] { return TempDir::Read(dir / "unit/var/system-actions.log").find("reboot Restart Gateway") != std::string::npos; },
        60000))
        << TempDir::Read(dir / "run.log");
    // The program has to end on its own here, which is why Stop is not called.
    EXPECT_TRUE(run->EndsWithin(std::chrono::seconds(60))) << TempDir::Read(dir / "run.log");
    const OpcUaDissection dissection = DissectOpcUa(proxy, port, dir.Path());
    if (dissection.ran) { EXPECT_TRUE(dissection.problems.empty()) << testing::PrintToString(dissection.problems); }
}

}  // namespace
