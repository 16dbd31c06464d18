// node-opcua's client against the stack: endpoints, channel renewal, sessions, login.
#include "NodePeer.h"
#include "TestServer.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using lumox::test::TempDir;
using namespace lumox::test::uastack;

namespace {

nlohmann::json RunClient(const TempDir& home, const std::vector<std::string>& args) {
    auto r = RunNode("client.js", args, 60);
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no result from the peer:\n" << r.out;
        return nlohmann::json::object();
    }
    (void)home;
    return nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
}

class PeerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
        setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    }
    TestServer::Options Options() {
        TestServer::Options o;
        o.pkiDirectory = home / "server-pki";
        return o;
    }
    TempDir home;
};

}  // namespace

TEST_F(PeerSessionTest, AnonymousClientReadsEndpointsAndOpensASession) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(server.Namespace(), 2);

    auto eps = RunClient(home, {"endpoints", server.Url()});
    ASSERT_EQ(eps["endpoints"].size(), 1u) << eps.dump();
    const auto& ep = eps["endpoints"][0];
    EXPECT_EQ(ep["url"], server.Url());
    EXPECT_EQ(ep["securityMode"], 1);
    EXPECT_EQ(ep["securityPolicyUri"], "http://opcfoundation.org/UA/SecurityPolicy#None");
    EXPECT_GT(ep["certificateBytes"].get<int>(), 100);
    ASSERT_EQ(ep["tokens"].size(), 2u);
    EXPECT_EQ(ep["tokens"][0]["type"], 0);
    EXPECT_EQ(ep["tokens"][1]["type"], 1);
    EXPECT_EQ(ep["tokens"][1]["securityPolicyUri"], "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_EQ(eps["servers"][0], "urn:lumox:opcua-server");

    auto s = RunClient(home, {"session", server.Url()});
    EXPECT_EQ(s["session"], "activated") << s.dump();
    EXPECT_EQ(s["closed"], true);
}

TEST_F(PeerSessionTest, ChannelIsRenewedAndKeepsWorking) {
    TestServer server(Options());
    auto s = RunClient(home, {"session", server.Url(), "--renew"});
    EXPECT_EQ(s["session"], "activated") << s.dump();
    EXPECT_GE(s["renewals"].get<int>(), 1) << s.dump();
    EXPECT_EQ(s["afterRenew"], 1);
    EXPECT_TRUE(server.LogContains("renewed token"));
}

TEST_F(PeerSessionTest, SessionLimitRefusesTheNextSession) {
    auto o = Options();
    o.maxSessions = 3;
    TestServer server(o);
    auto s = RunClient(home, {"sessions", server.Url(), "5"});
    EXPECT_EQ(s["created"], 3) << s.dump();
    EXPECT_NE(s["error"].get<std::string>().find("BadTooManySessions"), std::string::npos) << s.dump();
}
