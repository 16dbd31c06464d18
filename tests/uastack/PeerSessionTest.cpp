// node-opcua's client against the stack: endpoints, channel renewal, sessions, login.
#include "NodePeer.h"
#include "TestServer.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using lumox::test::TempDir;
using namespace lumox::test::uastack;

namespace {

// Returns the JSON of the last RESULT line, as other output of the script, standard error
// included, may come before it. Without such a line the test is marked failed and an empty object
// returned, so the caller's own checks still run and fail on the missing keys.
nlohmann::json RunClient(const TempDir& home, const std::vector<std::string>& args) {
    auto r = RunNode("client.js", args, 60);
    const auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no result from the peer:\n" << r.out;
        return nlohmann::json::object();
    }
    (void)home;
    // Skips the 7 characters of "RESULT " and stops before the newline: for "RESULT {}" at 0 the
    // newline is at 9, which leaves 9 - 0 - 7 = 2 characters. Without a newline the rest of the
    // output is taken.
    return nlohmann::json::parse(r.out.substr(at + 7, r.out.find('\n', at) - at - 7));
}

// Gives each test a directory of its own, which holds the server's key and certificate and is
// named to the peer as its home.
class PeerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NodePeerAvailable()) GTEST_SKIP() << "node-opcua not installed";
        // Set in this process because the node child started later inherits its environment.
        setenv("UASTACK_PEER_HOME", home.Path().c_str(), 1);
    }
    TestServer::Options Options() {
        // Servers started one after the other in a test share this directory, so the second finds
        // the files of the first.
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
    // The endpoint has no channel security, yet it must carry the certificate: a client encrypts
    // the password with it.
    EXPECT_GT(ep["certificateBytes"].get<int>(), 100);
    ASSERT_EQ(ep["tokens"].size(), 2u);
    EXPECT_EQ(ep["tokens"][0]["type"], 0);
    EXPECT_EQ(ep["tokens"][1]["type"], 1);
    // The user name token names a policy of its own, since the channel's policy None would leave
    // the password in plain text.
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
    // Both sides have to tell of the renewal: the client by its count, the server by its log line.
    EXPECT_GE(s["renewals"].get<int>(), 1) << s.dump();
    EXPECT_EQ(s["afterRenew"], 1);
    EXPECT_TRUE(server.LogContains("renewed token"));
}

// One host's anonymous sessions take half the table at most (the session table's own limit,
// with clients of several addresses: SessionTableTest).
TEST_F(PeerSessionTest, SessionLimitRefusesTheNextSession) {
    auto o = Options();
    // Half of 6 is 3, so of the five sessions asked for from one address three are created and the
    // client reports the refusal.
    o.maxSessions = 6;
    TestServer server(o);
    auto s = RunClient(home, {"sessions", server.Url(), "5"});
    EXPECT_EQ(s["created"], 3) << s.dump();
    EXPECT_NE(s["error"].get<std::string>().find("BadTooManySessions"), std::string::npos) << s.dump();
}

namespace {
// Builds one "name:hash" entry of the user list; entries are joined with a semicolon. The hash is
// a UA_String, which carries its length and needs no closing zero, so the length is passed on, and
// its memory is freed here.
std::string UsersOf(const std::string& name, const char* password) {
    UA_String hash = UA_hashPassword(password);
    std::string text = name + ":" + std::string(reinterpret_cast<char*>(hash.data), hash.length);
    UA_String_clear(&hash);
    return text;
}
}  // namespace

class PeerLoginTest : public PeerSessionTest {
protected:
    void SetUp() override {
        PeerSessionTest::SetUp();
        // GTEST_SKIP in the base class only leaves the base SetUp, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        auto o = Options();
        o.users = UsersOf("operator", "s3cret-Pass") + ";" + UsersOf("viewer", "other");
        server = std::make_unique<TestServer>(o);
    }
    void TearDown() override {
        // TearDown runs after a skipped SetUp too, and then there is no server.
        if (!server) return;
        // The part "s3cret" is common to the right password and the wrong one the tests send, so
        // either would be found in the log.
        for (const auto& line : server->Log()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
    // Destroyed before the base class's home, so the directory outlasts the server that uses it.
    std::unique_ptr<TestServer> server;
};

TEST_F(PeerLoginTest, UserLogsInWithAnEncryptedPassword) {
    auto eps = RunClient(home, {"endpoints", server->Url()});
    ASSERT_EQ(eps["endpoints"].size(), 1u) << eps.dump();
    ASSERT_EQ(eps["endpoints"][0]["tokens"].size(), 1u) << "no anonymous policy while a user is configured";
    EXPECT_EQ(eps["endpoints"][0]["tokens"][0]["type"], 1);

    auto good = RunClient(home, {"session", server->Url(), "operator", "s3cret-Pass"});
    EXPECT_EQ(good["session"], "activated") << good.dump();
    EXPECT_TRUE(server->LogContains("activated for user operator"));
}

TEST_F(PeerLoginTest, WrongPasswordAndUnknownUserAreRefused) {
    // Differs from the right password only in the case of one letter.
    auto wrong = RunClient(home, {"session", server->Url(), "operator", "s3cret-pass"});
    EXPECT_FALSE(wrong.contains("session") && wrong["session"] == "activated") << wrong.dump();
    EXPECT_NE(wrong.dump().find("BadUserAccessDenied"), std::string::npos) << wrong.dump();

    // A valid password under a name that is not configured gets the same code as a wrong password.
    auto unknown = RunClient(home, {"session", server->Url(), "nobody", "s3cret-Pass"});
    EXPECT_NE(unknown.dump().find("BadUserAccessDenied"), std::string::npos) << unknown.dump();
}

TEST_F(PeerLoginTest, AnonymousClientIsRefused) {
    // Only the missing activation is checked, not the code the client reports.
    auto anonymous = RunClient(home, {"session", server->Url()});
    EXPECT_FALSE(anonymous.contains("session") && anonymous["session"] == "activated") << anonymous.dump();
}

TEST_F(PeerSessionTest, SecondStartReusesTheCertificate) {
    std::string first, second;
    {
        TestServer server(Options());
        EXPECT_TRUE(server.LogContains("server certificate created in"));
    }
    const auto cert = TempDir::Read(home / "server-pki" / "server-cert.der");
    // Stops here on a missing or tiny file, as two empty reads would compare equal at the end.
    ASSERT_GT(cert.size(), 100u);
    // Keeps only the bits of group and others, none of which may be set on the private key.
    EXPECT_EQ(std::filesystem::status(home / "server-pki" / "server-key.pem").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    {
        TestServer server(Options());
        EXPECT_TRUE(server.LogContains("server certificate loaded from"));
    }
    EXPECT_EQ(TempDir::Read(home / "server-pki" / "server-cert.der"), cert);
}
