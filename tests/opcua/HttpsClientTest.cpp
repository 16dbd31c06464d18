// The HTTPS registration client against a stand-in of the management service (python's
// http.server with ssl, certificates of a test CA): the request it sends, POST then PUT after 409,
// quiet once registered until the interface's address changes, 500 counting as done, unexpected
// answers logged once per run, the service's certificate checked, time-outs and the stop.
#include "ServerFixture.h"

#include "opcua/HttpsClient.h"
#include "port/TcpTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TestCertificate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace Gateway::Protocol::OpcUa;
using lumox::test::ChildProcess;
using lumox::test::LogCapture;
using lumox::test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't distort the limits checked below.
// The cast drops fractions: 999.9 ms counts as 999.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Most tests call HttpsClientThread directly on the test's own thread, so its effects can be
// checked as soon as it returns. What carries over from one call to the next lives in the context
// from Ctx(); what reached the service is read back from its request log. Ctx() copies
// servicePort, so the port must be set before it is called.
class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA comes first because it signs the three certificates that follow. A fatal failure
        // here keeps the test body from running.
        ASSERT_TRUE(lumox::test::MakeTestCa(dir / "ca.key", dir / "ca.crt"));
        ASSERT_TRUE(lumox::test::MakeCaSignedCertificate(dir / "ca.key", dir / "ca.crt", "localhost",
                                                         "DNS:localhost,IP:127.0.0.1", dir / "svc.key", dir / "svc.crt"));
        // Signed by the same CA as the good one, so only the host name can make the client reject
        // it.
        ASSERT_TRUE(lumox::test::MakeCaSignedCertificate(dir / "ca.key", dir / "ca.crt", "other.example",
                                                         "DNS:other.example", dir / "other.key", dir / "other.crt"));
        std::filesystem::create_directories(dir / "client");
        // The file name and directory must match certName and certDir in Ctx(). The service logs
        // the subject name as "client", which the tests compare.
        ASSERT_TRUE(lumox::test::MakeCaSignedCertificate(dir / "ca.key", dir / "ca.crt", "cabinet CTRL-0001", "",
                                                         dir / "client/opcua_1.key", dir / "client/opcua_1.crt"));
        // The client trusts the test CA as the system's trusted certificates.
        setenv("SSL_CERT_FILE", (dir / "ca.crt").c_str(), 1);
    }
    // The variable belongs to the whole process. Left set, it would point later tests at a CA file
    // in this test's own directory.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // The service on a free port, answering with the codes in turn; with `requireClient` only
    // clients with a certificate of the test CA get through.
    void StartService(const std::string& answers, const std::string& certificate = "svc", bool requireClient = true) {
        // Picked here rather than by the service, because both the child process and Ctx() need to
        // know the number.
        servicePort = lumox::test::FreePortNumber();
        std::vector<std::string> argv{"/usr/bin/python3", lumox::test::SourcePath("tests/opcua/peers/management_service.py").string(),
                                      "--port", std::to_string(servicePort), "--cert", (dir / (certificate + ".crt")).string(),
                                      "--key", (dir / (certificate + ".key")).string(), "--log", (dir / "requests.log").string(),
                                      "--answers", answers};
        if (requireClient) {
            argv.push_back("--ca");
            argv.push_back((dir / "ca.crt").string());
        }
        service = std::make_unique<ChildProcess>(argv);
        // Waits up to 10 s for the service to report itself, so that the first request isn't
        // refused merely because Python is still starting.
        ASSERT_TRUE(service->WaitForLine("READY", 10000));
    }
    std::shared_ptr<ServerDetail::httpsClientCtx> Ctx() {
        auto ctx = std::make_shared<ServerDetail::httpsClientCtx>();
        ctx->controllerId = "CTRL-0001";
        ctx->remoteHost = "localhost";
        // Copied as text at this moment: a service started later on another port would not be
        // reached through this context.
        ctx->remotePort = std::to_string(servicePort);
        ctx->ifaceName = "eth-test";
        // Same as the initial value of address, so the lookup reports no change until a test calls
        // SetAddress().
        ctx->ifaceIp = "10.0.0.5";
        ctx->serverPort = "4840";
        ctx->certName = "opcua_1";
        ctx->certDir = (dir / "client").string();
        ctx->logger = log4cxx::Logger::getLogger("OpcUa.HttpsClient");
        ctx->stepTimeoutMs = 5000;
        // Captures the fixture, so the context must not be used after the test object is gone. The
        // lock is needed because an HttpsClient runs the lookup on its own thread.
        ctx->lookupAddress = [this](const std::string&) {
            std::lock_guard<std::mutex> lock(addressMutex);
            return address;
        };
        return ctx;
    }
    void SetAddress(const std::string& text) {
        std::lock_guard<std::mutex> lock(addressMutex);
        address = text;
    }
    std::vector<nlohmann::json> Requests() {
        std::vector<nlohmann::json> out;
        // Reads the log from the start on each call, one JSON object per line. If the file doesn't
        // exist the loop ends at once and the result is empty, which is how "no request at all"
        // shows.
        std::ifstream in(dir / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    static nlohmann::json Headers(const nlohmann::json& request) { return request["headers"]; }
    nlohmann::json ExpectedHeaders(size_t bodyLength) const {
        // The explicit array matters: a plain list of name and value pairs would become a JSON
        // object, which sorts its keys. As an array, the comparison also checks the order of the
        // headers.
        return nlohmann::json::array({{"Host", "localhost:" + std::to_string(servicePort)},
                                      {"Content-Type", "application/json"},
                                      {"Content-Length", std::to_string(bodyLength)},
                                      {"Accept", "*/*"},
                                      {"Connection", "close"}});
    }

    // Declared before service and therefore destroyed after it, since the service's certificates
    // and request log lie in this directory.
    TempDir dir;
    uint16_t servicePort = 0;
    std::unique_ptr<ChildProcess> service;
    std::mutex addressMutex;
    std::string address = "10.0.0.5";
};

TEST_F(HttpsClientTest, PostsThenPutsAfter409AndStaysQuietUntilTheAddressChanges) {
    // The first request gets 409, the second 201. The third comes after the list is used up, so
    // only what it sends is checked, not its outcome.
    StartService("409,201");
    LogCapture log("OpcUa.HttpsClient");
    auto ctx = Ctx();

    HttpsClientThread(nullptr, ctx.get());
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << testing::PrintToString(log.Lines());
    // Compared byte for byte, spaces included. The controller id appears twice, as name and as
    // inventory id; the URL joins the interface address and serverPort.
    const std::string post = R"({"name": "CTRL-0001", "url": "opc.tcp://10.0.0.5:4840", "inventory_id": "CTRL-0001"})";
    EXPECT_EQ(requests[0]["requestline"], "POST /backend/api/v2/cabinets/register HTTP/1.0");
    EXPECT_EQ(Headers(requests[0]), ExpectedHeaders(post.size()));
    EXPECT_EQ(requests[0]["body"], post);
    EXPECT_EQ(requests[0]["client"], "cabinet CTRL-0001");   // the client certificate was presented
    // The 409 changes only the method. Since registered stays false, the next call sends again,
    // this time as PUT.
    EXPECT_EQ(ctx->method, "PUT");
    EXPECT_FALSE(ctx->registered);
    EXPECT_EQ(log.Count("Use HTTP method PUT"), 1u);
    EXPECT_EQ(log.Count("send json to UI: " + post), 1u);

    HttpsClientThread(nullptr, ctx.get());
    requests = Requests();
    ASSERT_EQ(requests.size(), 2u) << testing::PrintToString(log.Lines());
    // With PUT the id moves into the path and only the URL stays in the body. This text has 34
    // characters, so Content-Length must be "34".
    const std::string put = R"({"url": "opc.tcp://10.0.0.5:4840"})";
    EXPECT_EQ(requests[1]["requestline"], "PUT /backend/api/v2/cabinets/register/CTRL-0001 HTTP/1.0");
    EXPECT_EQ(Headers(requests[1]), ExpectedHeaders(put.size()));
    EXPECT_EQ(requests[1]["body"], put);
    EXPECT_TRUE(ctx->registered);
    EXPECT_GE(log.Count("HTTP header: "), 1u);
    EXPECT_EQ(log.Count("HTTP server response: {\"code\": 201}"), 1u);

    // Registered: nothing is sent while the address stays.
    HttpsClientThread(nullptr, ctx.get());
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(Requests().size(), 2u);
    // No address: nothing either. A new one: the registration again, with it.
    SetAddress("Unable to get IP Address");
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(Requests().size(), 2u);
    SetAddress("10.0.0.6");
    HttpsClientThread(nullptr, ctx.get());
    requests = Requests();
    ASSERT_EQ(requests.size(), 3u) << testing::PrintToString(log.Lines());
    // Still PUT: a new address makes the client register again but doesn't take the method back to
    // POST.
    EXPECT_EQ(requests[2]["requestline"], "PUT /backend/api/v2/cabinets/register/CTRL-0001 HTTP/1.0");
    EXPECT_EQ(requests[2]["body"], R"({"url": "opc.tcp://10.0.0.6:4840"})");
}

TEST_F(HttpsClientTest, An500CountsAsDoneAndUnexpectedAnswersAreLoggedOncePerRun) {
    // One code per request: three 404s for the loop, the 500 that ends the attempts, and a 404 for
    // the registration after the address change.
    StartService("404,404,404,500,404");
    LogCapture log("OpcUa.HttpsClient");
    auto ctx = Ctx();
    for (int i = 0; i < 3; ++i) HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(Requests().size(), 3u);
    // Three requests went out but only one line was logged, so a service that keeps refusing
    // doesn't fill the log.
    EXPECT_EQ(log.Count("Server responded with status code 404"), 1u) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("HTTP/1.0 404 Not Found"), 1u) << testing::PrintToString(log.Lines());
    EXPECT_FALSE(ctx->registered);
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_TRUE(ctx->registered);
    HttpsClientThread(nullptr, ctx.get());
    // Still four: the call after the 500 sent nothing, because registered was already true.
    EXPECT_EQ(Requests().size(), 4u);
    SetAddress("10.0.0.7");
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(Requests().size(), 5u);
    // The fifth answer is logged although it is a 404 like the first three, because the 500 and
    // the new address lie in between.
    EXPECT_EQ(log.Count("Server responded with status code 404"), 2u) << testing::PrintToString(log.Lines());
}

TEST_F(HttpsClientTest, AServiceCertificateForAnotherHostFailsTheHandshake) {
    StartService("201", "other");
    LogCapture log("OpcUa.HttpsClient");
    auto ctx = Ctx();
    HttpsClientThread(nullptr, ctx.get());
    // The handshake fails before any HTTP is sent, so the service has nothing to log.
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(ctx->registered);
    EXPECT_EQ(log.Count("HTTP server response Exception: e: "), 1u) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("certificate verify failed"), 1u) << testing::PrintToString(log.Lines());
    // Without peer verification (the setting) the same service takes the registration.
    ctx->verifyPeer = false;
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(Requests().size(), 1u) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(ctx->registered);
}

TEST_F(HttpsClientTest, WithoutItsCertificateTheClientGoesOnWithoutOne) {
    // The service must run without the CA option here, or it would turn away a client that has no
    // certificate.
    StartService("201", "svc", false);
    LogCapture log("OpcUa.HttpsClient");
    auto ctx = Ctx();
    // This directory is never created, so neither the certificate nor the key can be found.
    ctx->certDir = (dir / "nothing").string();
    ctx->controllerId = "CTRL \"7\"\\";   // texts travel as JSON strings
    HttpsClientThread(nullptr, ctx.get());
    EXPECT_EQ(log.Count("Cert and/or key file missing"), 1u);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u) << testing::PrintToString(log.Lines());
    EXPECT_TRUE(requests[0]["client"].is_null());
    // Parsed rather than compared as text: the quotes and the backslash in the id must come back
    // unchanged, however they were escaped. Pasted in raw, the first quote would end the string
    // early.
    const auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["name"], "CTRL \"7\"\\");
    EXPECT_EQ(body["inventory_id"], "CTRL \"7\"\\");
}

// A listener that takes connections and never says a word.
class SilentListener {
public:
    SilentListener() {
        // There is no accept(): the kernel completes TCP connections for a listening socket by
        // itself. The client therefore connects and then waits for a TLS answer that never comes.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port in the zeroed address is 0, so bind() lets the kernel choose a free one, and
        // getsockname() then reads back which it was. The order of the three calls is fixed by the
        // short-circuit.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd_); }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST_F(HttpsClientTest, EveryStepHasATimeOutAndTheStopEndsTheThreadWithinASecond) {
    SilentListener silent;
    // Stands in for StartService() and has to come before Ctx(), which copies the port.
    servicePort = silent.Port();
    LogCapture log("OpcUa.HttpsClient");
    auto ctx = Ctx();
    ctx->stepTimeoutMs = 300;
    const auto start = Clock::now();
    HttpsClientThread(nullptr, ctx.get());
    // Ten times the step's 300 ms, which leaves room for a slow machine and still shows that the
    // wait is bounded.
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_EQ(log.Count("handshake timed out"), 1u) << testing::PrintToString(log.Lines());

    // Stopped in the middle of a handshake that would wait a minute.
    ctx->stepTimeoutMs = 60000;
    HttpsClient client(ctx, nullptr, 30000);
    client.Start();
    // Waits for two lines because the direct call above has already logged the first.
    ASSERT_TRUE(porttest::WaitUntil([&] { return log.Count("remote host:localhost") >= 2; }, 10000));
    // The line is logged before the handshake begins. The pause lets the thread get into it, so
    // that the stop really interrupts a handshake, as the "handshake stopped" check demands.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto stopping = Clock::now();
    client.Stop();
    EXPECT_LT(MsSince(stopping), 1000);
    EXPECT_EQ(log.Count("handshake stopped"), 1u) << testing::PrintToString(log.Lines());

    // Stopped while it sleeps between attempts.
    auto sleeper = Ctx();
    // Nothing listens on this port, so the attempt fails immediately and the thread goes on to its
    // pause.
    sleeper->remotePort = std::to_string(lumox::test::FreePortNumber());   // refused at once
    HttpsClient idle(sleeper, nullptr, 30000);
    idle.Start();
    ASSERT_TRUE(porttest::WaitUntil([&] { return log.Count("Connection refused") >= 1; }, 10000)) << testing::PrintToString(log.Lines());
    stopping = Clock::now();
    idle.Stop();
    EXPECT_LT(MsSince(stopping), 1000);
}

TEST_F(HttpsClientTest, TheProtocolRegistersItsEndpointAndEndsTheThreadWhenItGoes) {
    StartService("201");
    lumox::test::opcua::ServerFixture f;
    Gateway::System::Settings::Instance().Set("protocol.opc-ua.https-client.path", boost::any(dir / "client"));
    const uint16_t opcuaPort = lumox::test::FreePortNumber();
    const std::string cabinet = lumox::test::opcua::ObjectXml(
        "ST", "ST_cabinet", 1, "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Cabinet</BrowseName>");
    // The channel's XML supplies what Ctx() sets by hand in the other tests: controller id,
    // service host and port, and the interface to look up.
    f.Make(lumox::test::opcua::ChannelXml(opcuaPort,
                                          "<ControllerId>CTRL-0001</ControllerId><HttpClient active=\"1\"><Period>30</Period>"
                                          "<ServerIp>localhost</ServerIp><ServerPort>" + std::to_string(servicePort) +
                                          "</ServerPort><CheckIface>lo</CheckIface></HttpClient>",
                                          cabinet),
           false);
    // Replaces the real lookup before Register(), so the address in the URL doesn't depend on the
    // machine's interfaces.
    f.server->SetIfaceLookup([](const std::string& name) { return name == "lo" ? "127.0.0.1" : "Unable to get IP Address"; });
    f.server->Register();
    ASSERT_TRUE(f.server->IsConfigured());
    f.Run(1);
    ASSERT_NE(f.server->GetHttpsContext(), nullptr);
    // Period is given in seconds and kept in milliseconds: 30 becomes 30000.
    EXPECT_EQ(f.server->GetHttpsPeriodMs(), 30000u);
    ASSERT_TRUE(porttest::WaitUntil([&] { return Requests().size() == 1; }, 20000));
    // The URL carries the port of the OPC UA server, not that of the management service.
    EXPECT_EQ(Requests()[0]["body"], R"({"name": "CTRL-0001", "url": "opc.tcp://127.0.0.1:)" + std::to_string(opcuaPort) +
                                         R"(", "inventory_id": "CTRL-0001"})");
    EXPECT_EQ(Requests()[0]["client"], "cabinet CTRL-0001");
    const auto start = Clock::now();
    // Destroying the server must end the client thread too. With a period of 30 s, a thread that
    // slept out its pause would far exceed the one second allowed.
    f.server.reset();
    EXPECT_LT(MsSince(start), 1000);
}

}  // namespace
