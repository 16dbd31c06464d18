/*
 * Runs the secondary's listening socket and at most one accepted partner connection on an event
 * loop thread, with a second thread for pings. A handshake passes Validate, then OnOpen makes the
 * connection the current peer and retires an earlier one; OnMessage hands its texts to the signal,
 * and OnClose stops the pings before it reports the end. The peer maps are shared between the
 * loop, the ping thread and the callers of Send under connectionsMutex, while partnerHeard tells
 * the ping loop when the partner has gone silent. Shutdown closes everything on the loop thread
 * and joins both threads.
 */
#include "core/RedundancyServer.h"

#include "core/RedundancyClientDetail.h"
#include "core/RedundancyWsEndpoints.h"
#include "runtime/CloseOnExec.h"

#include <boost/asio/post.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// The one copy of the link's connection code (core/RedundancyWsEndpoints.h).
template class websocketpp::connection<websocketpp::config::log4cxx_server_config>;

namespace Gateway::Protocol::PriSec::detail {

namespace {

using server = websocketpp::server<websocketpp::config::log4cxx_server_config>;
using Handles = std::map<websocketpp::connection_hdl, std::string, std::owner_less<websocketpp::connection_hdl>>;

constexpr std::size_t kRefusalsLoggedPerMinute = 10;

// Wall clock time, because it is compared with a time the partner took from its own clock; a
// steady clock has no epoch that two units share.
int64_t UtcSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The handlers and both threads hold a plain pointer to this object, so it must stay in place
// until the destructor has joined them. The callbacks and message slots run on the event loop
// thread: while one of them blocks, no message or pong is handled, and a partner being pinged can
// come to look silent.
struct ServerWebsocketEndpoint::Impl {
    Impl(std::function<void()> onOpen, std::function<void()> onClose, unsigned short port, const PartnerPolicy& partner,
         const std::string& address);
    ~Impl();

    // Keeps an exception of a caller's function from unwinding into the websocket library's
    // handler code; it is logged under the given name and the connection goes on.
    template <typename Call>
    void Guarded(const char* what, Call&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger, "> " << what << " failed: " << e.what());
        } catch (...) {
            LOG4CXX_ERROR(logger, "> " << what << " failed");
        }
    }

    bool Validate(websocketpp::connection_hdl hdl);
    void OnOpen(websocketpp::connection_hdl hdl);
    void OnClose(websocketpp::connection_hdl hdl);
    void OnFail(websocketpp::connection_hdl hdl);
    void OnMessage(websocketpp::connection_hdl hdl, server::message_ptr message);
    void SendPing();
    void StartPing();
    void StopPing();
    std::string PeerAddress(websocketpp::connection_hdl hdl);
    std::vector<websocketpp::connection_hdl> Peers();

    log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("PRISEC.WS.SEC");
    PartnerCheck partner;
    std::function<void()> onOpen;
    std::function<void()> onClose;
    server endpoint;
    // Set by the first open and not cleared when the partner leaves; the size of peers tells
    // whether one is there now.
    std::atomic<bool> connected{false};
    // Set first in the destructor, so that connections opening or closing during shutdown no
    // longer call back into an owner that may be half destroyed.
    std::atomic<bool> stopping{false};
    boost::signals2::signal<void(std::string)> messageSignal;

    // Guards peers and replaced. It is held for the map work only, not across endpoint calls,
    // callbacks or slots, since those may come back to Send or PeerCount, which lock it again.
    mutable std::mutex connectionsMutex;
    Handles peers;     // the open partner connection (one at most), with its address
    Handles replaced;  // older partner connections being closed, whose end changes nothing

    mutable std::mutex pingMutex;  // guards the ping thread's start and join
    std::mutex pingWaitMutex;
    std::condition_variable pingWake;
    std::atomic<bool> pingOn{false};
    // When the partner's connection opened or last brought a message, a ping or a pong.
    PartnerSilence partnerHeard;
    std::thread pingThread;

    // Refused opening handshakes: the first few of each minute are logged, the others counted
    // and their number logged with the next refusal after the minute (event loop only).
    std::chrono::steady_clock::time_point refusedSince;
    std::size_t refusedLogged = 0;
    std::size_t refusedUnlogged = 0;
    // Sends that fail (the link ending under them): the first logged, the others counted.
    Gw::RepeatedLog sendFailures;

    uint16_t port = 0;
    EventLoopThread serverThread;
};

// The partner check is built in the initialiser list, so an unusable policy throws before a socket
// is opened. Everything up to the thread's start runs without concurrency and needs no locks.
ServerWebsocketEndpoint::Impl::Impl(std::function<void()> open, std::function<void()> close, unsigned short wanted,
                                    const PartnerPolicy& policy, const std::string& address)
    : partner(policy), onOpen(std::move(open)), onClose(std::move(close)) {
    policy.LogBasicInfo(logger);
    endpoint.get_alog().SetLogger(logger);
    endpoint.get_elog().SetLogger(logger);
    endpoint.init_asio();
    // Lets a restarted unit listen again at once while connections of its previous run still
    // linger in the system.
    endpoint.set_reuse_addr(true);
    endpoint.set_listen_backlog(128);
    endpoint.set_open_handshake_timeout(kLinkTimeoutMs);
    endpoint.set_close_handshake_timeout(kLinkTimeoutMs);
    endpoint.set_max_message_size(kMaxLinkMessage);
    endpoint.set_max_http_body_size(kMaxLinkMessage);
    endpoint.set_validate_handler([this](websocketpp::connection_hdl hdl) { return Validate(hdl); });
    endpoint.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
    endpoint.set_close_handler([this](websocketpp::connection_hdl hdl) { OnClose(hdl); });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl hdl) { OnFail(hdl); });
    endpoint.set_message_handler(
        [this](websocketpp::connection_hdl hdl, server::message_ptr message) { OnMessage(hdl, message); });
    endpoint.set_pong_handler([this](websocketpp::connection_hdl, std::string) { partnerHeard.Heard(); });
    endpoint.set_ping_handler([this](websocketpp::connection_hdl, std::string) {
        partnerHeard.Heard();
        return true;  // answered with a pong
    });
    // The acceptor and every accepted connection are close-on-exec.
    endpoint.set_tcp_pre_bind_handler([](const auto& acceptor) {
        // A child process that inherited the descriptor would keep the port or the connection open
        // after this process has closed it.
        libcpp::SetCloseOnExec(acceptor->native_handle());
        return websocketpp::lib::error_code();
    });
    endpoint.set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        const server::connection_ptr connection = endpoint.get_con_from_hdl(hdl, ec);
        if (!ec) libcpp::SetCloseOnExec(connection->get_raw_socket().native_handle());
    });

    websocketpp::lib::error_code ec;
    if (!address.empty()) {
        boost::system::error_code parsed;
        const boost::asio::ip::address at = boost::asio::ip::make_address(address, parsed);
        if (parsed) throw std::invalid_argument("wsip " + address + ": not an IP address");
        endpoint.listen(boost::asio::ip::tcp::endpoint(at, wanted), ec);
    } else {
        endpoint.listen(boost::asio::ip::tcp::v6(), wanted, ec);
        if (ec) {
            LOG4CXX_INFO(logger, "> no IPv6 listener on port " << wanted << " (" << ec.message() << "), IPv4 only");
            // The IPv6 failure is dealt with; only the result of the IPv4 attempt may decide what
            // follows.
            ec.clear();
            endpoint.listen(boost::asio::ip::tcp::v4(), wanted, ec);
        }
    }
    if (!ec) endpoint.start_accept(ec);
    if (ec) throw std::runtime_error("cannot listen on port " + std::to_string(wanted) + ": " + ec.message());
    boost::system::error_code local;
    // Read back from the socket, because a wanted port of 0 leaves the choice to the system.
    port = endpoint.get_local_endpoint(local).port();
    if (address.empty()) {
        LOG4CXX_INFO(logger, "> listening on port " << port);
    } else {
        LOG4CXX_INFO(logger, "> listening on port " << port << " at " << address);
    }
    // Comes last: handlers can run from here on, and a throw further up leaves no running thread
    // behind.
    serverThread.Start(endpoint, logger, "> ");
}

ServerWebsocketEndpoint::Impl::~Impl() {
    stopping = true;
    StopPing();
    // Listener and connections are closed on the server thread, which owns them.
    boost::asio::post(endpoint.get_io_service(), [this] {
        websocketpp::lib::error_code ec;
        endpoint.stop_listening(ec);
        for (const auto& hdl : Peers()) {
            endpoint.close(hdl, websocketpp::close::status::going_away, "Server shutting down", ec);
            // A connection that is closing already (its partner went first) cannot be closed
            // again: nothing is wrong with it at the end of the run.
            if (ec) LOG4CXX_DEBUG(logger, "> server dtor close hdl e: " << ec.message());
        }
    });
    // The loop ends by itself once the listener and the connections are closed. A partner that
    // does not answer the close is waited for 3 s, less than the 5000 ms closing time-out, and
    // then the loop is stopped.
    serverThread.Finish(endpoint, std::chrono::seconds(3));
    // A callback that was already running when stopping was set may have started the pings again
    // after the first stop. With the loop joined, nothing can start them any more.
    StopPing();
}

std::string ServerWebsocketEndpoint::Impl::PeerAddress(websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    server::connection_ptr connection = endpoint.get_con_from_hdl(hdl, ec);
    if (ec) return {};
    boost::system::error_code socketError;
    auto remote = connection->get_raw_socket().remote_endpoint(socketError);
    if (socketError) return {};
    try {
        // An IPv4 partner can reach the IPv6 wildcard listener under an IPv4-mapped address; the
        // canonical form makes it comparable with the configured one.
        return CanonicalAddress(remote.address().to_string());
    } catch (const std::exception&) {
        return remote.address().to_string();
    }
}

// Returns a copy so that callers can ping, send or close without holding connectionsMutex. The
// handles are weak: one whose connection has ended meanwhile yields an error code in the call that
// uses it.
std::vector<websocketpp::connection_hdl> ServerWebsocketEndpoint::Impl::Peers() {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    std::vector<websocketpp::connection_hdl> handles;
    for (const auto& entry : peers) handles.push_back(entry.first);
    return handles;
}

bool ServerWebsocketEndpoint::Impl::Validate(websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    server::connection_ptr connection = endpoint.get_con_from_hdl(hdl, ec);
    if (ec) return false;
    const std::string address = PeerAddress(hdl);
    // Starts as a refusal, so a check that throws turns the peer away too.
    PartnerCheck::Verdict verdict = PartnerCheck::Verdict::WrongAddress;
    try {
        verdict = partner.Check(address, connection->get_request_header(kPartnerHeader), UtcSeconds());
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, "> partner check failed: " << e.what());
    }
    if (verdict == PartnerCheck::Verdict::Accepted) return true;
    connection->set_status(websocketpp::http::status_code::forbidden);
    const auto now = std::chrono::steady_clock::now();
    // With 25 refusals inside a minute, 10 are logged and 15 counted; the first refusal after that
    // minute logs the 15, starts a new minute and is then logged itself. The test for 0 covers the
    // very first refusal, when refusedSince holds no time yet.
    if (refusedLogged == 0 || now - refusedSince >= std::chrono::minutes(1)) {
        if (refusedUnlogged != 0) {
            LOG4CXX_WARN(logger, "> refused " << refusedUnlogged << " more opening handshakes in a minute");
        }
        refusedSince = now;
        refusedLogged = 0;
        refusedUnlogged = 0;
    }
    if (refusedLogged == kRefusalsLoggedPerMinute) {
        ++refusedUnlogged;
        return false;
    }
    ++refusedLogged;
    LOG4CXX_WARN(logger, "> refused " << (address.empty() ? std::string("an unknown address") : address) << ": "
                                      << PartnerCheck::Text(verdict));
    return false;
}

void ServerWebsocketEndpoint::Impl::OnOpen(websocketpp::connection_hdl hdl) {
    // Restarts the silence period first; otherwise a ping thread started by the open callback
    // would judge the new partner by how long ago the last one was heard.
    partnerHeard.Heard();
    const std::string address = PeerAddress(hdl);
    std::vector<websocketpp::connection_hdl> old;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        for (const auto& entry : peers) {
            old.push_back(entry.first);
            replaced.insert(entry);
        }
        // Once out of peers, an old connection can end without effect: OnClose finds nothing to
        // erase there and returns, so the new partner's pings go on and no close is reported.
        peers.clear();
        peers.emplace(hdl, address);
    }
    connected = true;
    LOG4CXX_INFO(logger, "> partner " << address << " connected");
    for (const auto& previous : old) {
        // A partner that comes back (after a power or cable loss) replaces the stale connection.
        LOG4CXX_WARN(logger, "> partner connected again: its earlier connection is closed");
        websocketpp::lib::error_code ec;
        endpoint.close(previous, websocketpp::close::status::normal, "Replaced by a new connection", ec);
        if (ec) {
            server::connection_ptr connection = endpoint.get_con_from_hdl(previous, ec);
            // A connection that cannot begin a closing handshake, for instance because it is
            // closing already, is dropped without one.
            if (!ec) connection->terminate(ec);
        }
    }
    if (stopping) return;
    if (onOpen) Guarded("open callback", onOpen);
}

void ServerWebsocketEndpoint::Impl::OnClose(websocketpp::connection_hdl hdl) {
    bool wasPeer = false;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        wasPeer = peers.erase(hdl) > 0;
        replaced.erase(hdl);
    }
    if (!wasPeer) return;
    // Joins the ping thread before the close is reported, so that a later StartPing finds pingOn
    // cleared and starts a new thread for the next partner.
    StopPing();
    // The partner's end (a restart, a stand-down, a cut link) is what the pair is made for.
    LOG4CXX_INFO(logger, "The partner's link closed");
    if (stopping) return;
    if (onClose) Guarded("close callback", onClose);
}

void ServerWebsocketEndpoint::Impl::OnFail(websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    server::connection_ptr connection = endpoint.get_con_from_hdl(hdl, ec);
    // Refused handshakes are logged (and counted) where they are refused.
    LOG4CXX_DEBUG(logger, "> opening handshake failed: " << (ec ? ec.message() : connection->get_ec().message()));
}

void ServerWebsocketEndpoint::Impl::OnMessage(websocketpp::connection_hdl hdl, server::message_ptr message) {
    {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // A replaced connection may still deliver texts until its close is through; they are
        // dropped and do not count as a sign of life.
        if (peers.count(hdl) == 0) return;
    }
    partnerHeard.Heard();
    std::string payload = message->get_payload();
    // Called without connectionsMutex, so a slot may answer with Send right away.
    messageSignal(payload);
}

void ServerWebsocketEndpoint::Impl::StartPing() {
    std::lock_guard<std::mutex> lock(pingMutex);
    if (pingOn) return;
    // A thread that ended itself over a silent partner is still joinable, and assigning to a
    // joinable std::thread terminates the program.
    if (pingThread.joinable()) pingThread.join();
    // Must precede the thread's start, as the loop ends at once when it finds the flag cleared.
    pingOn = true;
    pingThread = std::thread([this] { SendPing(); });
}

// Must not be called on the ping thread, which would then join itself.
void ServerWebsocketEndpoint::Impl::StopPing() {
    std::lock_guard<std::mutex> lock(pingMutex);
    {
        // Without this mutex the flag could change between the loop's test and its sleep; the
        // notify would be missed and the join would last until the next ping is due.
        std::lock_guard<std::mutex> wait(pingWaitMutex);
        pingOn = false;
    }
    pingWake.notify_all();
    // The pass never takes pingMutex, so this join cannot wait on a pass that waits for it.
    if (pingThread.joinable()) pingThread.join();
}

void ServerWebsocketEndpoint::Impl::SendPing() {
    std::unique_lock<std::mutex> lock(pingWaitMutex);
    // For a partner last heard from when the thread starts, pings go out after about 1000 and 2000
    // ms. At 3000 ms silence is tested before the next ping, so the link is closed instead.
    RunPingLoop(
        lock, pingWake, pingOn, partnerHeard,
        [this] {
            for (const auto& hdl : Peers()) {
                websocketpp::lib::error_code ec;
                endpoint.ping(hdl, "", ec);
                // A link that ends under the ping is handled where it ends.
                if (ec) LOG4CXX_DEBUG(logger, "> ping error sending message e:" << ec.message());
            }
            LOG4CXX_TRACE(logger, "> ping done");
        },
        [this] {
            for (const auto& hdl : Peers()) {
                CloseSilentLink(endpoint, hdl, logger, "> ", "Pong timeout! Client did not respond in time.");
            }
            // The next partner connection gets a ping thread of its own.
            pingOn = false;
        });
}

ServerWebsocketEndpoint::ServerWebsocketEndpoint(std::function<void()> onOpen, std::function<void()> onClose,
                                                 std::function<void(std::string)> onMessage, unsigned short port,
                                                 const PartnerPolicy& partner, const std::string& address)
    : impl_(std::make_unique<Impl>(std::move(onOpen), std::move(onClose), port, partner, address)) {
    if (onMessage) ConnectOnMessage(std::move(onMessage));
}

ServerWebsocketEndpoint::~ServerWebsocketEndpoint() = default;

// Each slot is guarded separately, so one that throws is logged and the later ones still get the
// message. The plain pointer holds because the signal that keeps the slot is itself a member of
// Impl.
boost::signals2::connection ServerWebsocketEndpoint::ConnectOnMessage(std::function<void(std::string)> slot) {
    Impl* impl = impl_.get();
    return impl_->messageSignal.connect(
        [impl, slot = std::move(slot)](std::string message) { impl->Guarded("message slot", [&] { slot(message); }); });
}

// A failed send is logged but neither repeated nor reported to the caller.
void ServerWebsocketEndpoint::Send(const std::string& message) {
    for (const auto& hdl : impl_->Peers()) {
        websocketpp::lib::error_code ec;
        impl_->endpoint.send(hdl, message, websocketpp::frame::opcode::text, ec);
        if (ec) {
            impl_->sendFailures.Log(impl_->logger, log4cxx::Level::getWarn(),
                                    [&] { return SendFailureText("> ", message, ec.message()); });
        }
    }
}

void ServerWebsocketEndpoint::StartPing() { impl_->StartPing(); }

bool ServerWebsocketEndpoint::IsConnected() const { return impl_->connected; }

uint16_t ServerWebsocketEndpoint::GetPort() const { return impl_->port; }

std::size_t ServerWebsocketEndpoint::PeerCount() const {
    std::lock_guard<std::mutex> lock(impl_->connectionsMutex);
    return impl_->peers.size();
}

// Reads the flag, not the thread: it is false once the partner was found silent, even though the
// ended thread is joined later.
bool ServerWebsocketEndpoint::IsPinging() const { return impl_->pingOn; }

}  // namespace Gateway::Protocol::PriSec::detail
