#pragma once
// The web proxy's book of its connections: how many are open in all, per client address and as
// websockets (each cap refuses a connection beyond it), and which client each backend connection carries,
// keyed by the local port of the proxy's socket towards the backend, which is the port the
// backend sees as the client's, and which addresses are blocked (their connections are
// refused). Thread-safe: the proxy thread writes, the HTTP side reads and blocks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Gateway {

// A client of the public port as the proxy accepted it.
struct ProxyClient {
    std::string address;  // dotted IPv4 (or IPv6) text
    uint16_t port = 0;
};

class ProxyAdmission {
public:
    enum class Verdict { Admitted, Blocked, AddressFull, Full };

    // A cap of 0 sets no limit; maxWebSockets caps the connections that became websockets.
    ProxyAdmission(std::size_t maxConnections, std::size_t maxPerAddress, std::size_t maxWebSockets = 0);

    // Counts a new connection from the address, unless the address is blocked, holds its cap, or
    // all connections are open (nothing counted then).
    Verdict Try(const std::string& address);
    // Try, as a yes or no.
    bool Admit(const std::string& address) { return Try(address) == Verdict::Admitted; }
    // Forgets one connection of the address counted by Admit.
    void Release(const std::string& address);

    // Counts a connection that turns into a websocket; false (nothing counted) when the
    // websockets hold their cap: the rest of the connections stay for requests and new logins.
    bool AdmitWebSocket();
    void ReleaseWebSocket();
    std::size_t WebSockets() const;

    // Refuses every later connection from the address.
    void Block(const std::string& address);
    bool IsBlocked(const std::string& address) const;

    void Register(uint16_t backendLocalPort, const ProxyClient& client);
    void Unregister(uint16_t backendLocalPort);
    // The client whose bytes arrive at a backend from that port; none when no open proxy
    // connection uses it.
    std::optional<ProxyClient> ClientOf(uint16_t backendLocalPort) const;

    std::size_t Connections() const;
    std::size_t ConnectionsFrom(const std::string& address) const;

private:
    const std::size_t maxConnections_;
    const std::size_t maxPerAddress_;
    const std::size_t maxWebSockets_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t webSockets_ = 0;
    std::map<std::string, std::size_t> perAddress_;
    std::map<uint16_t, ProxyClient> clients_;
    std::set<std::string> blocked_;
};

}  // namespace Gateway
