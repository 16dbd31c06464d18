#pragma once
// A server on a loopback port that answers every connection with the fuzz input: it reads the
// request (the header block and a body of its Content-Length), writes the reply bytes set last
// and closes. Plain TCP, or TLS with a self-signed certificate made once per process. One
// connection at a time, on a thread of its own, for clients that fetch over HTTP(S).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "FuzzSupport.h"

namespace lumox::fuzz {

class LoopbackPeer {
public:
    explicit LoopbackPeer(bool tls) {
        if (tls) {
            // The process's TLS, the client's under test too, takes OpenSSL's own defaults rather
            // than the machine's configuration: a machine that prefers the larger NIST curves
            // makes the key exchange (in code the sanitizers slow down) three quarters of every
            // connection. Made before OpenSSL first reads its configuration.
            setenv("OPENSSL_CONF", "/dev/null", 0);
            tls_ = MakeTlsContext();
        }
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback peer: no listening socket");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackPeer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        if (tls_ != nullptr) SSL_CTX_free(tls_);
    }
    uint16_t Port() const { return port_; }
    void SetReply(std::string reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    static SSL_CTX* MakeTlsContext() {
        const std::string dir = ProcessPath("peer-tls");
        std::filesystem::create_directories(dir);
        const std::string key = dir + "/key.pem", certificate = dir + "/cert.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
            "-keyout '" + key + "' -out '" + certificate + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("loopback peer: no certificate");
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr || SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("loopback peer: no TLS context");
        }
        // The cheapest key exchange a client offers.
        SSL_CTX_set1_groups_list(context, "X25519:prime256v1");
        std::filesystem::remove_all(dir);
        return context;
    }

    // Reads until the header block and its body are in, the peer stops or a second passes.
    template <class Read>
    static void ReadRequest(Read read) {
        std::string request;
        char chunk[4096];
        std::size_t wanted = std::string::npos;
        while (request.size() < (1u << 20)) {
            const int n = read(chunk, sizeof chunk);
            if (n <= 0) return;
            request.append(chunk, static_cast<std::size_t>(n));
            const std::size_t head = request.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            if (wanted == std::string::npos) {
                wanted = head + 4;
                const std::size_t at = request.find("Content-Length: ");
                if (at != std::string::npos && at < head) wanted += std::strtoul(request.c_str() + at + 16, nullptr, 10);
            }
            if (request.size() >= wanted) return;
        }
    }

    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 1000) > 0;
    }

    void Serve() {
        while (!stop_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
            }
            if (tls_ == nullptr) {
                ReadRequest([fd](char* buffer, int size) {
                    return Readable(fd) ? static_cast<int>(recv(fd, buffer, static_cast<std::size_t>(size), 0)) : -1;
                });
                std::size_t done = 0;
                while (done < reply.size()) {
                    const ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                shutdown(fd, SHUT_WR);
                char drain[512];
                while (Readable(fd) && recv(fd, drain, sizeof drain, 0) > 0) {
                }
            } else {
                timeval limit{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(tls_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    ReadRequest([ssl](char* buffer, int size) { return SSL_read(ssl, buffer, size); });
                    if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                    SSL_shutdown(ssl);
                }
                SSL_free(ssl);
                ERR_clear_error();
            }
            close(fd);
        }
    }

    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string reply_;
    std::thread thread_;
};

}  // namespace lumox::fuzz
