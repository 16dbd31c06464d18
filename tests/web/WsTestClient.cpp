/*
 * Runs a websocketpp client on a thread of its own and lets the calling thread wait for what the
 * server does. The handlers record the connection's state and the messages under one mutex and
 * notify one condition variable; the waiting methods check their conditions over those same
 * fields. Pausing blocks the client thread itself, so it has to be resumed before the connection
 * can be closed and the thread joined.
 */
#include "WsTestClient.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace webtest {

struct WsTestClient::Impl {
    using Client = websocketpp::client<websocketpp::config::asio_client>;
    enum class State { Connecting, Open, Failed, Closed };

    void Settle(State state) {
        std::lock_guard<std::mutex> lock(mutex);
        this->state = state;
        changed.notify_all();
    }

    Client client;
    websocketpp::connection_hdl hdl;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable changed;
    State state = State::Connecting;
    // Written by the fail handler; stays 0 when the URL is rejected before any connection is
    // tried.
    int status = 0;
    std::vector<std::string> messages;
    // Index of the first message Next has not handed out; it stays valid because messages are only
    // appended.
    std::size_t next = 0;
    bool paused = false;
};

WsTestClient::WsTestClient(uint16_t port, const Headers& headers, int ms) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.client.clear_access_channels(websocketpp::log::alevel::all);
    d.client.clear_error_channels(websocketpp::log::elevel::all);
    d.client.init_asio();
    d.client.set_open_handler([&d](websocketpp::connection_hdl) { d.Settle(Impl::State::Open); });
    // Stores status and state under one lock, so whoever sees Failed also sees its status.
    d.client.set_fail_handler([&d](websocketpp::connection_hdl hdl) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.status = d.client.get_con_from_hdl(hdl)->get_response_code();
        d.state = Impl::State::Failed;
        d.changed.notify_all();
    });
    d.client.set_close_handler([&d](websocketpp::connection_hdl) { d.Settle(Impl::State::Closed); });
    d.client.set_message_handler([&d](websocketpp::connection_hdl, Impl::Client::message_ptr message) {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.messages.push_back(message->get_payload());
        d.changed.notify_all();
    });
    websocketpp::lib::error_code ec;
    Impl::Client::connection_ptr connection =
        d.client.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", ec);
    if (ec) {
        d.state = Impl::State::Failed;
        return;
    }
    // The headers travel with the handshake request, so they have to be added before connect.
    for (const auto& [name, value] : headers) connection->append_header(name, value);
    d.hdl = connection->get_handle();
    // Queues the connection work before the thread starts, since run returns once it has nothing
    // left to do.
    d.client.connect(connection);
    d.thread = std::thread([&d] { d.client.run(); });
    std::unique_lock<std::mutex> lock(d.mutex);
    // After a timeout the state is still Connecting and the constructor returns normally, so
    // callers must ask IsOpen.
    d.changed.wait_for(lock, std::chrono::milliseconds(ms), [&d] { return d.state != Impl::State::Connecting; });
}

WsTestClient::~WsTestClient() {
    Resume();
    Close();
    impl_->client.stop();
    // No thread was started if the constructor returned early.
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool WsTestClient::IsOpen() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->state == Impl::State::Open;
}

int WsTestClient::RefusedWith() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->state == Impl::State::Failed ? impl_->status : 0;
}

bool WsTestClient::Send(const std::string& text, Frame kind) {
    websocketpp::lib::error_code ec;
    impl_->client.send(impl_->hdl, text,
                       kind == Frame::Binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text,
                       ec);
    return !ec;
}

void WsTestClient::Pause() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.paused = true;
    }
    // The posted task occupies the client thread, so no other handler runs. Waiting releases the
    // mutex, which keeps the other methods usable, and if Resume came first the task ends at once.
    boost::asio::post(d.client.get_io_service(), [&d] {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.changed.wait(lock, [&d] { return !d.paused; });
    });
}

void WsTestClient::Resume() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->paused = false;
    impl_->changed.notify_all();
}

void WsTestClient::Close() {
    if (!IsOpen()) return;
    Impl& d = *impl_;
    websocketpp::lib::error_code ec;
    d.client.close(d.hdl, websocketpp::close::status::normal, "", ec);
    std::unique_lock<std::mutex> lock(d.mutex);
    // The close handler cannot run while the client is paused, so the wait would then last its
    // full ten seconds.
    d.changed.wait_for(lock, std::chrono::seconds(10), [&d] { return d.state == Impl::State::Closed; });
}

std::optional<std::string> WsTestClient::WaitFor(const std::function<bool(const std::string&)>& test,
                                                 std::size_t& from, int ms) {
    Impl& d = *impl_;
    std::unique_lock<std::mutex> lock(d.mutex);
    std::optional<std::string> found;
    // Rejected messages move `from` as well: with a, b, c stored, `from` 0 and a test for b, it
    // returns b and leaves `from` at 2. The test runs under the mutex, so it must not call methods
    // of this client that lock it.
    d.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (; from < d.messages.size(); ++from) {
            if (test(d.messages[from])) {
                found = d.messages[from++];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<std::string> WsTestClient::Next(int ms) {
    return WaitFor([](const std::string&) { return true; }, impl_->next, ms);
}

bool WsTestClient::SilentFor(int ms) {
    // Works on a copy of the position, so a message that breaks the silence is still there for
    // Next. One that came earlier but was not yet taken counts too.
    std::size_t from = impl_->next;
    return !WaitFor([](const std::string&) { return true; }, from, ms).has_value();
}

std::vector<std::string> WsTestClient::Messages() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->messages;
}

}  // namespace webtest
