// The web server protocol object: configuration, start-up of its services, its periodic
// processing, the buffer clean-up thread and the order in which everything stops.
#include "WebFixture.h"

#include "database/Events.h"
#include "support/LogCapture.h"
#include "support/TestCertificate.h"
#include "../runtime/SettableTimeOfDay.h"
#include "web/WebProxy.h"
#include "webformula/SimHistRecorder.h"
#include "xmlconfig/TjInfoModel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <typeinfo>

using namespace webtest;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using lumox::test::LogCapture;
using porttest::Reaches;

namespace {

// An empty result means that no connection could be made, or that the peer sent nothing; the
// missing key test relies on this to show that the public port has no listener. The request asks
// for "Connection: close" because ReadToEnd reads on until the peer ends the connection.
std::string Get(uint16_t port, const std::string& path = "/") {
    Client client(port);
    if (!client.ok()) return {};
    client.Send("GET " + path + " HTTP/1.1\r\nHost: unit\r\nConnection: close\r\n\r\n");
    return ReadToEnd(client.fd(), 10000).bytes;
}

// A listener on every address of the port, which no other socket can bind while it lives.
class PortOccupant {
public:
    explicit PortOccupant(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortOccupant() { Leave(); }
    bool ok() const { return ok_; }
    // Can be called more than once: setting fd_ to -1 keeps the destructor from closing the number
    // again after an early Leave, when it may already belong to another descriptor.
    void Leave() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool ok_ = false;
};

// Adds 0 or 1 per record, so a text that occurs twice in one message still counts once. The level
// has to match exactly; unlike in Logged, an empty level does not stand for every level.
std::size_t CountLogged(const LogCapture& log, const std::string& text, const std::string& level) {
    std::size_t n = 0;
    for (const auto& line : log.Records()) n += line.message.find(text) != std::string::npos && line.level == level;
    return n;
}

// An empty level accepts records of every level, and the first match ends the search.
bool Logged(const LogCapture& log, const std::string& text, const std::string& level = {}) {
    for (const auto& line : log.Records())
        if (line.message.find(text) != std::string::npos && (level.empty() || line.level == level)) return true;
    return false;
}

}  // namespace

// The server member owns the object that Make returns by reference. A test that calls
// server.reset() must not use its web reference afterwards.
class WebServerTest : public WebFixture {};

TEST_F(WebServerTest, NextProcessIsOneSecondAheadWithAUserAndFiveWithout) {
    FreezeClock(kNow);
    // The clock is frozen, so the requested time can be compared exactly: kNow + 1 s with a user,
    // kNow + 5 s without.
    EXPECT_EQ(Make(WebDevice(kUser), FreePortNumber()).TakeRequestedDelay(), kNow + seconds(1));
    // Taking the delay does not use it up; the request still stands after TakeRequestedDelay.
    EXPECT_TRUE(server->HasRequestedDelay());
    EXPECT_EQ(Make(WebDevice(""), FreePortNumber()).TakeRequestedDelay(), kNow + seconds(5));
    // This server was made while the clock stood at kNow, so the result below shows that the time
    // is worked out when the delay is taken. Adding seconds to not_a_date_time gives
    // not_a_date_time again, so an invalid clock yields an invalid time and not a wrong one.
    protocol::SetClock([] { return ptime(boost::posix_time::not_a_date_time); });
    EXPECT_TRUE(server->TakeRequestedDelay().is_not_a_date_time());
}

TEST_F(WebServerTest, WithoutAUserTheWebIsReadOnlyAndAWarningNamesWhatToAdd) {
    LogCapture log;
    // The setup explicitly asks for outputs with ForbidOutputs 0. The missing user outranks it:
    // outputs stay forbidden and file transfer stays off.
    WebServer& web = Make(WebDevice("<ForbidOutputs>0</ForbidOutputs>"), FreePortNumber());
    EXPECT_TRUE(web.GetSwitches().ForbidOutputs());
    EXPECT_FALSE(web.GetSwitches().FileTransferAllowed());
    // Both element names have to stand in the same WARN record; two separate warnings with one
    // name each would not pass.
    bool warned = false;
    for (const auto& line : log.Records())
        warned |= line.level == "WARN" && line.message.find("\"User\"") != std::string::npos &&
                  line.message.find("\"Password\"") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_EQ(web.GetProtocolIdString(), "WebServer");
    EXPECT_TRUE(web.IsInitialized());
}

TEST_F(WebServerTest, AConfiguredUserAllowsControlsAndItsPasswordIsNeverLogged) {
    // The capture begins before Make, so that lines written while the password is read from the
    // setup are searched too.
    LogCapture log;
    WebServer& web = Make(WebDevice(kUser + "<EnableSSL>1</EnableSSL>"), FreePortNumber());
    HaveSetupText();
    web.CoreConfigured();
    EXPECT_TRUE(web.GetSwitches().AuthenticationEnabled());
    EXPECT_FALSE(web.GetSwitches().ForbidOutputs());
    EXPECT_TRUE(web.GetSwitches().FileTransferAllowed());
    // Destroying the server before the search brings its shutdown lines into the check as well.
    server.reset();
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret-Pw!"), std::string::npos) << line;
    EXPECT_FALSE(Logged(log, "read-only"));
}

TEST_F(WebServerTest, APortThatIsNoTcpServerEndsTheConfiguration) {
    // The last argument, false, leaves the call of Configure to the test, so the port can be taken
    // from the channel first.
    Make(WebDevice(kUser), FreePortNumber(), false);
    channel->port = nullptr;
    EXPECT_THROW(server->Configure(node.GetChild("Protocol")), std::bad_cast);
    HaveSetupText();
    // CoreConfigured does not depend on Configure having thrown before it: with the setup text
    // present it meets the missing port itself, and it throws before a daemon runs.
    EXPECT_THROW(server->CoreConfigured(), std::bad_cast);
    EXPECT_FALSE(server->IsDaemonRunning());
}

// The stem of both file names is the public port, here 8080, unless GenKeyAndCert is true, when it
// is "self". So 8080 gives certs/8080_web_server_cert.pem and keys/8080_web_server_key.pem. The
// files do not exist here, which at configure time is a warning and not an error.
TEST_F(WebServerTest, TlsKeyAndCertificateAreLookedForUnderTheirStem) {
    struct Case {
        const char* ssl;
        const char* stem;
    } cases[] = {{"<EnableSSL>true</EnableSSL>", "8080"}, {"<EnableSSL GenKeyAndCert=\"true\">1</EnableSSL>", "self"}};
    for (const Case& c : cases) {
        LogCapture log;
        Make(WebDevice(kUser + c.ssl), 8080);
        EXPECT_TRUE(Logged(log, "SSL cert: " + (dir_ / "certs").string() + "/" + c.stem + "_web_server_cert.pem"));
        EXPECT_TRUE(Logged(log, "SSL key:  " + (dir_ / "keys").string() + "/" + c.stem + "_web_server_key.pem"));
        EXPECT_TRUE(Logged(log, "SSL cert/key not found at configure time;", "WARN"));
    }
    // A fresh capture, so that the lines of the two TLS cases cannot be taken for lines of this
    // plain configuration.
    LogCapture log;
    Make(WebDevice(kUser), 8080);
    EXPECT_FALSE(Logged(log, "SSL cert"));
}

TEST_F(WebServerTest, DirectoriesComeFromTheSettings) {
    // The settings have to be parsed before Make, because the server takes its directories from
    // them while it is configured.
    Parse({"--www.path=/srv/www"});
    WebServer& web = Make(WebDevice(kUser), FreePortNumber());
    EXPECT_EQ(web.GetPaths().wwwDir, "/srv/www");
    EXPECT_EQ(web.GetPaths().homeDir, "/srv/www");
    EXPECT_EQ(web.GetPaths().svgScreensDir, "/srv/www/svg/screens");
    EXPECT_EQ(web.GetPaths().simHistoryRoot, dir_ / "var/sim_history");
    // Configuring does more than compute this path: the directory exists afterwards, although the
    // test did not create it.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "var/sim_history"));
    ASSERT_NE(web.GetRecorder(), nullptr);
    EXPECT_EQ(web.GetRecorder()->MaxSessions(), 50u);
    EXPECT_EQ(web.Sessions().Size(), WebServer::kSessionSlots);
}

TEST_F(WebServerTest, StartsItsServicesOnLoopbackBehindThePublicPort) {
    LogCapture log;
    // The setup names no websocket port, so the server will take the public port + 10, for example
    // 8090 for 8080. Both have to be free, which a plain FreePortNumber would not look after.
    const uint16_t publicPort = PublicPortWithItsWebSocketPort();
    WebServer& web = Make(WebDevice(kUser), publicPort);
    HaveSetupText();
    web.CoreConfigured();
    ASSERT_TRUE(web.IsDaemonRunning());
    // The backend has a port of its own, and the proxy listens on the public one. Clients reach
    // the backend through the proxy, as the request further down does.
    EXPECT_NE(web.GetHttpBackendPort(), 0);
    EXPECT_NE(web.GetHttpBackendPort(), publicPort);
    EXPECT_TRUE(Logged(log, "HTTP backend bound to 127.0.0.1:" + std::to_string(web.GetHttpBackendPort()), "INFO"));
    EXPECT_TRUE(Logged(log, "Websocket port not set: the web port + 10, " + std::to_string(publicPort + 10), "INFO"));
    EXPECT_EQ(web.GetWebSocketPort(), publicPort + 10u);
    EXPECT_TRUE(Logged(log, "Proxy routing: publicPort=" + std::to_string(publicPort) +
                                " httpBackend=" + std::to_string(web.GetHttpBackendPort()) +
                                " wsBackend=" + std::to_string(publicPort + 10) + " useSSL=0 genKeys=0"));
    EXPECT_TRUE(Logged(log, "Single-port proxy listening on " + std::to_string(publicPort)));
    EXPECT_TRUE(Logged(log, "WebServer subscribed to batch metrics updates (efficient)"));
    EXPECT_TRUE(web.IsWebSocketListening());
    // With a user, a request without credentials gets the digest challenge.
    const std::string page = Get(publicPort);
    EXPECT_EQ(page.rfind("HTTP/1.1 401", 0), 0u) << page;
    EXPECT_NE(page.find("Access denied"), std::string::npos) << page;
    // Success is the answer while the daemon runs; without it Process returns Nothing, as later
    // tests show.
    EXPECT_EQ(web.Process(), CProtocol::Success);
}

TEST_F(WebServerTest, TheWebSocketPortOfTheSetupIsUsedWithoutWarning) {
    LogCapture log;
    const uint16_t ws = FreePortNumber();
    // The parameter stands inside an Options element here, while other tests place it directly in
    // the device text. The server finds it in both places.
    WebServer& web = Make(WebDevice(kUser + "<Options><Param n=\"WebSocketPort\" v=\"" + std::to_string(ws) + "\"/></Options>"),
                          FreePortNumber());
    HaveSetupText();
    web.CoreConfigured();
    EXPECT_EQ(web.GetWebSocketPort(), ws);
    EXPECT_FALSE(Logged(log, "Websocket port not set"));
    // The spaces on both sides keep the match to the whole number: without the last one, 5000
    // would also be found in 50001.
    EXPECT_TRUE(Logged(log, " wsBackend=" + std::to_string(ws) + " "));
}

TEST_F(WebServerTest, AMissingKeyFileLeavesTheBackendsOnLoopbackWithoutProxy) {
    LogCapture log;
    const uint16_t publicPort = PublicPortWithItsWebSocketPort();
    // The certificate is there, its key is not.
    std::filesystem::create_directories(dir_ / "certs");
    // The certificate gets the name the server looks for, while the key goes to lost_key.pem,
    // outside the keys directory. Loading the key is therefore the step at which the proxy fails.
    ASSERT_TRUE(lumox::test::MakeSelfSignedCertificate(
        dir_ / "lost_key.pem", dir_ / "certs" / (std::to_string(publicPort) + "_web_server_cert.pem")));
    WebServer& web = Make(WebDevice(kUser + "<EnableSSL>1</EnableSSL>"), publicPort);
    HaveSetupText();
    web.CoreConfigured();
    EXPECT_TRUE(Logged(log, "Failed to start single-port proxy: use_private_key_file", "ERROR"));
    EXPECT_EQ(web.GetProxy(), nullptr);
    // A proxy failure is not undone by stopping the rest: the HTTP backend and the websocket
    // server keep running on their own ports.
    EXPECT_TRUE(web.IsDaemonRunning());
    EXPECT_TRUE(web.IsWebSocketListening());
    // Without the proxy nothing listens on the public port, so the connection fails and Get
    // returns an empty string. In particular, the server does not fall back to plain HTTP there.
    EXPECT_EQ(Get(publicPort), "");
    // The backend asks for credentials itself, so reaching it without the proxy does not get round
    // the authentication.
    EXPECT_EQ(Get(web.GetHttpBackendPort()).rfind("HTTP/1.1 401", 0), 0u);
}

TEST_F(WebServerTest, AWebSocketListenerThatCannotOpenStopsOnlyTheWebSocketSide) {
    LogCapture log;
    const uint16_t publicPort = FreePortNumber();
    Backend occupant;  // holds 127.0.0.1:<ws port>
    WebServer& web = Make(
        WebDevice(kUser + "<Param n=\"WebSocketPort\" v=\"" + std::to_string(occupant.Port()) + "\"/>"), publicPort);
    HaveSetupText();
    // Taken after Make, so that the threads Configure has started, such as the buffer clean-up,
    // are already in the number and the growth below comes from CoreConfigured.
    const std::size_t before = ThreadCount();
    web.CoreConfigured();
    EXPECT_TRUE(Logged(log, "Websocket listener on 127.0.0.1:" + std::to_string(occupant.Port()), "ERROR"));
    EXPECT_TRUE(Logged(log, "websocket upgrades are answered with 503", "ERROR"));
    EXPECT_FALSE(web.IsWebSocketListening());
    ASSERT_NE(web.GetProxy(), nullptr);
    EXPECT_EQ(Get(publicPort).rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_TRUE(Logged(log, "WebServer subscribed to batch metrics updates (efficient)"));
    EXPECT_GE(ThreadCount(), before + 2);  // daemon and proxy, no websocket thread
    // An upgrade is answered at once, and never reaches the program that holds the port.
    for (int i = 0; i < 3; ++i) {
        Client page(publicPort);
        ASSERT_TRUE(page.ok());
        page.Send("GET / HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // ReadToEnd can be used here because a refused upgrade ends with the connection being
        // closed, which the check of answer.closed confirms.
        const Received answer = ReadToEnd(page.fd(), 10000);
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 503", 0), 0u) << answer.bytes;
        EXPECT_TRUE(answer.closed);
    }
    EXPECT_EQ(occupant.Count(), 0u);
}

// A public or websocket port that another program holds at the start is tried again by Process
// after a back-off that doubles (1, 2, 4 ... s); the failure is logged once, then counted, and
// once the port is free the web interface serves on it (upgrades reach the websocket server).
TEST_F(WebServerTest, PortsThatCannotBeBoundAtTheStartAreTriedAgainWithABackOff) {
    lumox::test::SettableTimeOfDay now;
    // Timers now run on the local variable, so more than 100 s of back-off pass without real
    // waiting. The function refers to now and has to be taken back before that variable goes out
    // of scope.
    libcpp::SetTimerClock([&now] { return now.load(); });
    // Carries whole seconds out of the microseconds, as tv_usec has to stay below 1000000: 900000
    // us plus 1000 ms is 1900000 us, which becomes one more second and again 900000 us.
    const auto advance = [&](int ms) {
        timeval t = now.load();
        const long us = t.tv_usec + 1000L * ms;
        t.tv_sec += us / 1000000;
        t.tv_usec = us % 1000000;
        now = t;
    };
    struct Case {
        bool publicPort;  // else the websocket port
        const char* failure;
    };
    for (const Case& c : {Case{true, "Failed to start single-port proxy: bind"},
                          Case{false, "websocket upgrades are answered with 503"}}) {
        LogCapture log;
        const uint16_t publicPort = FreePortNumber();
        const uint16_t wsPort = FreePortNumber();
        // Held through a pointer and created before the server, so that the first try in
        // CoreConfigured already finds the port taken.
        auto occupant = std::make_unique<PortOccupant>(c.publicPort ? publicPort : wsPort);
        ASSERT_TRUE(occupant->ok());
        WebServer& web = Make(
            WebDevice(kUser + "<Param n=\"WebSocketPort\" v=\"" + std::to_string(wsPort) + "\"/>"), publicPort);
        HaveSetupText();
        web.CoreConfigured();
        // The two services fail independently: with the public port taken the websocket server
        // still listens, and with the websocket port taken the proxy still runs.
        EXPECT_EQ(web.GetProxy() != nullptr, !c.publicPort);
        EXPECT_EQ(web.IsWebSocketListening(), c.publicPort);
        ASSERT_EQ(CountLogged(log, c.failure, "ERROR"), 1u) << c.failure;
        EXPECT_EQ(CountLogged(log, "; retry in 1 s", "ERROR"), 1u);
        // Process each second for 100 s: the tries after 2, 5, 10, 19, 36 and 69 s fail (the
        // timer expires after its time), and none of them is logged again.
        for (int second = 1; second <= 100; ++second) {
            // A try comes at the first whole second after its wait has run out, so one second is
            // added to each wait: 1 s leads to 2, 2 s to 5, 4 s to 10, 8 s to 19, 16 s to 36 and
            // 32 s to 69. The following try at 102 is again 33 s later, so the wait no longer
            // doubles once it has reached 32 s.
            advance(1000);
            EXPECT_EQ(web.Process(), CProtocol::Success);
        }
        EXPECT_EQ(CountLogged(log, c.failure, "ERROR"), 1u);
        // The summary of repeated failures is held back until a try succeeds, so it must not
        // appear while the port is still taken.
        EXPECT_FALSE(Logged(log, "more times"));
        // The port is free now; the next try, after 102 s, binds it.
        occupant->Leave();
        advance(1000);
        web.Process();
        // This is second 101. The service whose port was free has been up since the start, so both
        // being up now would mean that the other had been tried too early.
        EXPECT_FALSE(web.GetProxy() != nullptr && web.IsWebSocketListening()) << "not before its time";
        advance(1000);
        web.Process();
        ASSERT_NE(web.GetProxy(), nullptr) << c.failure;
        ASSERT_TRUE(web.IsWebSocketListening()) << c.failure;
        const std::string what = c.publicPort ? "Failed to start single-port proxy"
                                              : "Websocket listener on 127.0.0.1:" + std::to_string(wsPort) + " failed";
        // Six is the number of failed tries inside the loop; the failure at the start has its own
        // ERROR line and is not counted again.
        EXPECT_EQ(CountLogged(log, what + ": 6 more times", "INFO"), 1u) << c.failure;
        EXPECT_EQ(Get(publicPort).rfind("HTTP/1.1 401", 0), 0u);
        Client page(publicPort);
        ASSERT_TRUE(page.ok());
        page.Send("GET / HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // Reading stops at the blank line that ends the headers, because an accepted upgrade keeps
        // the connection open and ReadToEnd would wait for a close that does not come.
        const Received answer = ReadUntil(page.fd(), 10000, [](const std::string& bytes) {
            return bytes.find("\r\n\r\n") != std::string::npos;
        });
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 ", 0), 0u) << answer.bytes;
        EXPECT_EQ(answer.bytes.find("HTTP/1.1 503"), std::string::npos) << "the websocket server answers: " << answer.bytes;
        // Ends the server while the log capture of this case still exists; the next case chooses
        // new ports and starts its own.
        server.reset();
    }
    // Takes back the function that refers to now, which ceases to exist when this test returns.
    libcpp::SetTimerClock({});
}

// The proxy listens on the address of the interface its port names, every address without one;
// the websocket server, its second port (the public port + 10), on 127.0.0.1 only.
TEST_F(WebServerTest, ThePublicPortListensOnTheAddressOfItsInterface) {
    using Gateway::Port::Network::InterfaceSetup;
    using Gateway::Port::Network::IpAddress;
    InterfaceSetup loopback("lo", IpAddress("127.0.0.1"), 8, IpAddress("0.0.0.0"));
    InterfaceSetup second("lo:2", IpAddress("127.0.0.2"), 8, IpAddress("0.0.0.0"));
    InterfaceSetup every("any", IpAddress("0.0.0.0"), 0, IpAddress("0.0.0.0"));
    struct Case {
        const char* what;
        InterfaceSetup* interface;
        std::vector<std::string> reached;
        std::vector<std::string> refused;
    };
    for (const Case& c : std::vector<Case>{{"lo", &loopback, {"127.0.0.1"}, {"127.0.0.2", "127.0.0.3"}},
                                           {"lo:2", &second, {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
                                           {"0.0.0.0", &every, {"127.0.0.1", "127.0.0.3"}, {}},
                                           {"none", nullptr, {"127.0.0.1", "127.0.0.3"}, {}}}) {
        LogCapture log;
        const uint16_t publicPort = FreePortNumber();
        const uint16_t wsPort = FreePortNumber();
        WebServer& web = Make(WebDevice(kUser + "<Param n=\"WebSocketPort\" v=\"" + std::to_string(wsPort) + "\"/>"),
                              publicPort, true, c.interface);
        HaveSetupText();
        web.CoreConfigured();
        ASSERT_NE(web.GetProxy(), nullptr) << c.what;
        EXPECT_TRUE(Logged(log, ") of " + std::string(c.interface != nullptr ? c.interface->GetIpAddress().ToString()
                                                                               : "0.0.0.0")))
            << c.what;
        for (const std::string& address : c.reached) EXPECT_TRUE(Reaches(address, publicPort)) << c.what << " " << address;
        for (const std::string& address : c.refused) EXPECT_FALSE(Reaches(address, publicPort)) << c.what << " " << address;
        EXPECT_TRUE(Reaches("127.0.0.1", wsPort)) << c.what;
        EXPECT_FALSE(Reaches("127.0.0.2", wsPort)) << c.what;
    }
}

// HaveSetupText is deliberately not called. CoreConfigured then starts no daemon, proxy or
// websocket server, but it still subscribes to the metrics, and Process has nothing to do.
TEST_F(WebServerTest, WithoutTheSetupTextOnlyTheMetricsSubscriptionIsMade) {
    LogCapture log;
    WebServer& web = Make(WebDevice(kUser), FreePortNumber());
    web.CoreConfigured();
    EXPECT_FALSE(web.IsDaemonRunning());
    EXPECT_EQ(web.GetProxy(), nullptr);
    EXPECT_FALSE(web.IsWebSocketListening());
    EXPECT_TRUE(Logged(log, "WebServer subscribed to batch metrics updates (efficient)"));
    EXPECT_EQ(web.Process(), CProtocol::Nothing);
}

TEST_F(WebServerTest, ProcessFreesSessionsIdleForMoreThanSixtySeconds) {
    LogCapture log;
    FreezeClock(kNow);
    WebServer& web = Make(WebDevice(kUser), FreePortNumber());
    HaveSetupText();
    web.CoreConfigured();
    {
        // The services are already running, so the session slots are touched under the request
        // lock. The block releases it before Process is called, since a std::mutex cannot be taken
        // twice by the same thread.
        std::lock_guard<std::mutex> lock(web.RequestLock());
        auto& slots = web.Sessions().Slots();
        slots[0].id = "A0000000000000000000000000000000";
        // With the clock frozen the idle times are exact: 60.5 s is over the limit of 60 s and
        // frees the slot, while 59 s in the next one does not. A session without a last access has
        // no idle time and is kept.
        slots[0].lastAccess = kNow - boost::posix_time::milliseconds(60500);
        slots[1].id = "B0000000000000000000000000000000";
        slots[1].lastAccess = kNow - seconds(59);
        slots[2].id = "C0000000000000000000000000000000";  // last access never set
    }
    EXPECT_EQ(web.Process(), CProtocol::Success);
    std::lock_guard<std::mutex> lock(web.RequestLock());
    EXPECT_FALSE(web.Sessions().At(0).InUse());
    EXPECT_TRUE(web.Sessions().At(1).InUse());
    EXPECT_TRUE(web.Sessions().At(2).InUse());
    // The log names the session by what SessionLogName makes of its id, so a time-out can be
    // followed without the id being written.
    EXPECT_EQ(log.Count("Session " + Gateway::Web::SessionLogName("A0000000000000000000000000000000") + " timed out, r = "),
              1u);
    EXPECT_EQ(log.Count("A0000000000000000000000000000000"), 0u) << "the id itself admits its holder";
    EXPECT_EQ(log.Count("timed out"), 1u);
}

TEST_F(WebServerTest, ProcessWithoutDaemonFreesNoSession) {
    FreezeClock(kNow);
    WebServer& web = Make(WebDevice(kUser), FreePortNumber());
    web.Sessions().At(0).id = "A0000000000000000000000000000000";
    // An hour is far over the limit of 60 s, so the session stays because no daemon runs and not
    // because it is too young. For the same reason no lock is needed here.
    web.Sessions().At(0).lastAccess = kNow - seconds(3600);
    EXPECT_EQ(web.Process(), CProtocol::Nothing);
    EXPECT_TRUE(web.Sessions().At(0).InUse());
}

TEST_F(WebServerTest, TheCleanUpThreadErasesOldEventsAndStopsAtOnce) {
    // The first pass comes right after the start and the next would follow an hour later, so
    // exactly one pass happens during the test.
    Parse({"--webserver.buffer.cleanup.interval-sec=3600"});
    FreezeClock(kNow);
    const std::string objects =
        "<Object type=\"AI\" id=\"AI_W_old\" comment=\"Old\"><Address>1</Address><Buffer id=\"B_W_old\"/></Object>"
        "<Object type=\"AI\" id=\"AI_W_young\" comment=\"Young\"><Address>2</Address><Buffer id=\"B_W_young\"/></Object>";
    // Events go in before the thread starts: register, fill, then configure.
    Make(WebDevice(kUser, objects), FreePortNumber(), false);
    ASSERT_EQ(buffers.size(), 2u);
    using Gateway::Value::MakeAnalogEvent;
    // The age limit is 900 s, or 15 minutes. Of the four events in this buffer those of 901 s and
    // 1800 s go, while those of 899 s and without a time stay. The 1800 s event stands behind an
    // undated one that is kept, so the clean-up must not stop at the first event it keeps.
    buffers["B_W_old"]->Push(MakeAnalogEvent(1, 0, kNow - seconds(901)));
    buffers["B_W_old"]->Push(MakeAnalogEvent(2, 0, boost::posix_time::not_a_date_time));
    buffers["B_W_old"]->Push(MakeAnalogEvent(3, 0, kNow - seconds(1800)));
    buffers["B_W_old"]->Push(MakeAnalogEvent(4, 0, kNow - seconds(899)));
    buffers["B_W_young"]->Push(MakeAnalogEvent(5, 0, kNow - seconds(10)));

    LogCapture log;
    server->Configure(node.GetChild("Protocol"));
    ASSERT_TRUE(WaitUntil([&] { return server->GetBufferCleanup().Passes() == 1; }, 10000));
    EXPECT_TRUE(Logged(log, "Buffer cleanup thread started, max age: 900 seconds, interval: 3600 seconds", "INFO"));
    EXPECT_EQ(log.CountExactly("Buffer cleanup: erased 2 old events from B_W_old (older than 15 minutes)", "DEBUG"), 1u);
    // A buffer from which nothing was erased gets no log line.
    EXPECT_EQ(log.Count("B_W_young"), 0u);
    {
        // The clean-up thread is still alive, so the size is read under the buffer's own mutex.
        std::lock_guard<std::mutex> lock(buffers["B_W_old"]->GetMutex());
        EXPECT_EQ(buffers["B_W_old"]->GetQueueSize(), 2u);
    }
    EXPECT_EQ(buffers["B_W_young"]->GetQueueSize(), 1u);

    const auto start = std::chrono::steady_clock::now();
    // The thread is now waiting out its interval of 3600 s. Destruction has to wake it; joining it
    // without that would block for the rest of the hour.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(WebServerTest, StartAndDestroyLeaveNoThread) {
    for (int round = 0; round < 5; ++round) {
        WebServer& web = Make(WebDevice(kUser), PublicPortWithItsWebSocketPort(), false);
        // Counted after registration but before Configure, so that the clean-up thread is among
        // those that have to be gone at the end of the round.
        const std::size_t before = ThreadCount();
        web.Configure(node.GetChild("Protocol"));
        HaveSetupText();
        web.CoreConfigured();
        ASSERT_TRUE(web.IsDaemonRunning());
        ASSERT_TRUE(web.IsWebSocketListening());
        EXPECT_EQ(Get(web.GetPublicPort()).rfind("HTTP/1.1 401", 0), 0u);
        server.reset();
        // The number is polled, as it may take a moment to fall after the server is destroyed.
        // Repeating the round would also show a thread that is left behind on a later start.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, 5000))
            << "round " << round << ": " << ThreadCount() << " threads, " << before << " before";
    }
}

TEST_F(WebServerTest, TheSetupIndexIsReadFromTheSetupFileOrSetupXmlBesideIt) {
    const std::string setup =
        "<?xml version=\"1.0\"?><Setup><Device><Objects><Object type=\"AI\" id=\"AI_1\" comment=\"Level\">"
        "<Address>1</Address></Object></Objects></Device></Setup>";
    dir_.Write("etc/setup.xml", setup);
    struct Case {
        // The configured path is tried first, then setup.xml in the same directory:
        // etc/missing.xml leads to etc/setup.xml. For nowhere/missing.xml neither exists, so
        // loading fails.
        std::string configured;
        bool loads;
    } cases[] = {{(dir_ / "etc/setup.xml").string(), true},
                 {(dir_ / "etc/missing.xml").string(), true},
                 {(dir_ / "nowhere/missing.xml").string(), false}};
    for (const Case& c : cases) {
        Parse({"--conf.xml.path=" + c.configured});
        WebServer& web = Make(WebDevice(kUser), FreePortNumber());
        if (c.loads) {
            web.load_setup_index();
            ASSERT_NE(web.GetSetupIndex(), nullptr) << c.configured;
            EXPECT_EQ(web.GetSetupIndex()->Grep("Level").size(), 1u) << c.configured;
        } else {
            // The exception is caught by hand because its text matters: it names the configured
            // path and not the setup.xml tried in its place.
            try {
                web.load_setup_index();
                FAIL() << "index loaded from nowhere";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "cannot open setup xml: " + c.configured);
            }
            // A failed load leaves no index behind, so callers can tell from the null pointer that
            // there is none.
            EXPECT_EQ(web.GetSetupIndex(), nullptr);
        }
    }
}
