/*
 * Relays TCP connections between loopback clients and the server on one background thread, and
 * turns what it recorded into captures for tshark. Run polls the listening socket and both ends of
 * each pair, forwards each piece it reads and then stores it under the mutex, so Connections can
 * copy the record while traffic still flows. DissectOpcUa works on such a copy, writing one
 * capture file per connection and collecting encoding ids and problem frames from tshark's output.
 */
#include "RecordingProxy.h"

#include "support/TcpCapture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace lumox::test::uastack {

namespace {

// Largest piece kept as one frame: one TCP segment of the capture.
constexpr size_t kPiece = 16 * 1024;

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the rest is offered again until n is 0. MSG_NOSIGNAL
// makes a closed peer an error return here instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

RecordingProxy::RecordingProxy(uint16_t serverPort) : serverPort_(serverPort) {
    // The port stays 0 in the zeroed address, so the system picks a free one at bind, and
    // getsockname reads back which.
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listenFd_, 8) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("proxy cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, because Run uses listenFd_ at once.
    thread_ = std::thread([this] { Run(); });
}

// Run checks stop_ between polls, which wait at most 50 ms. The listening socket may be closed
// only after the join, since the thread polls it until then.
RecordingProxy::~RecordingProxy() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
}

std::vector<std::vector<RecordingProxy::Frame>> RecordingProxy::Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void RecordingProxy::Run() {
    struct Pair {
        int client = -1, server = -1;
        size_t index = 0;
    };
    std::vector<Pair> pairs;
    while (!stop_) {
        // Entry 0 is the listener; pair i has its client at 1 + 2 * i and its server one further,
        // so pair 1 sits at 3 and 4. pairs must not change until these results are used.
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        std::vector<Pair> open;
        for (size_t i = 0; i < pairs.size(); ++i) {
            Pair& p = pairs[i];
            bool alive = true;
            for (int side = 0; side < 2 && alive; ++side) {
                // A hangup or error also leads to recv, whose result of 0 or less then ends the
                // pair.
                if (!(fds[1 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? p.client : p.server;
                const int to = side == 0 ? p.server : p.client;
                uint8_t buf[kPiece];
                const ssize_t n = recv(from, buf, sizeof(buf), 0);
                if (n <= 0 || !SendAll(to, buf, static_cast<size_t>(n))) {
                    alive = false;
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Stored only once forwarded in full, so a piece the other side never took whole
                // is not recorded.
                connections_[p.index].push_back(Frame{side == 0, std::vector<uint8_t>(buf, buf + n)});
            }
            if (alive) {
                open.push_back(p);
            } else {
                close(p.client);
                close(p.server);
            }
        }
        pairs = std::move(open);
        if (fds[0].revents & POLLIN) {
            Pair p;
            p.client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (p.client < 0) continue;
            p.server = ConnectTo(serverPort_);
            if (p.server < 0) {
                close(p.client);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // The index stays with the pair for life: connections_ only grows, while positions in
            // pairs shift as others close.
            p.index = connections_.size();
            connections_.emplace_back();
            pairs.push_back(p);
        }
    }
    for (const auto& p : pairs) {
        close(p.client);
        close(p.server);
    }
}

OpcUaDissection DissectOpcUa(const RecordingProxy& proxy, uint16_t serverPort, const std::filesystem::path& dir) {
    OpcUaDissection d;
    if (!HaveTshark()) return d;
    d.ran = true;
    const auto connections = proxy.Connections();
    for (size_t i = 0; i < connections.size(); ++i) {
        const auto file = dir / ("opcua-" + std::to_string(i) + ".pcap");
        WriteTcpCapture(file, connections[i], serverPort);
        // The capture carries the server's port, not the proxy's, and -d has tshark decode that
        // port as OPC UA.
        const std::string cmd = "HOME='" + dir.string() + "' tshark -n -r '" + file.string() + "' -d tcp.port==" +
                                std::to_string(serverPort) +
                                ",opcua -T fields -E separator='|' -e frame.number -e opcua.servicenodeid.numeric"
                                " -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
        for (const auto& fields : TsharkFields(cmd, 4)) {
            if (!fields[2].empty() || ExpertError(fields[3]))
                d.problems.push_back("connection " + std::to_string(i) + ": " + fields.back());
            // One frame can hold several messages, whose ids tshark joins with commas: "631,634"
            // gives 631 and 634.
            std::stringstream services(fields[1]);
            std::string s;
            while (std::getline(services, s, ','))
                if (!s.empty()) d.services.push_back(static_cast<uint32_t>(std::stoul(s)));
        }
    }
    return d;
}

}  // namespace lumox::test::uastack
