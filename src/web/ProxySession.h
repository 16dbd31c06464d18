#pragma once
// One connection of the web proxy (used by WebProxy.cpp only): the client side (a TCP socket,
// or a TLS stream over one), the backend socket, the header buffer and the two relay buffers.
// Every pending operation holds a shared reference, so the session ends with its last one.
#include "runtime/CloseOnExec.h"
#include "web/ProxyAdmission.h"
#include "web/ProxyRouting.h"
#include "web/WebProxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <string>
#include <type_traits>

namespace Gateway::ProxyDetail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// What every session of one proxy shares; it outlives the proxy while sessions remain.
struct Shared {
    Shared(const ProxyLimits& l, uint16_t http, uint16_t ws)
        : limits(l), admission(l.maxConnections, l.maxConnectionsPerAddress), httpPort(http), wsPort(ws) {}
    ProxyLimits limits;
    ProxyAdmission admission;
    uint16_t httpPort;
    uint16_t wsPort;
};

inline tcp::socket& Lowest(tcp::socket& s) { return s; }
inline tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

// True for the end of a client's sending side: a TCP end of stream, or a TLS close or a TCP end
// under TLS.
inline bool IsEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class BasicSession : public std::enable_shared_from_this<BasicSession<Stream>> {
public:
    static constexpr std::size_t kRelayBytes = 16384;
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

    template <class... ClientArgs>
    BasicSession(std::shared_ptr<Shared> shared, std::string address, uint16_t port, ClientArgs&&... client)
        : client_(std::forward<ClientArgs>(client)...),
          backend_(Lowest(client_).get_executor()),
          timer_(Lowest(client_).get_executor()),
          shared_(std::move(shared)),
          address_(std::move(address)),
          peerPort_(port) {}

    ~BasicSession() {
        if (registeredPort_ != 0) shared_->admission.Unregister(registeredPort_);
        shared_->admission.Release(address_);
    }

    void start() {
        // The proxy writes what it read at once: no waiting to fill segments either way.
        boost::system::error_code ignored;
        Lowest(client_).set_option(tcp::no_delay(true), ignored);
        if constexpr (kTls) {
            Arm(shared_->limits.handshakeTimeout);
            auto self = this->shared_from_this();
            client_.async_handshake(asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
                if (ec || self->closed_) return self->close();
                self->do_read_header();
            });
        } else {
            do_read_header();
        }
    }

private:
    void do_read_header() {
        Arm(shared_->limits.headerTimeout);
        auto self = this->shared_from_this();
        asio::async_read_until(client_, asio::dynamic_buffer(header_buf_, WebProxyRouting::kMaxHeaderBytes),
                               "\r\n\r\n",
                               [self](const boost::system::error_code& ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(const boost::system::error_code& ec) {
        // A full buffer without the delimiter, a client that ended or reset: no backend is asked.
        if (ec || closed_) return close();
        websocket_ = WebProxyRouting::IsWebsocketUpgrade(header_buf_);
        const uint16_t port = websocket_ ? shared_->wsPort : shared_->httpPort;
        Disarm();
        auto self = this->shared_from_this();
        boost::system::error_code opened;
        backend_.open(tcp::v4(), opened);
        if (opened) return close();
        libcpp::SetCloseOnExec(backend_.native_handle());
        backend_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                               [self](const boost::system::error_code& error) {
                                   if (error || self->closed_) return self->close();
                                   self->do_forward_header();
                               });
    }

    void do_forward_header() {
        boost::system::error_code ec;
        backend_.set_option(tcp::no_delay(true), ec);
        const uint16_t local = backend_.local_endpoint(ec).port();
        if (!ec) {
            shared_->admission.Register(local, ProxyClient{address_, peerPort_});
            registeredPort_ = local;
        }
        auto self = this->shared_from_this();
        asio::async_write(backend_, asio::buffer(header_buf_), [self](const boost::system::error_code& error, std::size_t) {
            if (error || self->closed_) return self->close();
            self->header_buf_.clear();
            self->header_buf_.shrink_to_fit();
            if (!self->websocket_) self->StartIdleWatch();
            self->do_read_client();
            self->do_read_backend();
        });
    }

    void do_read_client() {
        auto self = this->shared_from_this();
        client_.async_read_some(asio::buffer(client_buf_), [self](const boost::system::error_code& ec, std::size_t n) {
            if (self->closed_) return;
            if (IsEndOfStream(ec)) return self->on_client_ended();
            if (ec) return self->close();
            self->Touch();
            asio::async_write(self->backend_, asio::buffer(self->client_buf_.data(), n),
                              [self](const boost::system::error_code& error, std::size_t) {
                                  if (error || self->closed_) return self->close();
                                  self->do_read_client();
                              });
        });
    }

    void do_read_backend() {
        auto self = this->shared_from_this();
        backend_.async_read_some(asio::buffer(backend_buf_), [self](const boost::system::error_code& ec, std::size_t n) {
            // Everything read before was written to the client already: the answer is whole.
            if (ec || self->closed_) return self->close();
            self->Touch();
            asio::async_write(self->client_, asio::buffer(self->backend_buf_.data(), n),
                              [self](const boost::system::error_code& error, std::size_t) {
                                  if (error || self->closed_) return self->close();
                                  self->do_read_backend();
                              });
        });
    }

    // The client sent all it will: the backend learns so, and its answer keeps flowing back.
    void on_client_ended() {
        boost::system::error_code ignored;
        backend_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        Disarm();
        boost::system::error_code ignored;
        tcp::socket& client = Lowest(client_);
        client.shutdown(tcp::socket::shutdown_both, ignored);
        backend_.shutdown(tcp::socket::shutdown_both, ignored);
        client.close(ignored);
        backend_.close(ignored);
    }

    // One deadline at a time; a deadline that passes closes the connection.
    void Arm(std::chrono::milliseconds after) {
        const unsigned generation = ++generation_;
        timer_.expires_after(after);
        auto self = this->shared_from_this();
        timer_.async_wait([self, generation](const boost::system::error_code& ec) {
            if (ec || generation != self->generation_) return;
            self->close();
        });
    }
    void Disarm() {
        ++generation_;
        timer_.cancel();
    }

    // The idle watch of a connection to the HTTP backend: woken at the idle time-out after the
    // last byte it knows of; it closes the connection, or sleeps again for the rest.
    void StartIdleWatch() {
        idle_ = true;
        Touch();
        WatchIdle(shared_->limits.idleTimeout);
    }
    void WatchIdle(std::chrono::steady_clock::duration after) {
        const unsigned generation = ++generation_;
        timer_.expires_after(after);
        auto self = this->shared_from_this();
        timer_.async_wait([self, generation](const boost::system::error_code& ec) {
            if (ec || generation != self->generation_ || self->closed_) return;
            const auto quiet = std::chrono::steady_clock::now() - self->lastActivity_;
            if (quiet >= self->shared_->limits.idleTimeout) return self->close();
            self->WatchIdle(self->shared_->limits.idleTimeout - quiet);
        });
    }
    void Touch() {
        if (idle_) lastActivity_ = std::chrono::steady_clock::now();
    }

    Stream client_;
    tcp::socket backend_;
    asio::steady_timer timer_;
    std::string header_buf_;
    std::array<char, kRelayBytes> client_buf_{};
    std::array<char, kRelayBytes> backend_buf_{};
    std::shared_ptr<Shared> shared_;
    std::string address_;
    uint16_t peerPort_;
    uint16_t registeredPort_ = 0;
    unsigned generation_ = 0;
    std::chrono::steady_clock::time_point lastActivity_;
    bool idle_ = false;
    bool websocket_ = false;
    bool closed_ = false;
};

}  // namespace Gateway::ProxyDetail

namespace Gateway {

class WebProxy::Session : public ProxyDetail::BasicSession<ProxyDetail::tcp::socket> {
public:
    using BasicSession::BasicSession;
};

class WebProxy::SslSession : public ProxyDetail::BasicSession<ProxyDetail::TlsStream> {
public:
    using BasicSession::BasicSession;
};

}  // namespace Gateway
