#pragma once
// The cable between mmsprovd and an IED, in the test: it listens on port 102 of a free address
// of 127/8 (the IED address the client is given) and carries every connection to the IED's port
// 102 and back. The test cuts it (nothing passes either way and nothing is closed, as when a
// cable is pulled: the connections and new connection attempts wait), mends it, or ends its
// connections as an IED does that closes (FIN) or resets (RST) them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumox::test {

class CableRelay {
public:
    // Carries connections to the IED at iedAddress (port 102).
    explicit CableRelay(const std::string& iedAddress) : ied_(iedAddress) {
        std::random_device seed;
        std::mt19937 pick(seed());
        for (int attempt = 0; attempt < 200 && listener_ < 0; ++attempt) {
            const std::string candidate = "127." + std::to_string(1 + pick() % 254) + "." +
                                          std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
            if (candidate == iedAddress) continue;
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in a = Address(candidate);
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0) {
                listener_ = s;
                address_ = candidate;
            } else {
                ::close(s);
            }
        }
        if (listener_ < 0) throw std::runtime_error("no address for the cable relay");
        thread_ = std::thread([this] { Run(); });
    }
    ~CableRelay() {
        stop_ = true;
        thread_.join();
        for (const Pair& p : pairs_) {
            ::close(p.outside);
            ::close(p.inside);
        }
        ::close(listener_);
    }
    CableRelay(const CableRelay&) = delete;
    CableRelay& operator=(const CableRelay&) = delete;

    // The address the client is to reach the IED at.
    const std::string& AddressText() const { return address_; }
    void Cut() { cut_ = true; }
    void Mend() { cut_ = false; }
    // Ends every connection to the provider daemon as an IED that closes it, or resets it.
    void CloseConnections() { ending_ = kClose; }
    void ResetConnections() { ending_ = kReset; }
    int Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(pairs_.size());
    }

private:
    struct Pair {
        int outside;  // the daemon's connection
        int inside;   // ours to the IED
    };
    enum Ending { kNone, kClose, kReset };

    static sockaddr_in Address(const std::string& text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(102);
        if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) throw std::runtime_error("address " + text);
        return a;
    }

    void Run() {
        while (!stop_) {
            if (ending_ != kNone) End();
            std::vector<pollfd> fds;
            if (!cut_) {
                fds.push_back({listener_, POLLIN, 0});
                std::lock_guard<std::mutex> lock(mutex_);
                for (const Pair& p : pairs_) {
                    fds.push_back({p.outside, POLLIN, 0});
                    fds.push_back({p.inside, POLLIN, 0});
                }
            }
            ::poll(fds.data(), fds.size(), 10);
            if (cut_) continue;
            for (const pollfd& f : fds) {
                if ((f.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                if (f.fd == listener_) Accept();
                else Forward(f.fd);
            }
        }
    }

    void Accept() {
        const int outside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (outside < 0) return;
        const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address(ied_);
        if (::connect(inside, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(inside);
            ::close(outside);
            return;
        }
        const int on = 1;
        ::setsockopt(outside, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(inside, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> lock(mutex_);
        pairs_.push_back({outside, inside});
    }

    // Moves what arrived on fd to the other end of its pair; an end that closed closes both.
    void Forward(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
            if (it->outside != fd && it->inside != fd) continue;
            const int to = fd == it->outside ? it->inside : it->outside;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            bool ok = n > 0;
            for (ssize_t sent = 0; ok && sent < n;) {
                const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) ok = false;
                else sent += w;
            }
            if (!ok) {
                ::close(it->outside);
                ::close(it->inside);
                pairs_.erase(it);
            }
            return;
        }
    }

    void End() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Pair& p : pairs_) {
            if (ending_ == kReset) {
                const linger hard{1, 0};
                ::setsockopt(p.outside, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(p.outside);
            ::close(p.inside);
        }
        pairs_.clear();
        ending_ = kNone;
    }

    std::string ied_;
    std::string address_;
    int listener_ = -1;
    std::mutex mutex_;
    std::vector<Pair> pairs_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<int> ending_{kNone};
    std::thread thread_;
};

}  // namespace lumox::test
