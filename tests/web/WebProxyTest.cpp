// The public web proxy against loopback backends, plain and TLS.
#include "LoopbackPeers.h"

#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "web/ProxyTls.h"
#include "web/WebProxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

using namespace webtest;
using Gateway::ProxyLimits;
using Gateway::WebProxy;
using lumox::test::TempDir;

namespace {

// Holds no "Upgrade: websocket", so it goes to the HTTP backend. The closing blank line completes
// the header, which the proxy needs before it picks a backend.
const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: unit\r\n\r\n";
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

// The header and handshake limits stay below the idle limit, and the tests wait up to 5000 ms for
// a close that is due after 400 or 600 ms. Limits not set here keep their defaults.
ProxyLimits ShortLimits() {
    ProxyLimits limits;
    limits.headerTimeout = std::chrono::milliseconds(400);
    limits.handshakeTimeout = std::chrono::milliseconds(400);
    limits.idleTimeout = std::chrono::milliseconds(600);
    return limits;
}

// The two backends and a plain proxy in front of them.
struct PlainProxy {
    explicit PlainProxy(const ProxyLimits& limits = ProxyLimits(), Backend::Mode httpMode = Backend::Mode::Echo)
        : http(httpMode), ws(Backend::Mode::Echo), proxy(FreePortNumber(), http.Port(), ws.Port(), limits) {}
    uint16_t Port() const { return proxy.GetPublicPort(); }
    // The order of these members matters: the proxy is built from the ports of both backends, so
    // they must exist before it, and on destruction the proxy goes first, while its backends still
    // stand.
    Backend http;
    Backend ws;
    WebProxy proxy;
};

// Sends bytes and returns what came back within the time.
std::string RoundTrip(const Client& client, const std::string& bytes) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a string.
    EXPECT_TRUE(client.Send(bytes));
    // Asks for as many bytes as were sent, so it fits backends that echo. A missing or short echo
    // shows as a mismatch in the caller's comparison.
    return ReadBytes(client.fd(), bytes.size()).bytes;
}

}  // namespace

TEST(WebProxy, RoutesByTheUpgradeHeaderAndRelaysBothWaysUnchanged) {
    // The cases pin down how the match is made: upper and lower case are equal, exactly one space
    // follows the colon, and the text may stand inside a longer name. So "X-Upgrade: websocket"
    // goes to the websocket backend, while "Upgrade:websocket" and the form with two spaces go to
    // the HTTP one. The second case shows that no Connection line is needed.
    struct Case {
        std::string header;
        bool websocket;
    } cases[] = {
        {kUpgrade, true},
        {"GET /ws HTTP/1.1\r\nHost: unit\r\nUPGRADE: WebSocket\r\n\r\n", true},
        {"GET /ws HTTP/1.1\r\nHost: unit\r\nUpgrade:websocket\r\n\r\n", false},
        {"GET /ws HTTP/1.1\r\nHost: unit\r\nUpgrade:  websocket\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: unit\r\nX-Upgrade: websocket\r\n\r\n", true},
        {kGet, false},
    };
    PlainProxy p;
    // Running totals of the connections each backend should have seen; after the six cases both
    // stand at 3. Checking both after each case also catches a connection made to the wrong
    // backend.
    std::size_t http = 0, ws = 0;
    for (const Case& c : cases) {
        Client client(p.Port());
        ASSERT_TRUE(client.ok());
        EXPECT_EQ(RoundTrip(client, c.header), c.header);
        (c.websocket ? ws : http)++;
        EXPECT_EQ(p.http.Count(), http) << c.header;
        EXPECT_EQ(p.ws.Count(), ws) << c.header;
        Backend& target = c.websocket ? p.ws : p.http;
        // Each case opens one connection, so the newest one is this case's. Its echo has already
        // come back, so the backend holds the whole header and no wait is needed.
        EXPECT_EQ(target.Connections().back().received, c.header);
    }
}

TEST(WebProxy, BodyBytesThatCameWithTheHeaderFollowItAtOnceAndCanRouteIt) {
    PlainProxy p;
    // The header has no upgrade line; the 18 bytes of the body spell one. Sent in one piece with
    // the header, they are part of what the proxy searches, and the request goes to the websocket
    // backend.
    const std::string request = "POST /form HTTP/1.1\r\nHost: unit\r\nContent-Length: 18\r\n\r\nupgrade: websocket";
    Client client(p.Port());
    EXPECT_EQ(RoundTrip(client, request), request);
    ASSERT_EQ(p.ws.Count(), 1u);
    EXPECT_EQ(p.ws.Connections()[0].received, request);
    // Later bytes follow in order on the same backend.
    EXPECT_EQ(RoundTrip(client, "more"), "more");
    EXPECT_EQ(p.ws.Connections()[0].received, request + "more");
}

TEST(WebProxy, TheBackendIsChosenOnceFromTheFirstHeader) {
    PlainProxy p;
    Client client(p.Port());
    EXPECT_EQ(RoundTrip(client, kGet), kGet);
    // The same header sent first on a connection would go to the websocket backend. Here it comes
    // second and is plain payload for the backend already chosen.
    EXPECT_EQ(RoundTrip(client, kUpgrade), kUpgrade);
    EXPECT_EQ(p.ws.Count(), 0u);
    ASSERT_EQ(p.http.Count(), 1u);
    EXPECT_EQ(p.http.Connections()[0].received, kGet + kUpgrade);
}

TEST(WebProxy, AHeaderOfTheLargestSizeIsAcceptedAndALargerOneClosesWithoutABackend) {
    PlainProxy p;
    const auto header = [](std::size_t total) {
        const std::string head = "GET / HTTP/1.1\r\nHost: unit\r\nX-Fill: ";
        // The 4 stands for the two line ends that close the header. The head takes 36 bytes, so a
        // total of 16384 gets 16344 fill bytes. A total below 40 would wrap the unsigned
        // subtraction.
        return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
    };
    const std::string largest = header(16384);
    ASSERT_EQ(largest.size(), 16384u);
    {
        Client client(p.Port());
        EXPECT_EQ(RoundTrip(client, largest), largest);
    }
    const std::string larger = header(16385);
    Client client(p.Port());
    // The result is left unchecked, since the proxy may close before it has taken all the bytes.
    client.Send(larger);
    EXPECT_TRUE(ClosedWithin(client.fd(), 5000));
    // The one connection is that of the accepted header above; the larger one added none.
    EXPECT_EQ(p.http.Count(), 1u);
}

TEST(WebProxy, AClientThatEndsItsSendingSideStillGetsTheWholeAnswer) {
    PlainProxy p(ProxyLimits(), Backend::Mode::AnswerAtEnd);
    Client client(p.Port());
    ASSERT_TRUE(client.Send(kGet + "body"));
    // Shuts down one direction only. The proxy has to pass this end on to the backend and still
    // keep the way back open for the answer.
    client.EndSending();
    const Received answer = ReadToEnd(client.fd());
    // The answer carries the number of bytes the backend received: 40 of kGet and 4 of "body" give
    // "answer:44".
    EXPECT_EQ(answer.bytes, "answer:" + std::to_string(kGet.size() + 4));
    EXPECT_TRUE(answer.closed);
}

TEST(WebProxy, ABackendThatAnswersAndClosesHasItsWholeAnswerRelayedFirst) {
    PlainProxy p(ProxyLimits(), Backend::Mode::AnswerAndClose);
    // Set before the client connects, so the backend has it when the request arrives. At 4 MiB the
    // answer takes many reads and writes, so the backend's close can reach the proxy while bytes
    // still wait to be relayed.
    p.http.answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(4 * 1024 * 1024, 'x');
    Client client(p.Port());
    ASSERT_TRUE(client.Send(kGet));
    const Received answer = ReadToEnd(client.fd(), 20000);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes.size(), p.http.answer.size());
    EXPECT_EQ(answer.bytes, p.http.answer);
}

TEST(WebProxy, AnUnreachableBackendClosesTheClientWithoutAnswer) {
    // A port number with no listener behind it, so the proxy's connection to the HTTP backend is
    // refused.
    const uint16_t nobody = FreePortNumber();
    Backend ws;
    WebProxy proxy(FreePortNumber(), nobody, ws.Port());
    Client client(proxy.GetPublicPort());
    client.Send(kGet);
    const Received r = ReadToEnd(client.fd());
    EXPECT_TRUE(r.closed);
    // The proxy sends no error page of its own in this case; the client sees a bare close.
    EXPECT_EQ(r.bytes, "");
}

TEST(WebProxy, AnUnfinishedHeaderIsTimedOut) {
    PlainProxy p(ShortLimits());
    Client silent(p.Port());
    Client partial(p.Port());
    // One header line is there but the closing blank line is not, so the header stays unfinished
    // just like that of the silent client.
    partial.Send("GET / HTTP/1.1\r\nHost: unit\r\n");
    EXPECT_TRUE(ClosedWithin(silent.fd(), 5000));
    EXPECT_TRUE(ClosedWithin(partial.fd(), 5000));
    // No backend is contacted before a header is complete.
    EXPECT_EQ(p.http.Count() + p.ws.Count(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return p.proxy.ConnectionCount() == 0; }));
}

TEST(WebProxy, AnIdleHttpConnectionIsClosedButAnUpgradedOneStaysOpen) {
    PlainProxy p(ShortLimits());
    Client http(p.Port());
    Client ws(p.Port());
    EXPECT_EQ(RoundTrip(http, kGet), kGet);
    EXPECT_EQ(RoundTrip(ws, kUpgrade), kUpgrade);
    // Traffic keeps the HTTP connection open past its idle time-out.
    for (int i = 0; i < 4; ++i) {
        // Four pauses of 300 ms make 1200 ms, twice the idle time-out of 600 ms, while each single
        // pause stays below it. The connection survives only if traffic restarts the idle time.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(RoundTrip(http, "x"), "x");
    }
    EXPECT_TRUE(ClosedWithin(http.fd(), 5000));
    // Silent three idle periods long, the websocket still relays.
    EXPECT_FALSE(ClosedWithin(ws.fd(), 1800));
    EXPECT_EQ(RoundTrip(ws, "frame"), "frame");
}

TEST(WebProxy, ConnectionsAreCappedPerClientAddressAndInAll) {
    ProxyLimits limits;
    limits.maxConnectionsPerAddress = 2;
    limits.maxConnections = 3;
    PlainProxy p(limits);
    Client a1(p.Port(), "127.0.0.2"), a2(p.Port(), "127.0.0.2"), a3(p.Port(), "127.0.0.2");
    EXPECT_EQ(RoundTrip(a1, kGet), kGet);
    EXPECT_EQ(RoundTrip(a2, kGet), kGet);
    EXPECT_TRUE(ClosedWithin(a3.fd(), 5000));
    Client b1(p.Port(), "127.0.0.1");
    EXPECT_EQ(RoundTrip(b1, kGet), kGet);
    Client c1(p.Port(), "127.0.0.3");
    // This address has no connection yet, but a1, a2 and b1 fill the 3 places. All three have
    // finished their headers, so none of them is a waiting one that could be dropped to make room.
    EXPECT_TRUE(ClosedWithin(c1.fd(), 5000));
    // A connection that ends makes room again.
    ::shutdown(a1.fd(), SHUT_RDWR);
    // The proxy notices the end in its own time, so the test waits until a2 and b1 are left;
    // connecting earlier could still meet the cap.
    ASSERT_TRUE(WaitUntil([&] { return p.proxy.ConnectionCount() == 2; }));
    Client a4(p.Port(), "127.0.0.2");
    EXPECT_EQ(RoundTrip(a4, kGet), kGet);
}

// A request that trickles in, a byte now and then, is closed once its time is up, however
// often a byte comes; one that brings its bytes at the minimum rate or faster keeps going.
TEST(WebProxy, ARequestThatTricklesInIsClosedAndOneAtAUsableRateIsNot) {
    ProxyLimits limits = ShortLimits();
    // Raised far beyond the two seconds of the test, so that an idle time-out cannot be what
    // closes the slow client.
    limits.idleTimeout = std::chrono::seconds(30);
    limits.requestTimeout = std::chrono::milliseconds(500);
    limits.requestMinRate = 1000;
    PlainProxy p(limits, Backend::Mode::Silent);
    // The header arrives whole, so the header time-out plays no part. The ten rounds bring the
    // fast client 10000 of the announced 100000 body bytes, so neither request completes during
    // the test.
    const std::string post = "POST /filepost HTTP/1.1\r\nHost: unit\r\nContent-Length: 100000\r\n\r\n";
    Client slow(p.Port(), "127.0.0.2");
    Client fast(p.Port(), "127.0.0.3");
    ASSERT_TRUE(slow.Send(post));
    ASSERT_TRUE(fast.Send(post));
    bool slowClosed = false;
    // Five times the minimum rate for the fast one, a byte every 200 ms for the slow one, for
    // four times the request time-out.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(fast.Send(std::string(1000, 'b'))) << i;
        // A failed send also tells that the proxy has closed. MSG_NOSIGNAL turns the SIGPIPE of
        // such a send, which would end the test program, into an error result.
        if (!slowClosed) slowClosed = ::send(slow.fd(), "x", 1, MSG_NOSIGNAL) != 1;
        // This check also sets the pace: while the connection stays open it waits the full 200 ms,
        // which makes 1000 bytes per round about 5000 bytes a second.
        ASSERT_FALSE(ClosedWithin(fast.fd(), 200)) << i;
        if (!slowClosed) slowClosed = ClosedWithin(slow.fd(), 1);
    }
    EXPECT_TRUE(slowClosed) << "the trickle went on for two seconds";
    EXPECT_EQ(p.proxy.ConnectionCount(), 1u);
}

// All places taken by connections that never finish their header: a new client still gets in,
// in the place of the one that waited longest.
TEST(WebProxy, WhenAllPlacesAreTakenTheLongestWaitingHeaderMakesRoom) {
    ProxyLimits limits;
    limits.maxConnections = 4;
    limits.maxConnectionsPerAddress = 2;
    PlainProxy p(limits);
    std::vector<std::unique_ptr<Client>> silent;
    for (const char* address : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
        silent.push_back(std::make_unique<Client>(p.Port(), address));
        // Waiting for each connection to be counted before opening the next fixes their order, so
        // silent[0] is surely the one that has waited longest.
        ASSERT_TRUE(WaitUntil([&] { return p.proxy.ConnectionCount() == silent.size(); }));
    }
    Client newcomer(p.Port(), "127.0.0.4");
    EXPECT_EQ(RoundTrip(newcomer, kGet), kGet);
    EXPECT_TRUE(ClosedWithin(silent[0]->fd(), 5000)) << "the one that waited longest";
    EXPECT_FALSE(ClosedWithin(silent[3]->fd(), 200));
    // An address at its own cap makes no room for itself.
    Client third(p.Port(), "127.0.0.3");
    EXPECT_TRUE(ClosedWithin(third.fd(), 5000));
    EXPECT_FALSE(ClosedWithin(silent[2]->fd(), 200));
}

// Websockets never take the reserved places: past their share an upgrade is answered 503, and a
// request still finds room.
TEST(WebProxy, WebsocketsLeaveTheReservedPlacesToRequests) {
    ProxyLimits limits;
    limits.maxConnections = 4;
    // Of 4 places 2 are reserved, which leaves websockets a share of 2.
    limits.reservedConnections = 2;
    PlainProxy p(limits);
    Client ws1(p.Port(), "127.0.0.2"), ws2(p.Port(), "127.0.0.3");
    EXPECT_EQ(RoundTrip(ws1, kUpgrade), kUpgrade);
    EXPECT_EQ(RoundTrip(ws2, kUpgrade), kUpgrade);
    Client ws3(p.Port(), "127.0.0.4");
    // Two of the four places are still free here, so the refusal comes from the websocket share
    // and not from the total cap.
    ASSERT_TRUE(ws3.Send(kUpgrade));
    const Received refused = ReadToEnd(ws3.fd());
    EXPECT_TRUE(refused.closed);
    // rfind with position 0 compares at the start only, so the answer has to begin with this
    // status line.
    EXPECT_EQ(refused.bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.bytes;
    EXPECT_EQ(p.ws.Count(), 2u);
    Client http(p.Port(), "127.0.0.4");
    EXPECT_EQ(RoundTrip(http, kGet), kGet);
    // A websocket that ends gives its share back.
    ::shutdown(ws1.fd(), SHUT_RDWR);
    // The second websocket and the HTTP connection remain. Waiting for this makes sure the share
    // is free before the next upgrade.
    ASSERT_TRUE(WaitUntil([&] { return p.proxy.ConnectionCount() == 2; }));
    Client ws4(p.Port(), "127.0.0.5");
    EXPECT_EQ(RoundTrip(ws4, kUpgrade), kUpgrade);
}

TEST(WebProxy, EachBackendConnectionNamesItsRealClient) {
    PlainProxy p;
    Client client(p.Port(), "127.0.0.2");
    EXPECT_EQ(RoundTrip(client, kGet), kGet);
    // The port the backend sees as its peer is the proxy's own end of that connection, and it is
    // the key by which ClientOf finds the client behind it.
    const uint16_t backendSide = p.http.Connections().at(0).peerPort;
    const auto known = p.proxy.ClientOf(backendSide);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->address, "127.0.0.2");
    EXPECT_EQ(known->port, client.LocalPort());
    ::shutdown(client.fd(), SHUT_RDWR);
    // The entry must go with the connection: the system may give the same port number to a later
    // one, which would then be taken for the old client.
    EXPECT_TRUE(WaitUntil([&] { return !p.proxy.ClientOf(backendSide).has_value(); }));
}

TEST(WebProxy, AListenerThatCannotBeBoundNamesTheStep) {
    Backend http, ws;
    WebProxy first(FreePortNumber(), http.Port(), ws.Port());
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FreePortNumber());
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // On Linux a listening socket blocks another bind to its port even when both sides set
    // SO_REUSEADDR, so the proxy fails at the bind step whatever options it uses.
    ASSERT_EQ(::listen(taken, 1), 0);
    try {
        WebProxy second(ntohs(a.sin_port), http.Port(), ws.Port());
        FAIL() << "bound twice";
    } catch (const std::system_error& e) {
        // std::system_error puts the text it was given before the system's message, so the name of
        // the failed step opens it.
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
    ::close(taken);
}

TEST(WebProxy, StopsOnceAndEndsOpenConnections) {
    auto p = std::make_unique<PlainProxy>();
    Client client(p->Port());
    EXPECT_EQ(RoundTrip(client, kUpgrade), kUpgrade);
    p->proxy.stop();
    // A second stop must do no harm, as an explicit stop may be followed by another.
    p->proxy.stop();
    Client late(p->Port());
    // Both outcomes are accepted: the connection is refused, or it is made and soon closed.
    EXPECT_TRUE(!late.ok() || ClosedWithin(late.fd(), 3000));
    p.reset();
    // Checked after the proxy is destroyed, so this does not show whether stop alone ends
    // connections that are already open.
    EXPECT_TRUE(ClosedWithin(client.fd(), 3000));
}

// --- TLS ------------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// The key and certificate are made once for the suite and shared by its tests through a static
// pointer, which the suite's set-up and tear-down create and delete.
class TlsProxyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_TRUE(lumox::test::MakeSelfSignedCertificate(dir_->Path() / "self_web_server_key.pem",
                                                            dir_->Path() / "self_web_server_cert.pem"));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Builds a new context at each call, because an ssl::context can be moved but not copied and
    // each proxy takes its own.
    static ssl::context ServerContext() {
        return Gateway::MakeProxyTlsContext(dir_->Path() / "self_web_server_cert.pem",
                                            dir_->Path() / "self_web_server_key.pem");
    }

    static TempDir* dir_;
};
TempDir* TlsProxyTest::dir_ = nullptr;

// A blocking TLS client.
struct TlsClient {
    explicit TlsClient(uint16_t port) : context(ssl::context::tls_client), stream(io, context) {
        // The certificate is self-signed, so verification would fail the handshake.
        context.set_verify_mode(ssl::verify_none);
        stream.next_layer().connect({asio::ip::address_v4::loopback(), port});
        // Connect and handshake throw on failure, which GoogleTest reports as a failed test.
        stream.handshake(ssl::stream_base::client);
    }
    void Send(const std::string& bytes) { asio::write(stream, asio::buffer(bytes)); }
    std::string Read(std::size_t count) {
        std::string bytes(count, '\0');
        // Blocks until exactly count bytes have come and throws if the connection ends earlier. It
        // has no time-out, so count must not exceed what the peer sends.
        asio::read(stream, asio::buffer(bytes));
        return bytes;
    }
    // Declared before the stream, as is the context, because the stream is built on both and must
    // be destroyed before them.
    asio::io_context io;
    ssl::context context;
    ssl::stream<asio::ip::tcp::socket> stream;
};


}  // namespace

TEST_F(TlsProxyTest, TerminatesTlsAndRoutesDecryptedBytes) {
    Backend http, ws;
    WebProxy proxy(FreePortNumber(), http.Port(), ws.Port(), ServerContext());
    TlsClient page(proxy.GetPublicPort());
    page.Send(kGet);
    EXPECT_EQ(page.Read(kGet.size()), kGet);
    TlsClient socket(proxy.GetPublicPort());
    socket.Send(kUpgrade);
    EXPECT_EQ(socket.Read(kUpgrade.size()), kUpgrade);
    ASSERT_TRUE(http.WaitForBytes(0, kGet.size()));
    ASSERT_TRUE(ws.WaitForBytes(0, kUpgrade.size()));
    // The backend holds the plain request, which shows that TLS ends at the proxy.
    EXPECT_EQ(http.Connections()[0].received, kGet);
    EXPECT_EQ(ws.Connections()[0].received, kUpgrade);
}

TEST_F(TlsProxyTest, RefusesTlsOlderThan12WithAProtocolVersionAlert) {
    Backend http, ws;
    WebProxy proxy(FreePortNumber(), http.Port(), ws.Port(), ServerContext());
    const std::string port = std::to_string(proxy.GetPublicPort());
    // Security level 0 lets the openssl client itself offer TLS 1.1; at a higher level it may give
    // up before the server can send its alert. The empty input ends the session after the
    // handshake, and the time-out bounds a hang.
    const std::string old = lumox::test::CommandOutput("timeout 20 openssl s_client -connect 127.0.0.1:" + port +
                                " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null");
    EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
    // The counterpart: the same client gets through with TLS 1.2, so the refusal above is due to
    // the version.
    const std::string current = lumox::test::CommandOutput("timeout 20 openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 </dev/null");
    EXPECT_NE(current.find("Protocol  : TLSv1.2"), std::string::npos) << current;
    // Neither run sent a request, and a handshake alone opens no backend connection.
    EXPECT_EQ(http.Count() + ws.Count(), 0u);
}

TEST_F(TlsProxyTest, PlainHttpOnTheTlsPortAndAStalledHandshakeAreClosed) {
    Backend http, ws;
    WebProxy proxy(FreePortNumber(), http.Port(), ws.Port(), ServerContext(), ShortLimits());
    Client plain(proxy.GetPublicPort());
    plain.Send(kGet);
    const Received r = ReadToEnd(plain.fd());
    EXPECT_TRUE(r.closed);
    // Bytes of a TLS alert may come back before the close, so the test rules out an HTTP answer
    // rather than any answer.
    EXPECT_EQ(r.bytes.find("HTTP"), std::string::npos);
    Client stalled(proxy.GetPublicPort());
    // This client sends nothing at all, so the handshake time-out of 400 ms has to end it.
    EXPECT_TRUE(ClosedWithin(stalled.fd(), 5000));
    EXPECT_EQ(http.Count() + ws.Count(), 0u);
}

TEST_F(TlsProxyTest, AMissingKeyFileIsNamedInTheError) {
    try {
        Gateway::MakeProxyTlsContext(dir_->Path() / "self_web_server_cert.pem", dir_->Path() / "missing_key.pem");
        FAIL() << "context made without a key";
    } catch (const std::runtime_error& e) {
        // The message opens with the step that failed, which tells a key problem from a
        // certificate problem; the swapped case below expects the other name.
        EXPECT_EQ(std::string(e.what()).rfind("use_private_key_file", 0), 0u) << e.what();
    }
    try {
        Gateway::MakeProxyTlsContext(dir_->Path() / "missing_cert.pem", dir_->Path() / "self_web_server_key.pem");
        FAIL() << "context made without a certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("use_certificate_file", 0), 0u) << e.what();
    }
}
