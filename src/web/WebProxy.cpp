/*
 * Accepts public TCP connections on one loop thread and hands each admitted one to a plain or a
 * TLS session. The constructors bind the port, queue the first accept and only then start the
 * thread; each finished accept queues the next until the proxy stops. Admission and the backend
 * ports live in one shared object, which the sessions hold together with the proxy and through
 * which the public methods answer.
 */
#include "web/WebProxy.h"

#include "runtime/CloseOnExec.h"
#include "runtime/Settings.h"
#include "web/ProxySession.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

namespace Gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each limit starts at its default and is replaced only if its key is set. A key set to 0 counts
// as set and gives 0, not the default.
ProxyLimits ProxyLimits::FromSettings() {
    auto& settings = System::Settings::Instance();
    ProxyLimits limits;
    // Settings hold whole seconds and the limits milliseconds: a value of 15 becomes 15000 ms.
    const auto seconds = [&](const char* key, std::chrono::milliseconds fallback) {
        return settings.Has(key) ? std::chrono::milliseconds(std::chrono::seconds(settings.GetUInt(key))) : fallback;
    };
    const auto count = [&](const char* key, std::size_t fallback) {
        return settings.Has(key) ? static_cast<std::size_t>(settings.GetUInt(key)) : fallback;
    };
    limits.headerTimeout = seconds("webserver.proxy.header-timeout-sec", limits.headerTimeout);
    limits.handshakeTimeout = seconds("webserver.proxy.handshake-timeout-sec", limits.handshakeTimeout);
    limits.idleTimeout = seconds("webserver.proxy.idle-timeout-sec", limits.idleTimeout);
    limits.requestTimeout = seconds("webserver.proxy.request-timeout-sec", limits.requestTimeout);
    limits.requestMinRate = count("webserver.proxy.request-min-rate", limits.requestMinRate);
    limits.maxConnections = count("webserver.proxy.max-connections", limits.maxConnections);
    limits.maxConnectionsPerAddress =
        count("webserver.proxy.max-connections-per-address", limits.maxConnectionsPerAddress);
    limits.reservedConnections = count("webserver.proxy.reserved-connections", limits.reservedConnections);
    return limits;
}

struct WebProxy::Impl {
    Impl(unsigned short httpPort, unsigned short wsPort, const ProxyLimits& limits,
         std::optional<asio::ssl::context> context)
        : ssl_ctx_(std::move(context)),
          io_context_(1),
          acceptor_(io_context_),
          retry_(io_context_),
          shared_(std::make_shared<ProxyDetail::Shared>(limits, httpPort, wsPort)) {}

    // Opens, binds and listens in the caller's thread, so a bad address or a taken port reaches
    // the constructor's caller as std::system_error, with the failed step's name in its text. The
    // address must be IPv4.
    void listen(const std::string& address, unsigned short port) {
        boost::system::error_code ec;
        // Reads the ec that the calls share, so it must follow each call before the next one
        // overwrites the error.
        const auto step = [&](const char* name) {
            if (ec) throw std::system_error(ec.value(), std::generic_category(), name);
        };
        const asio::ip::address_v4 ip = asio::ip::make_address_v4(address, ec);
        step("address");
        const tcp::endpoint endpoint(ip, port);
        acceptor_.open(endpoint.protocol(), ec);
        step("open");
        libcpp::SetCloseOnExec(acceptor_.native_handle());
        // Must come before bind: it lets a restarted program take the port while old connections
        // still linger in TIME_WAIT.
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        step("set_option");
        acceptor_.bind(endpoint, ec);
        step("bind");
        acceptor_.listen(128, ec);
        step("listen");
        // Asks the socket rather than copying the argument: for port 0 the system picks a free
        // port, and this is where it becomes known.
        boundPort_ = acceptor_.local_endpoint(ec).port();
    }

    void do_accept() {
        acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
            if (!ec) {
                // An aborted connection is one client's affair, so accepting goes on at once
                // below. Other errors wait 100 ms first, and that branch returns, so that two
                // accepts are never queued side by side.
                Serve(std::move(socket));
            } else if (ec != asio::error::operation_aborted && ec != asio::error::connection_aborted && !stopping_) {
                // Out of descriptors or memory: accepting again at once would only spin.
                retry_.expires_after(std::chrono::milliseconds(100));
                retry_.async_wait([this](const boost::system::error_code& error) {
                    if (!error && !stopping_) do_accept();
                });
                return;
            }
            if (!stopping_) do_accept();
        });
    }

    void Serve(tcp::socket socket) {
        libcpp::SetCloseOnExec(socket.native_handle());
        boost::system::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        // The peer may be gone already. Nothing is admitted yet, so there is no place to give
        // back, and the socket closes as it leaves scope.
        if (ec) return;
        const std::string address = peer.address().to_string();
        shared_->ForgetWaited();
        using Verdict = ProxyAdmission::Verdict;
        Verdict verdict = shared_->admission.Try(address);
        // All places taken: the connection that has waited longest for its header makes room.
        if (verdict == Verdict::Full && shared_->EvictOldestWaiting()) verdict = shared_->admission.Try(address);
        // Only a Full verdict earns the second try above; other refusals come straight here, and
        // the peer is closed without an answer.
        if (verdict != Verdict::Admitted) {
            socket.close(ec);
            return;
        }
        if (!ssl_ctx_) {
            // Nothing here keeps the session: once start returns, it lives only through the
            // pointers that its own pending work holds.
            std::make_shared<Session>(shared_, address, peer.port(), std::move(socket))->start();
            return;
        }
        std::shared_ptr<SslSession> session;
        try {
            session = std::make_shared<SslSession>(shared_, address, peer.port(), std::move(socket), *ssl_ctx_);
        } catch (const std::exception&) {
            // The TLS library could not make the stream: the connection is closed (the socket
            // went down with the half-made session) and accepting goes on.
            shared_->admission.Release(address);
            return;
        }
        session->start();
    }

    // Must be called from a thread other than the loop's, which it joins. Only the first call does
    // the work; a second one returns at once, even while the first still waits for the join.
    void stop() {
        bool expected = false;
        if (!stopping_.compare_exchange_strong(expected, true)) return;
        // The acceptor and the timer belong to the loop thread while it runs, so closing them is
        // posted there instead of being done here.
        asio::post(io_context_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            retry_.cancel();
        });
        // Makes run return without waiting for open sessions; handlers that have not run yet are
        // destroyed with the io_context.
        io_context_.stop();
        if (thread_.joinable()) thread_.join();
        // The loop may have stopped before the task ran; no thread uses the acceptor any more.
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

    // Declared before the io_context and so destroyed after it: handlers dropped with the loop may
    // still hold TLS sessions made from this context.
    std::optional<asio::ssl::context> ssl_ctx_;
    // One thread runs this loop, so its handlers never overlap and need no strand.
    asio::io_context io_context_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::shared_ptr<ProxyDetail::Shared> shared_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    unsigned short boundPort_ = 0;
};

WebProxy::WebProxy(unsigned short publicPort, unsigned short httpPort, unsigned short wsPort,
                   const ProxyLimits& limits, const std::string& address)
    : impl_(std::make_unique<Impl>(httpPort, wsPort, limits, std::nullopt)) {
    impl_->listen(address, publicPort);
    impl_->do_accept();
    // Started after do_accept, because run returns at once when the loop has no work. If listen
    // throws, no thread exists yet that would have to be joined.
    impl_->thread_ = std::thread([this] { impl_->io_context_.run(); });
}

WebProxy::WebProxy(unsigned short publicPort, unsigned short httpPort, unsigned short wsPort,
                   asio::ssl::context context, const ProxyLimits& limits, const std::string& address)
    : impl_(std::make_unique<Impl>(httpPort, wsPort, limits, std::move(context))) {
    impl_->listen(address, publicPort);
    impl_->do_accept();
    impl_->thread_ = std::thread([this] { impl_->io_context_.run(); });
}

WebProxy::~WebProxy() { stop(); }

void WebProxy::stop() { impl_->stop(); }

unsigned short WebProxy::GetPublicPort() const { return impl_->boundPort_; }

std::optional<ProxyClient> WebProxy::ClientOf(uint16_t backendLocalPort) const {
    return impl_->shared_->admission.ClientOf(backendLocalPort);
}

void WebProxy::Block(const std::string& address) { impl_->shared_->admission.Block(address); }

// Changes the port in the shared object, so neither the listener nor the loop has to be restarted.
void WebProxy::SetWebSocketBackend(unsigned short wsPort) { impl_->shared_->wsPort.store(wsPort); }

std::size_t WebProxy::ConnectionCount() const { return impl_->shared_->admission.Connections(); }

}  // namespace Gateway
