#include "core/RedundancyClient.h"

#include "core/RedundancyClientDetail.h"
#include "core/RedundancyPartner.h"
#include "runtime/CloseOnExec.h"
#include "runtime/Settings.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <sstream>

namespace Gateway::Protocol::PriSec {

namespace detail {

namespace {

bool SameConnection(const websocketpp::connection_hdl& a, const websocketpp::connection_hdl& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Runs a callback of the link's user; what it throws is logged, never passed on.
template <typename Call>
void Guarded(const log4cxx::LoggerPtr& logger, const char* what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger, what << " failed: " << e.what());
    } catch (...) {
        LOG4CXX_ERROR(logger, what << " failed");
    }
}

}  // namespace

std::string SendFailureText(const std::string& prefix, const std::string& message, const std::string& error) {
    if (message.size() <= 256) return prefix + "Error sending message: " + message + " e:" + error;
    return prefix + "Error sending message (cropped 256 bytes): " + message.substr(0, 256);
}

// ConnectionData

ConnectionData::ConnectionData(websocketpp::connection_hdl hdl, std::string uri, LlFn callback)
    : logger_(log4cxx::Logger::getLogger("PRISEC.WS.PRI.ConnectionData")), hdl_(std::move(hdl)),
      uri_(std::move(uri)), callback_(std::move(callback)) {}

ConnectionData::~ConnectionData() {
    {
        std::lock_guard<std::mutex> lock(pingMutex_);
        running_ = false;
    }
    pingWake_.notify_all();
    if (pingThread_.joinable()) pingThread_.join();
}

void ConnectionData::OnOpen(client* endpoint, websocketpp::connection_hdl hdl) {
    std::string server;
    websocketpp::lib::error_code ec;
    client::connection_ptr connection = endpoint->get_con_from_hdl(hdl, ec);
    if (!ec) server = connection->get_response_header("Server");
    heard_.Heard();
    {
        std::lock_guard<std::mutex> lock(pingMutex_);
        if (!pingThread_.joinable()) pingThread_ = std::thread([this, endpoint, hdl] { SendPing(endpoint, hdl); });
    }
    // "Open" once the opening is complete, its ping thread included.
    std::lock_guard<std::mutex> lock(stateMutex_);
    status_ = "Open";
    server_ = server;
    errorReason_.clear();
}

void ConnectionData::SendPing(client* endpoint, websocketpp::connection_hdl hdl) {
    // The thread holds no reference to its record: the record's owner ends and joins it. It
    // pings while the connection is open; a connection that ended (its partner restarted, or
    // stood down) is redialled by its owner.
    std::unique_lock<std::mutex> lock(pingMutex_);
    const auto stillOpen = [this] { return running_ && GetStatus() == "Open"; };
    RunPingLoop(
        lock, pingWake_, running_, heard_,
        [&] {
            if (!stillOpen()) return;
            websocketpp::lib::error_code ec;
            {
                client::connection_ptr connection = endpoint->get_con_from_hdl(hdl, ec);
                if (!ec) connection->ping("", ec);
            }
            if (ec) LOG4CXX_DEBUG(logger_, "Ping failed because: " << ec.message());
        },
        [&] {
            if (!stillOpen()) return;
            CloseSilentLink(*endpoint, hdl, logger_, "< ", "Pong timeout! Server did not respond in time.");
        });
}

void ConnectionData::OnMessage(websocketpp::connection_hdl, client::message_ptr message) {
    std::string payload = message->get_payload();
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callback_) callback_(payload);
}

std::string ConnectionData::GetStatus() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return status_;
}

void ConnectionData::SetStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    status_ = status;
}

std::string ConnectionData::GetUri() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return uri_;
}

websocketpp::connection_hdl ConnectionData::GetHdl() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return hdl_;
}

std::string ConnectionData::GetServer() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return server_;
}

void ConnectionData::SetServer(const std::string& server) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    server_ = server;
}

std::string ConnectionData::GetErrorReason() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return errorReason_;
}

void ConnectionData::SetErrorReason(const std::string& reason) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    errorReason_ = reason;
}

std::ostream& operator<<(std::ostream& out, const ConnectionData& data) {
    std::scoped_lock lock(data.stateMutex_, data.recordMutex_);
    out << "< URI: " << data.uri_ << "\n"
        << "< Status: " << data.status_ << "\n"
        << "< Remote Server: " << (data.server_.empty() ? std::string("None Specified") : data.server_) << "\n"
        << "< Error/close reason: " << (data.errorReason_.empty() ? std::string("N/A") : data.errorReason_) << "\n"
        << "< Messages Processed: (" << data.messages_.size() << ") \n";
    for (const std::string& message : data.messages_) out << message << "\n";
    return out;
}

// ClientWebsocketEndpoint

ClientWebsocketEndpoint::ClientWebsocketEndpoint(std::function<void()> onOpen, unsigned reconnectDelayMs,
                                                 std::string authKey)
    : logger_(log4cxx::Logger::getLogger("PRISEC.WS.PRI.ClientWebsocketEndpoint")),
      reconnectDelayMs_(reconnectDelayMs), longestRedialMs_(LongestRedialMs()), authKey_(std::move(authKey)),
      onOpen_(std::move(onOpen)) {
    endpoint_.init_asio();
    endpoint_.start_perpetual();
    endpoint_.set_open_handshake_timeout(kLinkTimeoutMs);
    endpoint_.set_close_handshake_timeout(kLinkTimeoutMs);
    endpoint_.set_max_message_size(kMaxLinkMessage);
    endpoint_.set_max_http_body_size(kMaxLinkMessage);
    reconnectTimer_ = std::make_unique<boost::asio::steady_timer>(endpoint_.get_io_service());
    runThread_.Start(endpoint_, logger_, "< ");
}

ClientWebsocketEndpoint::~ClientWebsocketEndpoint() {
    stopping_ = true;
    endpoint_.stop_perpetual();
    boost::asio::post(endpoint_.get_io_service(), [this] { reconnectTimer_->cancel(); });
    if (auto data = GetConnectionData(); data && data->GetStatus() == "Open") {
        CloseNoRestart(websocketpp::close::status::going_away, "");
    }
    // The closing handshake ends the event loop's work; an attempt still under way is cut short
    // after a while.
    runThread_.Finish(endpoint_, std::chrono::seconds(3));
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connection_.reset();
}

void ClientWebsocketEndpoint::Connect(const std::string& uri) {
    Connect(uri, [this](const std::string& message) { OnMessage(message); });
}

void ClientWebsocketEndpoint::Connect(const std::string& uri, ConnectionData::LlFn callback) {
    websocketpp::lib::error_code ec;
    client::connection_ptr connection = endpoint_.get_connection(uri, ec);
    if (ec) {
        LOG4CXX_ERROR(logger_, "< Connect initialization error: " << ec.message());
        return;
    }
    if (!authKey_.empty()) {
        try {
            connection->append_header(kPartnerHeader, MakePartnerProof(authKey_));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger_, "< Connect initialization error: " << e.what());
            return;
        }
    }
    auto data = std::make_shared<ConnectionData>(connection->get_handle(), uri, std::move(callback));
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        connection_ = data;
    }
    // The handlers hold the record weakly, so that no websocketpp object keeps it alive.
    std::weak_ptr<ConnectionData> weak = data;
    connection->set_open_handler([this, weak, uri](websocketpp::connection_hdl hdl) {
        if (auto record = weak.lock()) record->OnOpen(&endpoint_, hdl);
        // The link is back: what could not be sent while it was down is told in one line.
        sendFailures_.End(logger_, log4cxx::Level::getWarn(), "< Error sending message while the link was down");
        attemptFailures_.End(logger_, log4cxx::Level::getInfo(), "< connection attempts to " + uri + " failed");
        if (stopping_) {
            // Opened while the client is going: closed at once, and for good.
            CloseNoRestart(websocketpp::close::status::going_away, "");
            return;
        }
        if (onOpen_) Guarded(logger_, "< open callback", onOpen_);
    });
    // Whatever the partner sends (a message, a ping, a pong) shows it is there: a partner silent
    // for kSilentPartnerMs ends the link (the ping thread watches), and the redialling follows.
    connection->set_pong_handler([weak](websocketpp::connection_hdl, std::string) {
        if (auto record = weak.lock()) record->Heard();
    });
    connection->set_ping_handler([weak](websocketpp::connection_hdl, std::string) {
        if (auto record = weak.lock()) record->Heard();
        return true;  // answered with a pong
    });
    // The connected socket is close-on-exec.
    connection->set_tcp_pre_init_handler([this](websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        const client::connection_ptr opened = endpoint_.get_con_from_hdl(hdl, ec);
        if (!ec) libcpp::SetCloseOnExec(opened->get_raw_socket().native_handle());
    });
    connection->set_fail_handler([this](websocketpp::connection_hdl hdl) { OnCloseOrFail(hdl); });
    connection->set_close_handler([this](websocketpp::connection_hdl hdl) { OnCloseOrFail(hdl); });
    connection->set_message_handler([this, weak](websocketpp::connection_hdl hdl, client::message_ptr message) {
        if (auto record = weak.lock()) {
            record->Heard();
            Guarded(logger_, "< message", [&] { record->OnMessage(hdl, message); });
        }
    });
    data.reset();
    endpoint_.connect(connection);
}

void ClientWebsocketEndpoint::OnCloseOrFail(websocketpp::connection_hdl hdl) {
    std::shared_ptr<ConnectionData> data = GetConnectionData();
    // A connection that is no longer the current one (replaced after its close) changes nothing.
    if (!data || !SameConnection(data->GetHdl(), hdl)) return;
    const std::string status = data->GetStatus();
    const bool noRestart = status == "NoRestart";
    const bool opened = status == "Open" || noRestart;
    data->SetStatus("Disconnected");
    websocketpp::lib::error_code ec;
    client::connection_ptr connection = endpoint_.get_con_from_hdl(hdl, ec);
    if (!ec) {
        data->SetServer(connection->get_response_header("Server"));
        data->SetErrorReason(connection->get_ec().message());
    }
    const std::string line =
        "< connection to " + data->GetUri() + " ended: " + (ec ? ec.message() : connection->get_ec().message());
    if (opened) {
        LOG4CXX_INFO(logger_, line);
    } else {
        // An attempt that never opened (no partner there, or one that refuses): each at DEBUG, the
        // first and a count a minute at INFO, until the link opens.
        LOG4CXX_DEBUG(logger_, line);
        attemptFailures_.Log(logger_, log4cxx::Level::getInfo(), line);
    }
    if (noRestart || stopping_) return;
    redialMs_ = RedialBackOffMs(redialMs_, reconnectDelayMs_, opened, longestRedialMs_);
    ScheduleReconnect(data->GetUri(), redialMs_);
}

unsigned RedialBackOffMs(unsigned previousMs, unsigned firstMs, bool opened, unsigned longestMs) {
    if (opened || previousMs == 0) return firstMs;
    const unsigned longest = std::max(firstMs, longestMs);
    return previousMs >= longest / 2 ? longest : previousMs * 2;
}

unsigned LongestRedialMs() {
    try {
        const System::Settings& settings = System::Settings::Instance();
        if (settings.Has("prisec.redial.longest-ms")) return settings.GetUInt("prisec.redial.longest-ms");
    } catch (const std::exception&) {
        // Another type than a number: the default.
    }
    return kLongestRedialMs;
}

void ClientWebsocketEndpoint::ScheduleReconnect(const std::string& uri, unsigned delayMs) {
    if (delayMs == 0) {
        Connect(uri);
        return;
    }
    reconnectTimer_->expires_after(std::chrono::milliseconds(delayMs));
    reconnectTimer_->async_wait([this, uri](const boost::system::error_code& ec) {
        if (!ec && !stopping_) Connect(uri);
    });
}

void ClientWebsocketEndpoint::Send(std::string message) {
    std::shared_ptr<ConnectionData> data = GetConnectionData();
    if (!data) return;
    websocketpp::lib::error_code ec;
    if (data->GetStatus() != "Open") {
        // A connection in its opening handshake is not touched from this thread: websocketpp
        // changes its state there without a lock. Until it is open a message is lost, as on a
        // closed link.
        ec = websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    } else {
        endpoint_.send(data->GetHdl(), message, websocketpp::frame::opcode::text, ec);
    }
    // While the link is down every event's mirror message fails: the first is logged, the
    // others counted (a restarted partner is brought up to date once the link is back).
    if (ec) sendFailures_.Log(logger_, log4cxx::Level::getWarn(), [&] { return SendFailureText("< ", message, ec.message()); });
}

void ClientWebsocketEndpoint::Close(websocketpp::close::status::value code, std::string reason) {
    std::shared_ptr<ConnectionData> data = GetConnectionData();
    if (!data) return;
    websocketpp::lib::error_code ec;
    client::connection_ptr connection = endpoint_.get_con_from_hdl(data->GetHdl(), ec);
    if (!ec) connection->close(code, reason, ec);
    // A connection whose closing handshake is under way already (the partner closed it first, as
    // when both units stop together) is no longer open: nothing to close, nothing broken.
    if (ec == websocketpp::error::make_error_code(websocketpp::error::invalid_state)) {
        LOG4CXX_DEBUG(logger_, "< close: the connection is closing already");
    } else if (ec) {
        LOG4CXX_ERROR(logger_, "< Error initiating close: " << ec.message());
    }
}

void ClientWebsocketEndpoint::CloseNoRestart(websocketpp::close::status::value code, std::string reason) {
    if (std::shared_ptr<ConnectionData> data = GetConnectionData()) data->SetStatus("NoRestart");
    Close(code, std::move(reason));
}

std::shared_ptr<ConnectionData> ClientWebsocketEndpoint::GetConnectionData() const {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    return connection_;
}

boost::signals2::connection ClientWebsocketEndpoint::ConnectOnMessage(std::function<void(const std::string&)> slot) {
    // Each slot is guarded on its own, so one that throws keeps neither the others nor the run
    // thread from their work.
    return messageSignal_.connect([this, slot = std::move(slot)](const std::string& message) {
        Guarded(logger_, "< message slot", [&] { slot(message); });
    });
}

void ClientWebsocketEndpoint::OnMessage(std::string message) { messageSignal_(message); }

}  // namespace detail

RtuWsClientLogic::RtuWsClientLogic(std::function<void()> onOpen, const char* uri, unsigned reconnectDelayMs,
                                   const std::filesystem::path& keyPath,
                                   const std::function<void(RtuWsClientLogic&)>& beforeConnect)
    : endpoint_(std::make_unique<detail::ClientWebsocketEndpoint>(
          std::move(onOpen), reconnectDelayMs, keyPath.empty() ? std::string() : LoadSharedKey(keyPath))) {
    LogBasicInfo(uri, keyPath);
    if (beforeConnect) beforeConnect(*this);
    endpoint_->Connect(uri);
}

RtuWsClientLogic::~RtuWsClientLogic() = default;

void RtuWsClientLogic::LogBasicInfo(const std::string& uri, const std::filesystem::path& keyPath) {
    LOG4CXX_INFO(log4cxx::Logger::getLogger("PRISEC.WS.PRI"),
                 "partner uri: " << uri << ", shared key file: " << (keyPath.empty() ? std::string("(none)") : keyPath.string()));
}

void RtuWsClientLogic::Send(const std::string& message) { endpoint_->Send(message); }

boost::signals2::connection RtuWsClientLogic::ConnectOnMessage(std::function<void(const std::string&)> slot) {
    return endpoint_->ConnectOnMessage(std::move(slot));
}

bool RtuWsClientLogic::IsOpen() const {
    auto data = endpoint_->GetConnectionData();
    return data && data->GetStatus() == "Open";
}

std::string RtuWsClientLogic::ConnectionReport() const {
    auto data = endpoint_->GetConnectionData();
    if (!data) return {};
    std::ostringstream out;
    out << *data;
    return out.str();
}

}  // namespace Gateway::Protocol::PriSec
