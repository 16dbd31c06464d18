#pragma once
// The websocket side of the redundancy link's client (websocketpp; included by its own unit and
// by tests only).
#include "core/RedundancyWsEndpoints.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace Gateway::Protocol::PriSec::detail {

using client = websocketpp::client<websocketpp::config::log4cxx_server_config>;

// One connection attempt: its status ("Connecting", "Open", "Disconnected", "NoRestart"), URI,
// the server's "Server" header, the close or failure reason, and the ping thread of an opened
// connection, which the record ends and joins when it goes.
class ConnectionData {
public:
    using LlFn = std::function<void(const std::string&)>;

    ConnectionData(websocketpp::connection_hdl hdl, std::string uri, LlFn callback);
    ~ConnectionData();
    ConnectionData(const ConnectionData&) = delete;
    ConnectionData& operator=(const ConnectionData&) = delete;

    // Opening handshake done: "Open", the server's name, and the ping thread started.
    void OnOpen(client* endpoint, websocketpp::connection_hdl hdl);
    void OnMessage(websocketpp::connection_hdl hdl, client::message_ptr message);

    std::string GetStatus() const;
    void SetStatus(const std::string& status);
    std::string GetUri() const;
    websocketpp::connection_hdl GetHdl() const;
    std::string GetServer() const;
    void SetServer(const std::string& server);
    std::string GetErrorReason() const;
    void SetErrorReason(const std::string& reason);

    // The partner sent something (a message, a ping, a pong).
    void Heard() { heard_.Heard(); }

    friend std::ostream& operator<<(std::ostream& out, const ConnectionData& data);

private:
    // The ping thread: an empty ping each second while the connection is open, and its close
    // once the partner is silent.
    void SendPing(client* endpoint, websocketpp::connection_hdl hdl);

    log4cxx::LoggerPtr logger_;
    mutable std::mutex stateMutex_;
    websocketpp::connection_hdl hdl_;
    std::string status_ = "Connecting";
    std::string uri_;
    std::string server_ = "N/A";
    std::string errorReason_;
    mutable std::mutex recordMutex_;
    std::list<std::string> messages_;
    std::mutex callbackMutex_;
    LlFn callback_;
    std::mutex pingMutex_;
    std::condition_variable pingWake_;
    std::thread pingThread_;
    std::atomic<bool> running_{true};
    PartnerSilence heard_;
};

class ClientWebsocketEndpoint {
public:
    // authKey: the shared key whose proof goes into each opening handshake (none when empty).
    ClientWebsocketEndpoint(std::function<void()> onOpen, unsigned reconnectDelayMs, std::string authKey = {});
    ~ClientWebsocketEndpoint();
    ClientWebsocketEndpoint(const ClientWebsocketEndpoint&) = delete;
    ClientWebsocketEndpoint& operator=(const ClientWebsocketEndpoint&) = delete;

    // One connection attempt; a bad or "wss://" URI is logged and leaves the client idle.
    void Connect(const std::string& uri, ConnectionData::LlFn callback);
    void Connect(const std::string& uri);
    void Send(std::string message);
    void Close(websocketpp::close::status::value code, std::string reason);
    // Closes for good: no redial follows.
    void CloseNoRestart(websocketpp::close::status::value code, std::string reason);
    std::shared_ptr<ConnectionData> GetConnectionData() const;
    boost::signals2::connection ConnectOnMessage(std::function<void(const std::string&)> slot);
    void OnMessage(std::string message);

private:
    void OnCloseOrFail(websocketpp::connection_hdl hdl);
    void ScheduleReconnect(const std::string& uri, unsigned delayMs);

    log4cxx::LoggerPtr logger_;
    mutable std::mutex connectionMutex_;
    std::shared_ptr<ConnectionData> connection_;
    unsigned reconnectDelayMs_;
    // The wait before the next attempt (RedialBackOffMs); on the event loop's thread.
    unsigned redialMs_ = 0;
    unsigned longestRedialMs_;
    std::string authKey_;
    client endpoint_;
    std::unique_ptr<boost::asio::steady_timer> reconnectTimer_;
    boost::signals2::signal<void(const std::string&)> messageSignal_;
    std::function<void()> onOpen_;
    std::atomic<bool> stopping_{false};
    // Sends while the link is down, and connection attempts that fail: the first logged, the
    // others counted until the link opens.
    Gw::RepeatedLog sendFailures_;
    Gw::RepeatedLog attemptFailures_;
    EventLoopThread runThread_;
};

// The longest wait between the attempts of a client whose partner does not answer, by default
// (the setting prisec.redial.longest-ms).
constexpr unsigned kLongestRedialMs = 4000;
// The wait before the next attempt, after the wait before the last one (0 before any): a link
// that opened and ended is dialled again after the first wait, so that a pair finds itself
// again at once after a blip; each attempt that did not open waits twice as long as the one
// before, up to the longest (or the first wait, when that is longer), so a partner that is down
// or refuses is not dialled twice a second for as long as it stays so.
unsigned RedialBackOffMs(unsigned previousMs, unsigned firstMs, bool opened, unsigned longestMs = kLongestRedialMs);
// The longest wait of the setting prisec.redial.longest-ms, kLongestRedialMs without it.
unsigned LongestRedialMs();

// The text of a failed send as the link logs it: the message itself up to 256 bytes, its first
// 256 bytes beyond that.
std::string SendFailureText(const std::string& prefix, const std::string& message, const std::string& error);

}  // namespace Gateway::Protocol::PriSec::detail
