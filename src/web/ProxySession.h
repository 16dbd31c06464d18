#pragma once
// One connection of the web proxy (used by WebProxy.cpp only): the client side (a TCP socket,
// or a TLS stream over one), the backend socket, the header buffer and the two relay buffers.
// Every pending operation holds a shared reference, so the session ends with its last one.
#include "runtime/CloseOnExec.h"
#include "web/HttpFraming.h"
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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <type_traits>

namespace Gateway::ProxyDetail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// A connection that may make room for a new one: it has not finished its request header (or its
// TLS handshake) yet.
class Waiting {
public:
    virtual ~Waiting() = default;
    // Still waiting for its header; when it began.
    virtual bool StillWaiting() const = 0;
    virtual std::chrono::steady_clock::time_point Since() const = 0;
    // Closes it and gives its place back at once.
    virtual void Evict() = 0;
};

// What every session of one proxy shares; it outlives the proxy while sessions remain. Used on
// the proxy thread only, but for the admission.
struct Shared {
    Shared(const ProxyLimits& l, uint16_t http, uint16_t ws)
        : limits(l),
          admission(l.maxConnections, l.maxConnectionsPerAddress, l.MaxWebSockets()),
          httpPort(http),
          wsPort(ws) {}

    // Forgets the oldest entries of connections that no longer wait. A connection waits at most
    // the handshake and header time-outs, so the list holds only the connections of that time.
    void ForgetWaited() {
        while (!waiting.empty()) {
            const std::shared_ptr<Waiting> oldest = waiting.front().lock();
            if (oldest && oldest->StillWaiting()) return;
            waiting.pop_front();
        }
    }

    // Closes the connection that has waited longest for its header, so that a new one finds
    // room; false when none waits.
    bool EvictOldestWaiting() {
        std::shared_ptr<Waiting> oldest;
        for (auto it = waiting.begin(); it != waiting.end();) {
            std::shared_ptr<Waiting> candidate = it->lock();
            if (!candidate || !candidate->StillWaiting()) {
                it = waiting.erase(it);
                continue;
            }
            if (!oldest || candidate->Since() < oldest->Since()) oldest = candidate;
            ++it;
        }
        if (!oldest) return false;
        oldest->Evict();
        return true;
    }

    ProxyLimits limits;
    ProxyAdmission admission;
    uint16_t httpPort;
    // 0: no websocket backend (yet); set from another thread once its listener is up.
    std::atomic<uint16_t> wsPort;
    std::list<std::weak_ptr<Waiting>> waiting;
};

inline tcp::socket& Lowest(tcp::socket& s) { return s; }
inline tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

// True for the end of a client's sending side: a TCP end of stream, or a TLS close or a TCP end
// under TLS.
inline bool IsEndOfStream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class BasicSession : public std::enable_shared_from_this<BasicSession<Stream>>, public Waiting {
public:
    static constexpr std::size_t kRelayBytes = 16384;
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
    using Clock = std::chrono::steady_clock;

    template <class... ClientArgs>
    BasicSession(std::shared_ptr<Shared> shared, std::string address, uint16_t port, ClientArgs&&... client)
        : client_(std::forward<ClientArgs>(client)...),
          backend_(Lowest(client_).get_executor()),
          timer_(Lowest(client_).get_executor()),
          shared_(std::move(shared)),
          address_(std::move(address)),
          peerPort_(port),
          accepted_(Clock::now()) {}

    ~BasicSession() override { GiveBack(); }

    bool StillWaiting() const override { return waiting_ && !closed_; }
    Clock::time_point Since() const override { return accepted_; }
    void Evict() override { close(); }

    void start() {
        shared_->waiting.push_back(this->weak_from_this());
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
        if (closed_) return;
        // A full buffer without the delimiter: the header is too long; it gets its answer.
        if (ec == asio::error::not_found) return Refuse(Web::OversizeStatus(header_buf_));
        // A client that ended or reset: no backend is asked.
        if (ec) return close();
        waiting_ = false;
        // A header whose message could end in two places for two readers never passes.
        if (const unsigned refused = Web::HeaderRefusal(header_buf_)) return Refuse(refused);
        websocket_ = WebProxyRouting::IsWebsocketUpgrade(header_buf_);
        if (websocket_) {
            // No websocket backend (its port could not be opened), or the websockets hold all
            // their places.
            if (shared_->wsPort.load() == 0 || !shared_->admission.AdmitWebSocket()) {
                websocket_ = false;
                return Refuse(503);
            }
            countedWebSocket_ = true;
        }
        const uint16_t port = websocket_ ? shared_->wsPort.load() : shared_->httpPort;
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
        // Bytes of a body that came with the header are framed soundly, or none of them goes.
        if (!websocket_) {
            if (const unsigned refused = requests_.Feed(header_buf_)) return Refuse(refused);
        }
        auto self = this->shared_from_this();
        asio::async_write(backend_, asio::buffer(header_buf_), [self](const boost::system::error_code& error, std::size_t) {
            if (error || self->closed_) return self->close();
            // The header, and the body bytes that came with it, open the first request.
            const std::size_t sent = self->header_buf_.size();
            self->header_buf_.clear();
            self->header_buf_.shrink_to_fit();
            if (!self->websocket_) self->StartHttpWatch(sent);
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
            // A request that two readers could end in different places never reaches the
            // backend: the client gets its answer once the backend's answers so far are out.
            if (!self->websocket_) {
                if (const unsigned refused = self->requests_.Feed(std::string_view(self->client_buf_.data(), n)))
                    return self->RefuseAfterBackend(refused);
            }
            self->RequestBytes(n);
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
            if (self->closed_) return;
            // Everything read before was written to the client already: the answer is whole.
            if (self->refusal_status_ != 0) return self->Refuse(self->refusal_status_);
            if (ec) return self->close();
            self->Touch();
            self->requestOpen_ = false;  // the answer began: the request is over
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
        // Its place is free at once, though pending operations keep the session a while.
        GiveBack();
    }

    void GiveBack() {
        if (givenBack_) return;
        givenBack_ = true;
        if (registeredPort_ != 0) shared_->admission.Unregister(registeredPort_);
        if (countedWebSocket_) shared_->admission.ReleaseWebSocket();
        shared_->admission.Release(address_);
    }

    // A later request on the connection is refused: the backend hears nothing more and is
    // shut, which ends its read (after any write of its answer to the client); then the refusal
    // goes out as for a first header.
    void RefuseAfterBackend(unsigned status) {
        refusal_status_ = status;
        boost::system::error_code ignored;
        backend_.shutdown(tcp::socket::shutdown_both, ignored);
        backend_.cancel(ignored);
    }

    // A request the proxy answers itself (a header it refuses, a websocket that cannot be
    // served): the answer goes out, then whatever the client still sends is read and dropped
    // until it ends or the header time-out passes, so that closing with unread bytes does not
    // reset the connection before the client has read the answer.
    void Refuse(unsigned status) {
        waiting_ = false;
        refusal_ = Web::RefusalAnswer(status);
        header_buf_.clear();
        header_buf_.shrink_to_fit();
        Arm(shared_->limits.headerTimeout);
        auto self = this->shared_from_this();
        asio::async_write(client_, asio::buffer(refusal_), [self](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            boost::system::error_code ignored;
            Lowest(self->client_).shutdown(tcp::socket::shutdown_send, ignored);
            self->DropClientBytes();
        });
    }
    void DropClientBytes() {
        auto self = this->shared_from_this();
        Lowest(client_).async_read_some(asio::buffer(client_buf_), [self](const boost::system::error_code& ec, std::size_t) {
            if (ec || self->closed_) return self->close();
            self->DropClientBytes();
        });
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

    // The watch of a connection to the HTTP backend, woken at its next deadline: the idle
    // time-out after the last byte it knows of, and while a request is open (from its first
    // byte until the answer begins) the request's own: the request time-out plus a second for
    // every minimum rate's worth of bytes the request brought. A request that trickles in, a
    // byte now and then, ends there; an upload at a usable rate never does.
    void StartHttpWatch(std::size_t requestBytes) {
        idle_ = true;
        Touch();
        requestOpen_ = true;
        requestStart_ = accepted_;
        requestBytes_ = requestBytes;
        WatchHttp();
    }
    void RequestBytes(std::size_t n) {
        if (!idle_) return;
        if (!requestOpen_) {
            requestOpen_ = true;
            requestStart_ = Clock::now();
            requestBytes_ = n;
            WatchHttp();  // the new request's deadline may come before the idle one
            return;
        }
        requestBytes_ += n;
    }
    Clock::time_point RequestDeadline() const {
        const ProxyLimits& limits = shared_->limits;
        Clock::duration allowance = limits.requestTimeout;
        if (limits.requestMinRate != 0)
            allowance += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(requestBytes_) / limits.requestMinRate));
        return requestStart_ + allowance;
    }
    void WatchHttp() {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = lastActivity_ + shared_->limits.idleTimeout;
        if (requestOpen_ && shared_->limits.requestTimeout.count() > 0) next = std::min(next, RequestDeadline());
        const unsigned generation = ++generation_;
        timer_.expires_after(next > now ? next - now : Clock::duration::zero());
        auto self = this->shared_from_this();
        timer_.async_wait([self, generation](const boost::system::error_code& ec) {
            if (ec || generation != self->generation_ || self->closed_) return;
            const Clock::time_point at = Clock::now();
            if (at - self->lastActivity_ >= self->shared_->limits.idleTimeout) return self->close();
            if (self->requestOpen_ && self->shared_->limits.requestTimeout.count() > 0 && at >= self->RequestDeadline())
                return self->close();
            self->WatchHttp();
        });
    }
    void Touch() {
        if (idle_) lastActivity_ = Clock::now();
    }

    Stream client_;
    tcp::socket backend_;
    asio::steady_timer timer_;
    std::string header_buf_;
    std::string refusal_;
    // The requests of a connection to the HTTP backend, followed to the end of each.
    Web::RequestStream requests_;
    unsigned refusal_status_ = 0;  // a later request was refused with it
    std::array<char, kRelayBytes> client_buf_{};
    std::array<char, kRelayBytes> backend_buf_{};
    std::shared_ptr<Shared> shared_;
    std::string address_;
    uint16_t peerPort_;
    uint16_t registeredPort_ = 0;
    unsigned generation_ = 0;
    const Clock::time_point accepted_;
    Clock::time_point lastActivity_;
    // The request in flight on a connection to the HTTP backend.
    bool requestOpen_ = false;
    Clock::time_point requestStart_;
    std::size_t requestBytes_ = 0;
    bool idle_ = false;  // watched as a connection to the HTTP backend
    bool waiting_ = true;  // its header has not come yet
    bool websocket_ = false;
    bool countedWebSocket_ = false;
    bool closed_ = false;
    bool givenBack_ = false;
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
