#pragma once
// Loopback helpers of the TCP port tests: free port numbers, plain peer sockets bound to a
// chosen 127.x.y.z source, ports with buffers of their own, and a pass pump with a deadline.
#include "port/Buffer.h"
#include "port/IpAddress.h"
#include "port/Manager.h"
#include "port/SocketManager.h"
#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"
#include "port/ThreadSafeBuffer.h"
#include "runtime/ObjectLocator.h"
#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace porttest {

using namespace Gateway::Port;
using namespace Gateway::Port::Network;

using lumox::test::FreePortNumber;

// A blocking client socket to 127.0.0.1:port from the given source address; -1 on failure.
inline int ConnectFrom(const std::string& source, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(s);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A blocking client socket to the address and port; -1 when the connection does not open.
inline int ConnectTo(const std::string& address, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}
// Whether a connection to the address and port opens.
inline bool Reaches(const std::string& address, uint16_t port) {
    const int s = ConnectTo(address, port);
    if (s >= 0) ::close(s);
    return s >= 0;
}

// A plain listening socket on 127.0.0.1:port.
inline int ListenOn(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Waits up to ms for the descriptor to be readable.
inline bool Readable(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Reads exactly n bytes within ms; what was read.
inline std::string ReadBytes(int s, std::size_t n, int ms = 3000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        if (!Readable(s, 50)) continue;
        char b[4096];
        ssize_t r = recv(s, b, std::min(sizeof b, n - got.size()), 0);
        if (r <= 0) break;
        got.append(b, static_cast<std::size_t>(r));
    }
    return got;
}

// True when the peer closed the socket within ms.
inline bool PeerClosed(int s, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!Readable(s, 50)) continue;
        char b[256];
        ssize_t r = recv(s, b, sizeof b, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

inline void SendText(int s, const std::string& text) { ::send(s, text.data(), text.size(), MSG_NOSIGNAL); }

// Receive and transmit rings of a test port.
struct TestBuffers {
    libcpp::Communication::ThreadSafeBuffer in{new PortRingBuffer()};
    libcpp::Communication::ThreadSafeBuffer out{new PortRingBuffer()};
    IoBufferImpl pair{&in, &out};

    std::string TakeIn() {
        std::lock_guard<BufferMutex> lock(in.GetMutex());
        std::string text;
        while (!in.IsEmpty()) text.push_back(static_cast<char>(in.Pop()));
        return text;
    }
};

// A TCP port with its own buffers and a count of its events.
struct TestPort {
    TestBuffers buffers;
    std::unique_ptr<TcpIpPort> port;
    int closed = 0;
    int failed = 0;
    int opened = 0;

    TestPort(SocketManager& manager, PortSetup* setup) {
        port = std::make_unique<TcpIpPort>(&manager, setup, &buffers.pair);
        port->ConnectConnectionClosed([this] { ++closed; });
        port->ConnectConnectionFailed([this] { ++failed; });
        port->ConnectPortOpened([this] { ++opened; });
    }
    void Write(const std::string& text) {
        std::string copy = text;
        port->Write(reinterpret_cast<uint8_t*>(copy.data()), static_cast<uint32_t>(copy.size()));
    }
};

// An interface for the setups of the tests.
inline InterfaceSetup& Loopback() {
    static InterfaceSetup setup("lo", IpAddress("127.0.0.1"), 8, IpAddress(0, 0, 0, 0));
    return setup;
}

inline PortSetup* Server(uint16_t number, const std::string& mask, const SetupNode& node = SetupNode()) {
    auto* setup = new TcpIpServerSetup(&Loopback(), number, 1, IpAddress(mask));
    setup->SetNode(node);
    return setup;
}

inline PortSetup* Client(uint16_t number, const SetupNode& node = SetupNode()) {
    auto* setup = new TcpIpClientSetup(&Loopback(), IpAddress("127.0.0.1"), number);
    setup->SetNode(node);
    return setup;
}

// Runs passes until the condition holds or ms have passed; the condition's last value.
inline bool PumpUntil(SocketManager& manager, const std::function<bool()>& done, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        manager.RunOnce();
    }
    return done();
}

// Waits (without running passes: the manager's thread runs them) until the condition holds.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// A port made from its element by a port manager of its own, over a hardware configuration and
// the loopback interface "lo", configured, with the manager's threads running.
inline void StartManagedPort(const std::string& hardware, const std::string& element, std::unique_ptr<Manager>& manager,
                             PortPtr& port) {
    manager = std::make_unique<Manager>(Gateway::ObjectLocator::Instance(), XMLNode::parseString(hardware.c_str()),
                                        SetupNode());
    manager->SetInterfaces(XMLNode::parseString(
        "<Interfaces><Interface name=\"lo\"><IpAddress>127.0.0.1</IpAddress><Netmask>255.0.0.0</Netmask>"
        "</Interface></Interfaces>"));
    port = manager->Create(XMLNode::parseString(element.c_str()), true);
    port->Configure();
    manager->StartThreads();
}

}  // namespace porttest
