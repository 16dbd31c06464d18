#pragma once
// A websocket client of the web tests on a thread of its own: opens ws://127.0.0.1:<port>/ with
// the given request headers, keeps every message it receives, and sends on request.
#include "LoopbackPeers.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class WsTestClient {
public:
    using Client = websocketpp::client<websocketpp::config::asio_client>;
    using Headers = std::map<std::string, std::string>;

    // Returns once the handshake succeeded or failed (or after ms).
    WsTestClient(uint16_t port, const Headers& headers, int ms = 10000) {
        client_.clear_access_channels(websocketpp::log::alevel::all);
        client_.clear_error_channels(websocketpp::log::elevel::all);
        client_.init_asio();
        client_.set_open_handler([this](websocketpp::connection_hdl) { Settle(State::Open); });
        client_.set_fail_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mutex_);
            status_ = client_.get_con_from_hdl(hdl)->get_response_code();
            state_ = State::Failed;
            changed_.notify_all();
        });
        client_.set_close_handler([this](websocketpp::connection_hdl) { Settle(State::Closed); });
        client_.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr message) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message->get_payload());
            changed_.notify_all();
        });
        websocketpp::lib::error_code ec;
        Client::connection_ptr connection = client_.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", ec);
        if (ec) {
            state_ = State::Failed;
            return;
        }
        for (const auto& [name, value] : headers) connection->append_header(name, value);
        hdl_ = connection->get_handle();
        client_.connect(connection);
        thread_ = std::thread([this] { client_.run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_ != State::Connecting; });
    }
    ~WsTestClient() {
        Resume();
        Close();
        client_.stop();
        if (thread_.joinable()) thread_.join();
    }
    WsTestClient(const WsTestClient&) = delete;
    WsTestClient& operator=(const WsTestClient&) = delete;

    bool IsOpen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == State::Open;
    }
    // The HTTP status of a refused handshake.
    int RefusedWith() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == State::Failed ? status_ : 0;
    }
    bool Send(const std::string& text, websocketpp::frame::opcode::value kind = websocketpp::frame::opcode::text) {
        websocketpp::lib::error_code ec;
        client_.send(hdl_, text, kind, ec);
        return !ec;
    }
    // Stops reading what the server sends (its thread waits) until Resume.
    void Pause() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paused_ = true;
        }
        boost::asio::post(client_.get_io_service(), [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !paused_; });
        });
    }
    void Resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        changed_.notify_all();
    }
    // Closes and waits until the server confirmed.
    void Close() {
        if (!IsOpen()) return;
        websocketpp::lib::error_code ec;
        client_.close(hdl_, websocketpp::close::status::normal, "", ec);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return state_ == State::Closed; });
    }

    // The first message from position `from` on that satisfies the test, once it came (or none
    // after ms); `from` moves past it.
    std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& test, std::size_t& from,
                                       int ms = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (; from < messages_.size(); ++from) {
                if (test(messages_[from])) {
                    found = messages_[from++];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The next message, in order.
    std::optional<std::string> Next(int ms = 10000) {
        return WaitFor([](const std::string&) { return true; }, next_, ms);
    }
    // Whether any message arrives within ms (for cases that must stay silent).
    bool SilentFor(int ms) {
        std::size_t from = next_;
        return !WaitFor([](const std::string&) { return true; }, from, ms).has_value();
    }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    enum class State { Connecting, Open, Failed, Closed };
    void Settle(State state) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = state;
        changed_.notify_all();
    }

    Client client_;
    websocketpp::connection_hdl hdl_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Connecting;
    int status_ = 0;
    std::vector<std::string> messages_;
    std::size_t next_ = 0;
    bool paused_ = false;
};

}  // namespace webtest
