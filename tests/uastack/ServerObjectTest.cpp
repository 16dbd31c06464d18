// The Server object as node-opcua reads it: every node its type makes mandatory is there with a
// value, and so is every other variable below it; tshark decodes the session.
#include "NodePeer.h"
#include "RecordingProxy.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/Server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace lumox::test::uastack;
using namespace Gateway::OpcUaStack;
using lumox::test::TempDir;

namespace {

// The Server object's mandatory nodes below it.
const char* const kMandatory[] = {
    "ServerArray", "NamespaceArray", "ServiceLevel", "Auditing",
    "ServerStatus", "ServerStatus/StartTime", "ServerStatus/CurrentTime", "ServerStatus/State",
    "ServerStatus/BuildInfo", "ServerStatus/BuildInfo/ProductUri", "ServerStatus/BuildInfo/ManufacturerName",
    "ServerStatus/BuildInfo/ProductName", "ServerStatus/BuildInfo/SoftwareVersion",
    "ServerStatus/BuildInfo/BuildNumber", "ServerStatus/BuildInfo/BuildDate", "ServerStatus/SecondsTillShutdown",
    "ServerStatus/ShutdownReason",
    "ServerCapabilities", "ServerCapabilities/ServerProfileArray", "ServerCapabilities/LocaleIdArray",
    "ServerCapabilities/MinSupportedSampleRate", "ServerCapabilities/MaxBrowseContinuationPoints",
    "ServerCapabilities/MaxQueryContinuationPoints", "ServerCapabilities/MaxHistoryContinuationPoints",
    "ServerCapabilities/SoftwareCertificates", "ServerCapabilities/ModellingRules",
    "ServerCapabilities/AggregateFunctions",
    "ServerDiagnostics", "ServerDiagnostics/EnabledFlag", "ServerDiagnostics/ServerDiagnosticsSummary",
    "ServerDiagnostics/ServerDiagnosticsSummary/ServerViewCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/CurrentSessionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/CumulatedSessionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/SecurityRejectedSessionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/RejectedSessionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/SessionTimeoutCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/SessionAbortCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/PublishingIntervalCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/CurrentSubscriptionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/CumulatedSubscriptionCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/SecurityRejectedRequestsCount",
    "ServerDiagnostics/ServerDiagnosticsSummary/RejectedRequestsCount",
    "ServerDiagnostics/SubscriptionDiagnosticsArray", "ServerDiagnostics/SessionsDiagnosticsSummary",
    "ServerDiagnostics/SessionsDiagnosticsSummary/SessionDiagnosticsArray",
    "ServerDiagnostics/SessionsDiagnosticsSummary/SessionSecurityDiagnosticsArray",
    "VendorServerInfo", "ServerRedundancy", "ServerRedundancy/RedundancySupport",
};

// Clears the old text first, since the assignment would otherwise lose the memory it holds.
// UA_String_fromChars makes a copy of its own, so text need not live on.
void SetText(UA_String& s, const char* text) {
    UA_String_clear(&s);
    s = UA_String_fromChars(text);
}

}  // namespace

TEST(ServerObjectPeerTest, EveryMandatoryNodeReadsWithItsValue) {
    if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
    TempDir dir;
    // The last argument replaces a value left by an earlier test, which would name a directory of
    // that test.
    setenv("UASTACK_PEER_HOME", dir.Path().c_str(), 1);
    TestServer::Options o;
    o.pkiDirectory = dir / "pki";
    // As the program using the stack tells of itself.
    o.configure = [](UA_ServerConfig* c) {
        // Values set here differ from the defaults, so reading them back shows they came from the
        // configuration. The manufacturer name and the browse limit are left alone, and the checks
        // below expect their defaults.
        SetText(c->buildInfo.productName, "lumox-app");
        SetText(c->buildInfo.softwareVersion, "1.0");
        SetText(c->buildInfo.buildNumber, "42");
        c->buildInfo.buildDate = 133000000000000000LL;
        c->maxNodesPerRead = 5000;
    };
    TestServer server(o);
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    // The peer is given the proxy's address instead of the server's, so its whole session is
    // recorded for tshark. Declared after the server, the proxy is also destroyed before it.
    RecordingProxy proxy(server.Port());
    const auto r = RunNode("server-object.js", {proxy.Url()}, 90);
    // The last marker is taken, so earlier output holding the same word does no harm.
    const auto at = r.out.rfind("RESULT ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The marker is 7 characters long. With it at 10 and the line's end at 30, the JSON starts at
    // 17 and is 13 long. Without a newline the count is huge and substr stops at the end of the
    // text.
    const auto j = nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
    ASSERT_FALSE(j.contains("error")) << j.dump(2);
    ASSERT_FALSE(j.contains("fatal")) << j.dump(2);
    const auto& nodes = j["nodes"];

    for (const char* path : kMandatory) {
        SCOPED_TRACE(path);
        // The peer's keys start at the Server object: "ServerStatus/State" is looked up as
        // "Server/ServerStatus/State".
        const std::string key = std::string("Server/") + path;
        ASSERT_TRUE(nodes.contains(key));
    }
    // Every variable below the Server object, mandatory or not, reads Good with a value.
    size_t variables = 0;
    for (const auto& [path, node] : nodes.items()) {
        // Objects and methods have no Value attribute, so they are passed over.
        if (node["nodeClass"] != "Variable") continue;
        SCOPED_TRACE(path);
        ++variables;
        EXPECT_EQ(node["status"], "Good");
        EXPECT_NE(node["dataType"], "Null");
        // Only null fails here; false, 0 and an empty array are values too.
        EXPECT_FALSE(node["value"].is_null());
    }
    // Keeps the loop above from passing on a peer that found few variables or none.
    EXPECT_GE(variables, 60u);

    auto value = [&](const std::string& path) { return nodes["Server/" + path]["value"]; };
    EXPECT_EQ(value("ServerStatus/BuildInfo/ProductName"), "lumox-app");
    EXPECT_EQ(value("ServerStatus/BuildInfo/SoftwareVersion"), "1.0");
    EXPECT_EQ(value("ServerStatus/BuildInfo/BuildNumber"), "42");
    EXPECT_EQ(value("ServerStatus/BuildInfo/ManufacturerName"), "lumox");
    // 0 is Running in the standard's ServerState, the same state the peer's own decoding names
    // further down.
    EXPECT_EQ(value("ServerStatus/State"), 0);
    EXPECT_EQ(value("ServerStatus/SecondsTillShutdown"), 0);
    EXPECT_EQ(value("ServerCapabilities/OperationLimits/MaxNodesPerRead"), 5000);
    EXPECT_EQ(value("ServerCapabilities/OperationLimits/MaxNodesPerBrowse"), 1000);
    EXPECT_EQ(value("ServerCapabilities/MaxBrowseContinuationPoints"), 100);
    EXPECT_EQ(value("ServerCapabilities/MinSupportedSampleRate"), 20);
    EXPECT_EQ(value("ServerDiagnostics/EnabledFlag"), false);
    // The peer's own session is the one counted while it reads. The cumulated count has only a
    // lower bound, as the peer may have opened others before.
    EXPECT_EQ(value("ServerDiagnostics/ServerDiagnosticsSummary/CurrentSessionCount"), 1);
    EXPECT_GE(value("ServerDiagnostics/ServerDiagnosticsSummary/CumulatedSessionCount").get<int>(), 1);
    EXPECT_EQ(value("ServerRedundancy/RedundancySupport"), 0);
    EXPECT_EQ(value("Auditing"), false);
    // The first entry of ServerArray is the server's own application URI.
    EXPECT_EQ(value("ServerArray")[0], "urn:lumox:opcua-server");
    EXPECT_EQ(j["serverStatus"]["buildInfo"]["productName"], "lumox-app");
    EXPECT_EQ(j["serverStatus"]["state"], "Running");
    // The diagnostics cannot be switched on.
    EXPECT_EQ(j["enableDiagnostics"], "BadNotWritable");

    // Takes the server's port, under which the captures are written, although the peer connected
    // to the proxy's.
    const auto d = DissectOpcUa(proxy, server.Port(), dir.Path());
    // Skipping this late leaves the checks above in force: a failure among them still fails the
    // test.
    if (!d.ran) GTEST_SKIP() << "tshark is not installed";
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    // Responses are counted, which shows that the dissector understood the server's answers and
    // not just the peer's requests. The minimums also keep an empty capture, which has no problems
    // either, from passing.
    EXPECT_GE(std::count(d.services.begin(), d.services.end(), ReadResponse::kBinaryEncodingId), 2);
    EXPECT_GE(std::count(d.services.begin(), d.services.end(), BrowseResponse::kBinaryEncodingId), 10);
}
