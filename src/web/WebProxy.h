#pragma once
// The public entry of the web interface: listens on the public port of the address it is given
// (every IPv4 address for 0.0.0.0), reads each connection's request header, sends a websocket
// upgrade to the websocket backend and everything else to the HTTP backend, both on 127.0.0.1,
// and relays the bytes unchanged both ways. Without a websocket backend (port 0) an upgrade is
// answered with status 503. Plain TCP, or TLS towards the clients (the backends always get plain
// bytes).
//
// One thread runs all connections. The proxy times out a header that does not complete, a TLS
// handshake that does not complete, a request to the HTTP backend that does not complete in its
// time (which grows with the bytes it brings) and an HTTP connection that stays idle; a
// connection that went to the websocket backend is never timed out here (the websocket server
// pings it). It caps connections in all, per client address and as websockets (a share stays
// for requests and new logins); when all are open, a new connection takes the place of the one
// that has waited longest for its header. It passes a client's half-close on to the backend
// while the answer still flows back, and records which client each backend connection carries.
#include "web/ProxyAdmission.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace Gateway {

struct ProxyLimits {
    // From accept (after the TLS handshake) to the end of the request header.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
    // From accept to the end of the TLS handshake.
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    // Without a byte either way, a connection to the HTTP backend is closed.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
    // A request to the HTTP backend (header and body, from its first byte until the answer
    // begins) has this long, plus a second for every requestMinRate bytes it brought; a zero
    // time-out sets no limit, a zero rate no allowance for bytes.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(20)};
    std::size_t requestMinRate = 500;
    // Open connections in all and per client address; 0 sets no limit.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerAddress = 32;
    // Places of maxConnections that websockets never take.
    std::size_t reservedConnections = 64;

    // The websockets' cap: maxConnections less the reserved places, at least 1; 0 (no limit)
    // without a cap in all.
    std::size_t MaxWebSockets() const {
        if (maxConnections == 0) return 0;
        return maxConnections > reservedConnections ? maxConnections - reservedConnections : 1;
    }

    // The settings "webserver.proxy.header-timeout-sec", "webserver.proxy.handshake-timeout-sec",
    // "webserver.proxy.idle-timeout-sec", "webserver.proxy.request-timeout-sec",
    // "webserver.proxy.request-min-rate", "webserver.proxy.max-connections",
    // "webserver.proxy.max-connections-per-address" and "webserver.proxy.reserved-connections".
    static ProxyLimits FromSettings();
};

class WebProxy {
public:
    class Session;
    class SslSession;

    // Plain proxy: public port, HTTP backend port, websocket backend port, and the IPv4 address
    // to listen on. Listens (a failing step throws a std::system_error whose text begins with
    // "address", "open", "set_option", "bind" or "listen"), starts accepting and starts its
    // thread.
    WebProxy(unsigned short publicPort, unsigned short httpPort, unsigned short wsPort,
             const ProxyLimits& limits = ProxyLimits(), const std::string& address = "0.0.0.0");
    // TLS proxy: the same, and the server context it takes over.
    WebProxy(unsigned short publicPort, unsigned short httpPort, unsigned short wsPort,
             boost::asio::ssl::context context, const ProxyLimits& limits = ProxyLimits(),
             const std::string& address = "0.0.0.0");
    // Stops (when not yet stopped), then closes everything still open.
    ~WebProxy();
    WebProxy(const WebProxy&) = delete;
    WebProxy& operator=(const WebProxy&) = delete;

    // Stops accepting, stops the event loop and joins the thread. Safe to call more than once,
    // from any thread but the proxy's own.
    void stop();

    // The port the listener is bound to (the public port, or the one the system chose for 0).
    unsigned short GetPublicPort() const;
    // The client whose bytes reach a backend from that source port, while its connection lasts.
    std::optional<ProxyClient> ClientOf(uint16_t backendLocalPort) const;
    // Refuses every later connection from the client address.
    void Block(const std::string& address);
    // From now on upgrades go to the websocket backend on that port (0: answered with 503).
    void SetWebSocketBackend(unsigned short wsPort);
    // Connections accepted and not yet ended.
    std::size_t ConnectionCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Gateway
