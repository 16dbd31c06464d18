#pragma once
// A 104 link on a loopback TCP connection, cycled as the channel and the stack cycle it: each
// cycle moves at most one channel buffer of received bytes into the port buffer, runs the link
// once with the data layer's offer, and writes what the link sent. The port is a socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LinkPair.h"
#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/CPortBuffer.h"
#include "port/Port.h"
#include "support/Loopback.h"

namespace lumox::test {

// A port over one connected socket; Close shuts it.
class SocketPort : public Gateway::Port::Port {
public:
    explicit SocketPort(int fd) : fd_(fd) {}
    ~SocketPort() override {
        if (fd_ >= 0) ::close(fd_);
    }
    Gateway::Port::PortSetup* GetSetup() override { return nullptr; }
    const Gateway::Port::PortSetup* GetSetup() const override { return nullptr; }
    Gateway::Port::IoBuffer* GetIoBuffer() override { return nullptr; }
    bool IsConnected() override { return open_; }
    void ClearComBuffers() override {}
    void Close(const std::string& reason) override {
        closes.push_back(reason);
        if (open_) ::shutdown(fd_, SHUT_RDWR);
        open_ = false;
    }
    void ReadWrite() override {}
    int Fd() const { return fd_; }
    // The peer closed the connection.
    void Lost() { open_ = false; }

    std::vector<std::string> closes;

private:
    int fd_;
    bool open_ = true;
};

inline void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

class TcpLinkDriver {
public:
    static constexpr uint32_t kChannelBuffer = 300;  // what the channel moves per cycle

    TcpLinkDriver(const LinkSettings& s, int fd)
        : settings(s),
          link(s.t1Ms, s.t2Ms, s.t3Ms, s.controlling, s.k, s.w, s.testFrames),
          port(std::make_shared<SocketPort>(fd)) {
        NoDelay(fd);
        Buffer().SetPort(port, true);
        if (s.controlling) Buffer().StopT3Timer();
    }

    CPortBuffer& Buffer() { return *link.GetPortBuffer(0); }

    // One cycle; waits at most waitMs for bytes first. The link's result.
    int Cycle(int waitMs = 0) {
        uint8_t rx[kChannelBuffer];
        uint32_t n = 0;
        if (port->IsConnected()) {
            pollfd p{port->Fd(), POLLIN, 0};
            if (::poll(&p, 1, waitMs) == 1) {
                const ssize_t got = ::recv(port->Fd(), rx, sizeof rx, MSG_DONTWAIT);
                if (got > 0) {
                    n = static_cast<uint32_t>(got);
                    bytesReceived += n;
                } else if (got == 0) {
                    port->Lost();
                }
            }
        }
        Buffer().SetConnected(port->IsConnected());
        if (n != 0) Buffer().AppendRx(rx, n);
        uint8_t rcv[255];
        uint32_t length = 0;
        const bool offer = !queue.empty() && !link.IsBusy();
        const auto* front = offer ? &queue.front() : nullptr;
        const int result = link.main(0, rcv, &length, settings.receiveSize, front ? front->data() : nullptr,
                                     front ? static_cast<uint32_t>(front->size()) : 0, true);
        if (result == CIecLinkLayer::LINK_DATA_RECEIVED) received.emplace_back(rcv, rcv + length);
        if ((result == 3 || result == 4 || result == 6) && !queue.empty() && !link.IsBusy()) {
            queue.pop_front();
            ++taken;
        }
        char tx[4096];
        while (uint32_t m = Buffer().TakeTx(reinterpret_cast<uint8_t*>(tx), sizeof tx)) {
            // Only what reached the socket counts: a capture of the exchange waits for these bytes.
            if (!port->IsConnected()) continue;
            if (SendAll(port->Fd(), tx, m))
                bytesSent += m;
            else
                port->Lost();
        }
        return result;
    }

    LinkSettings settings;
    CIec104LinkLayer link;
    std::shared_ptr<SocketPort> port;
    std::deque<std::vector<uint8_t>> queue;
    std::vector<std::vector<uint8_t>> received;
    std::size_t taken = 0;
    std::size_t bytesSent = 0;
    std::size_t bytesReceived = 0;
};

}  // namespace lumox::test
