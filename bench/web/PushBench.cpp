// Events pushed by a web object to the pages subscribed to it: each event written as its JSON
// line and sent to 1, 10 or 50 websocket connections on loopback (permessage-deflate negotiated,
// as browsers do), until every page received every event; beside no subscriber, where only the
// line is written, as the limit.
#include "database/Events.h"
#include "web/WebSocketServer.h"
#include "web/WsObject.h"

#include <benchmark/benchmark.h>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Gateway::Web::WsServer;
using Client = websocketpp::client<websocketpp::config::deflate_config<websocketpp::config::asio_client>>;

// Times batches of kBatch events, each turned into a line by EventLine and handed to the
// subscriber list with Push. Pages runs the server and the client each on its own thread, and
// their handlers share atomic counters with the benchmark thread. After a batch, AwaitEach blocks
// until the total of received messages reaches the target, so batches never overlap.
constexpr int kBatch = 200;

// A websocket server on loopback and `pages` clients connected to it, each counting what it
// receives; the server's connections subscribed to one object's list.
class Pages {
public:
    explicit Pages(int pages) {
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.init_asio();
        server_.set_reuse_addr(true);
        server_.set_open_handler([this](websocketpp::connection_hdl hdl) {
            subscribers.Subscribe(server_.get_con_from_hdl(hdl));
            // Counted only after Subscribe, so once the constructor sees every page opened, all
            // are on the list and none misses the first event.
            opened_.fetch_add(1);
        });
        // Port 0 lets the system choose a free port, which is read back below for the clients'
        // address.
        server_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        server_.start_accept();
        websocketpp::lib::asio::error_code ec;
        const uint16_t port = server_.get_local_endpoint(ec).port();
        // Started after start_accept, because run returns at once when it has no work.
        serverThread_ = std::thread([this] { server_.run(); });

        client_.clear_access_channels(websocketpp::log::alevel::all);
        client_.clear_error_channels(websocketpp::log::elevel::all);
        client_.init_asio();
        client_.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr) {
            // fetch_add returns the old count, hence the + 1. The mutex is taken before the notify
            // so that it cannot fall between the waiter's check and its sleep, where it would be
            // lost.
            if (received_.fetch_add(1) + 1 >= target_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
        });
        for (int i = 0; i < pages; ++i) {
            websocketpp::lib::error_code error;
            Client::connection_ptr connection = client_.get_connection("ws://127.0.0.1:" + std::to_string(port) + "/", error);
            if (error) throw std::runtime_error(error.message());
            client_.connect(connection);
        }
        // The connects above are only queued until this loop runs; queuing them first also gives
        // it work.
        clientThread_ = std::thread([this] { client_.run(); });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (opened_.load() < pages) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("pages did not connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pages_ = pages;
    }
    ~Pages() {
        subscribers.ClearSubscribers();
        // Both loops must be stopped before the joins, which would otherwise wait on threads that
        // are still running.
        server_.stop();
        client_.stop();
        serverThread_.join();
        clientThread_.join();
    }

    // Waits until every page received `events` more messages.
    void AwaitEach(int events) {
        // A total over all pages: with 10 pages and 200 events the first target is 2000 and the
        // next 4000.
        const uint64_t target = base_ + static_cast<uint64_t>(events) * pages_;
        // Stored before the wait checks the count: a message handled earlier is already in
        // received_, and a later one sees this target and notifies.
        target_.store(target);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.load() >= target; }))
            throw std::runtime_error("pages did not receive every event");
        base_ = target;
    }

    Gateway::Web::WsSubscribers subscribers;

private:
    WsServer server_;
    Client client_;
    std::thread serverThread_;
    std::thread clientThread_;
    std::atomic<int> opened_{0};
    std::atomic<uint64_t> received_{0};
    // Starts at the largest value so that no message notifies before the first AwaitEach.
    std::atomic<uint64_t> target_{~uint64_t(0)};
    std::mutex mutex_;
    std::condition_variable done_;
    uint64_t base_ = 0;
    int pages_ = 0;
};

void BM_PushEvents(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    Pages web(pages);
    const boost::posix_time::ptime at(boost::gregorian::date(2026, 5, 4), boost::posix_time::hours(10));
    uint64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // Values run from 20.0 to 32.375 in steps of 0.125 and repeat after 100 events; the
            // growing seq still keeps the events apart.
            const auto event = Gateway::Value::MakeAnalogEvent(20.0 + (i % 100) * 0.125, 0, at);
            const std::string line = Gateway::Web::EventLine(*event, ++seq, "AI_1_1");
            benchmark::DoNotOptimize(line.data());
            web.subscribers.Push(line);
        }
        // Without pages nothing is awaited, so Arg(0) times the line and a push to an empty list.
        if (pages > 0) web.AwaitEach(kBatch);
    }
    // Items are events, not deliveries: 50 pages still count 200 per iteration.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["subscribers"] = pages;
}
BENCHMARK(BM_PushEvents)->Arg(0)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

