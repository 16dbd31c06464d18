#pragma once
// Loopback peers of the web proxy tests: backends that record what each connection brought and
// answer in a chosen way, and blocking clients with deadlines.
#include "port/TcpTestSupport.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

using porttest::FreePortNumber;
using porttest::WaitUntil;

inline bool SendAll(int fd, const std::string& bytes) { return lumox::test::SendAll(fd, bytes.data(), bytes.size()); }

struct Received {
    std::string bytes;
    bool closed = false;  // the peer ended or reset the connection
};

// Reads until `enough` holds for the bytes, the peer closes, or the time is up.
template <class Enough>
Received ReadUntil(int fd, int ms, Enough enough) {
    Received r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char chunk[65536];
    while (!enough(r.bytes)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return r;
}
inline Received ReadBytes(int fd, std::size_t count, int ms = 5000) {
    return ReadUntil(fd, ms, [count](const std::string& b) { return b.size() >= count; });
}
inline Received ReadToEnd(int fd, int ms = 5000) {
    return ReadUntil(fd, ms, [](const std::string&) { return false; });
}
// True when the peer closed within the time (bytes still coming are read and dropped).
inline bool ClosedWithin(int fd, int ms) { return ReadToEnd(fd, ms).closed; }

// A client socket; closed with the object.
class Client {
public:
    explicit Client(uint16_t port, const std::string& source = "127.0.0.1")
        : fd_(porttest::ConnectFrom(source, port)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::string& bytes) const { return SendAll(fd_, bytes); }
    void EndSending() const { ::shutdown(fd_, SHUT_WR); }
    uint16_t LocalPort() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

private:
    int fd_;
};

// A backend on 127.0.0.1 (port chosen by the system). Each connection is recorded; what it
// answers depends on the mode.
class Backend {
public:
    enum class Mode {
        Echo,            // every byte back as it comes
        AnswerAtEnd,     // after the client's end of stream: "answer:<bytes received>", then close
        AnswerAndClose,  // after a header: `answer` (set by the test), then close
        Silent,          // nothing
    };
    struct Connection {
        std::string received;
        uint16_t peerPort = 0;
        bool ended = false;
    };

    explicit Backend(Mode mode = Mode::Echo) : mode_(mode) {
        listener_ = lumox::test::ListenOnLoopback(port_);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~Backend() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }

    uint16_t Port() const { return port_; }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

    std::vector<Connection> Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<Connection>(connections_.begin(), connections_.end());
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size();
    }
    // Waits until connection i has received at least n bytes.
    bool WaitForBytes(std::size_t i, std::size_t n, int ms = 5000) {
        return WaitUntil([&] {
            auto c = Connections();
            return c.size() > i && c[i].received.size() >= n;
        }, ms);
    }

private:
    void AcceptLoop() {
        while (!stopping_) {
            sockaddr_in peer{};
            socklen_t n = sizeof peer;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.push_back(Connection{{}, ntohs(peer.sin_port), false});
            Connection* record = &connections_.back();
            fds_.push_back(fd);
            workers_.emplace_back([this, fd, record] { Serve(fd, record); });
        }
    }

    void Serve(int fd, Connection* record) {
        char chunk[65536];
        bool answered = false;
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            std::string bytes(chunk, static_cast<std::size_t>(n));
            std::size_t total = 0;
            bool headerDone = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                record->received += bytes;
                total = record->received.size();
                headerDone = record->received.find("\r\n\r\n") != std::string::npos;
            }
            if (mode_ == Mode::Echo) SendAll(fd, bytes);
            if (mode_ == Mode::AnswerAndClose && headerDone && !answered) {
                answered = true;
                SendAll(fd, answer);
                ::shutdown(fd, SHUT_RDWR);
                break;
            }
            (void)total;
        }
        std::size_t total = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            record->ended = true;
            total = record->received.size();
        }
        if (mode_ == Mode::AnswerAtEnd) SendAll(fd, "answer:" + std::to_string(total));
        ::shutdown(fd, SHUT_RDWR);
    }

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<Connection> connections_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};

}  // namespace webtest
