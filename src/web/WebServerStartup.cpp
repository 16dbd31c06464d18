// Bringing up the web services: the HTTP backend and the websocket listener on 127.0.0.1, the
// public proxy in front of them on the address of the interface the port names, the websocket
// thread and the metrics subscription.
#include "web/WebServer.h"

#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "protocol/ChannelIface.h"
#include "runtime/CloseOnExec.h"
#include "web/ProxyTls.h"
#include "web/SetupText.h"
#include "web/WebServerServices.h"
#include "web/WebSocketServer.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <string>
#include <typeinfo>

namespace Web = Gateway::Web;

namespace {

using BindRetry = WebServer::Services::BindRetry;

// A listener that failed: the failure logged (once, then counted) with when it is tried again.
void BindFailed(BindRetry& retry, const LoggerPtr& logger, const std::string& text) {
    // The first failure waits 1000 ms and each further one doubles the wait: 1000, 2000, 4000 and
    // so on up to 32000, where doubling gives 64000 and std::min holds it at 32000. BindSucceeded
    // clears pending, so a failure after a success starts again at 1000.
    retry.delayMs = retry.pending ? std::min(2 * retry.delayMs, BindRetry::kLongestMs) : BindRetry::kFirstMs;
    retry.pending = true;
    retry.next.StartMs(retry.delayMs);
    retry.failures.Log(logger, log4cxx::Level::getError(),
                       [&] { return text + "; retry in " + std::to_string(retry.delayMs / 1000) + " s"; });
}

// A listener that is up: failures counted since the last line are told. True when it had failed.
bool BindSucceeded(BindRetry& retry, const LoggerPtr& logger, const std::string& what) {
    // A first attempt that succeeds has no failures to report and returns false, which is why
    // StartWebSocketListener logs its "bound" line only after an earlier failure.
    if (!retry.pending) return false;
    retry.pending = false;
    retry.failures.End(logger, log4cxx::Level::getInfo(), what);
    return true;
}

}  // namespace

// Starts the backends before the proxy, because StartProxy reads httpPort_ and wsListening to know
// where to route. Without a setup text no listener is started, but the metrics subscription and
// the formula sidecar still are. A failed websocket or proxy bind does not stop the start: it is
// left pending for RetryListeners.
void WebServer::CoreConfigured() {
    if (services_->daemon.load() != nullptr || services_->proxy || services_->wsListening) {
        LOG4CXX_WARN(GetLogger(), "Web services started already");
        return;
    }
    if (Web::GetSetupText()) {
        ChannelIface::PortSharedPtr port = GetChannel()->GetActivePort();
        const auto* server =
            port ? dynamic_cast<const Gateway::Port::Network::TcpIpServerSetup*>(port->GetSetup()) : nullptr;
        // Thrown when there is no active port or its setup is not that of a TCP/IP server. Nothing
        // has been started by then, as the public port and the listen address come from this
        // setup.
        if (server == nullptr) throw std::bad_cast();
        const unsigned publicPort = server->GetPortNumber();
        listenAddress_ = server->ListenAddress();

        StartHttpBackend();
        if (IsDaemonRunning())
            LOG4CXX_INFO(GetLogger(), "Daemon started on port: " << publicPort);
        else
            LOG4CXX_ERROR(GetLogger(), "Failed to start daemon");

        unsigned wsPort = Web::ReadWebSocketPort(GetProtocolXmlNode());
        if (wsPort == 0) {
            // For example, public port 8080 gives websocket port 8090.
            wsPort = publicPort + 10;
            LOG4CXX_INFO(GetLogger(), "Websocket port not set: the web port + 10, " << wsPort);
        }
        wsPort_ = wsPort;
        publicPort_ = publicPort;
        LOG4CXX_INFO(GetLogger(), "Proxy routing: publicPort=" << publicPort << " httpBackend=" << httpPort_
                                                               << " wsBackend=" << wsPort << " useSSL="
                                                               << (switches_.tls ? 1 : 0)
                                                               << " genKeys=" << (switches_.generateKeys ? 1 : 0));

        // start_accept only queues the accept; connections are handled once the thread runs the
        // server, so the thread is started only when the listener is bound.
        const bool listening = StartWebSocketListener();
        StartProxy();
        if (listening) StartWebSocketThread();
        // Until this is set RetryListeners returns at once, so a retry cannot run before the ports
        // and the listen address are known.
        startedListeners_ = true;
    }
    SubscribeMetrics();
    StartFormulaSidecar();
}

void WebServer::StartHttpBackend() {
    Web::FillDigestRandom(services_->digestRandom);
    MHD_Daemon* daemon = Web::StartHttpDaemon(*this, services_->digestRandom);
    if (daemon == nullptr) return;
    // httpPort_ is written before the atomic store, so a thread that loads a non-null daemon also
    // sees its port.
    httpPort_ = Web::HttpDaemonPort(daemon);
    services_->daemon.store(daemon);
    LOG4CXX_INFO(GetLogger(), "HTTP backend bound to 127.0.0.1:" << httpPort_);
}

bool WebServer::StartWebSocketListener() {
    try {
        services_->ws->set_reuse_addr(true);
        // The acceptor and every accepted connection are close-on-exec.
        services_->ws->set_tcp_pre_bind_handler([](const auto& acceptor) {
            libcpp::SetCloseOnExec(acceptor->native_handle());
            return websocketpp::lib::error_code();
        });
        services_->ws->set_tcp_pre_init_handler([ws = services_->ws.get()](websocketpp::connection_hdl hdl) {
            websocketpp::lib::error_code ec;
            const Web::WsServer::connection_ptr connection = ws->get_con_from_hdl(hdl, ec);
            if (!ec) libcpp::SetCloseOnExec(connection->get_raw_socket().native_handle());
        });
        services_->ws->listen(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(wsPort_)));
        services_->ws->start_accept();
        // Set only after listen and start_accept have both returned without throwing, so the flag
        // does not stand for a half-started listener.
        services_->wsListening = true;
        const std::string listener = "Websocket listener on 127.0.0.1:" + std::to_string(wsPort_);
        if (BindSucceeded(services_->wsRetry, GetLogger(), listener + " failed"))
            LOG4CXX_INFO(GetLogger(), listener << " bound");
    } catch (const std::exception& e) {
        // The HTTP side and the proxy still serve; only websockets are missing until a retry binds.
        BindFailed(services_->wsRetry, GetLogger(),
                   "Websocket listener on 127.0.0.1:" + std::to_string(wsPort_) + " failed: " + e.what() +
                       "; websocket upgrades are answered with 503");
        // Closes an acceptor that listen had opened before start_accept failed, so that the next
        // attempt can listen afresh. When listen itself failed there is nothing to stop, and the
        // error saying so is of no interest.
        websocketpp::lib::error_code ignored;
        services_->ws->stop_listening(ignored);
    }
    return services_->wsListening;
}

void WebServer::RetryListeners() {
    if (!startedListeners_) return;
    // The websocket listener goes first, so that a proxy started in the same call already gets its
    // port. StartWebSocketListener is reached only when a failure is pending and its delay has run
    // out.
    if (services_->wsRetry.pending && services_->wsRetry.next.IsExpired() && StartWebSocketListener()) {
        // This proxy was built with backend 0 while the listener was down and must be told the
        // port before it can pass upgrades on.
        if (services_->proxy) services_->proxy->SetWebSocketBackend(static_cast<uint16_t>(wsPort_));
        StartWebSocketThread();
    }
    if (services_->proxyRetry.pending && services_->proxyRetry.next.IsExpired()) StartProxy();
}

void WebServer::StartProxy() {
    const unsigned publicPort = publicPort_;
    // Without its listener the websocket backend is none: the proxy answers upgrades itself.
    const uint16_t wsBackend = services_->wsListening ? static_cast<uint16_t>(wsPort_) : 0;
    // Reading the limits and making the TLS context lie inside the try too, so an exception there
    // is retried like a taken port, and the context is made anew on each attempt.
    try {
        const Gateway::ProxyLimits limits = Gateway::ProxyLimits::FromSettings();
        if (switches_.tls) {
            const std::string stem = Gateway::TlsFileStem(switches_.generateKeys, publicPort);
            auto context = Gateway::MakeProxyTlsContext(Gateway::TlsCertificateFile(paths_.certDir, stem),
                                                        Gateway::TlsKeyFile(paths_.keyDir, stem));
            // make_unique builds the new proxy before the assignment drops the old one, so an old
            // proxy has to go first or it would still hold the port.
            services_->proxy.reset();
            services_->proxy = std::make_unique<Gateway::WebProxy>(publicPort, httpPort_, wsBackend,
                                                                   std::move(context), limits, listenAddress_);
            LOG4CXX_INFO(GetLogger(), "TLS-terminating proxy listening on " << publicPort << " (https->127.0.0.1:"
                                                                            << httpPort_ << ", wss->127.0.0.1:"
                                                                            << wsPort_ << ") of " << listenAddress_);
        } else {
            services_->proxy.reset();
            services_->proxy =
                std::make_unique<Gateway::WebProxy>(publicPort, httpPort_, wsBackend, limits, listenAddress_);
            LOG4CXX_INFO(GetLogger(), "Single-port proxy listening on " << publicPort << " (http->127.0.0.1:"
                                                                        << httpPort_ << ", ws->127.0.0.1:" << wsPort_
                                                                        << ") of " << listenAddress_);
        }
        BindSucceeded(services_->proxyRetry, GetLogger(), "Failed to start single-port proxy");
    } catch (const std::exception& e) {
        services_->proxy.reset();
        BindFailed(services_->proxyRetry, GetLogger(), std::string("Failed to start single-port proxy: ") + e.what());
    }
    // Stored after either outcome: request threads get a fully built proxy, or null after a
    // failure.
    services_->proxyView.store(services_->proxy.get());
}

void WebServer::StartWebSocketThread() {
    try {
        if (services_->wsThread.joinable()) services_->wsThread.detach();
        services_->wsThread = std::thread([this] {
            // An exception leaving the thread function would end the whole process, so it is
            // caught and logged here; the outer try covers only the creation of the thread.
            try {
                services_->ws->run();
            } catch (const std::exception& e) {
                LOG4CXX_ERROR(GetLogger(), "Websocket thread ended: " << e.what());
            }
        });
    } catch (const std::exception& e) {
        LOG4CXX_WARN(GetLogger(), "thread server run threw " << e.what());
    }
}

void WebServer::SubscribeMetrics() {
    // Assigning to the scoped connection disconnects an earlier subscription, so a second call
    // does not deliver each batch twice.
    services_->metrics = MetricsRegistry::Instance().ConnectBatch(
        [this](MetricsRegistry::Snapshot& counters) { BroadcastMetricsBatch(counters); });
    LOG4CXX_INFO(GetLogger(), "WebServer subscribed to batch metrics updates (efficient)");
}
