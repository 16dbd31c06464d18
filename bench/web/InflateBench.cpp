// A compressed websocket message that inflates far beyond its size (a deflate bomb): the web
// server's websocket endpoint (its inflater holds a message to the 32 000 000-byte message
// limit) against a frame of 31 MB, near the frame limit, that would inflate to 4.9 GB; beside
// the websocket library's own inflater, which checks the limit on compressed sizes only, against
// a frame of 1 MB (160 MB inflated). Reports the growth of the process's peak resident memory
// while the frame is taken, whether the connection closed with 1009, and how long it took.
//
// Then many pages that each hold an unfinished compressed message of about 30 MB (190 KB sent):
// 40 on the web server's endpoint, whose unfinished messages share 64 MiB, beside 8 on the
// library's own configuration; the growth of the peak resident memory, how many pages were
// closed, and the longest time another page waited for the answer to its ping meanwhile.
#include "web/DeflateBomb.h"
#include "web/WebSocketServer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace websocketpp::config {

// The server configuration of the web server, but with the library's own inflater.
struct unbounded_deflate_server : public asio {
    typedef unbounded_deflate_server type;
    typedef asio base;
    typedef base::concurrency_type concurrency_type;
    typedef base::request_type request_type;
    typedef base::response_type response_type;
    typedef base::message_type message_type;
    typedef base::con_msg_manager_type con_msg_manager_type;
    typedef base::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef base::alog_type alog_type;
    typedef base::elog_type elog_type;
    typedef base::rng_type rng_type;
    struct transport_config : public base::transport_config {
        typedef type::concurrency_type concurrency_type;
        typedef type::alog_type alog_type;
        typedef type::elog_type elog_type;
        typedef type::request_type request_type;
        typedef type::response_type response_type;
        typedef websocketpp::transport::asio::basic_socket::endpoint socket_type;
    };
    typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
    struct permessage_deflate_config {};
    typedef websocketpp::extensions::permessage_deflate::enabled<permessage_deflate_config> permessage_deflate_type;
};

}  // namespace websocketpp::config

namespace {

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

// Sets the peak resident memory back to the current one.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

template <class Server>
void TakeBomb(benchmark::State& state, std::size_t frameBytes) {
    Server server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    std::atomic<std::size_t> received{0};
    server.set_message_handler([&](websocketpp::connection_hdl, typename Server::message_ptr message) {
        received = message->get_payload().size();
    });
    server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    server.start_accept();
    websocketpp::lib::asio::error_code ec;
    const uint16_t port = server.get_local_endpoint(ec).port();
    std::thread serverThread([&] { server.run(); });

    const std::string frame = webtest::CompressedTextFrame(webtest::DeflateBomb(frameBytes));
    double growthMb = 0, seconds = 0, closed1009 = 0, inflatedMb = 0;
    for (auto _ : state) {
        webtest::DeflateSocket client(port, "");
        if (!client.Open()) {
            state.SkipWithError("the server did not take permessage-deflate");
            break;
        }
        received = 0;
        const bool peakReset = ResetPeak();
        const long before = StatusKb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] { client.Send(frame); });
        std::optional<int> status;
        const auto end = start + std::chrono::seconds(120);
        while (!status && received == 0 && !client.Ended() && std::chrono::steady_clock::now() < end)
            status = client.CloseStatus(100);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growthMb = static_cast<double>((peakReset ? StatusKb("VmHWM") : StatusKb("VmRSS")) - before) / 1024.0;
        closed1009 = status == 1009 ? 1 : 0;
        inflatedMb = static_cast<double>(received.load()) / 1e6;
        ::shutdown(client.Fd(), SHUT_RDWR);
        sender.join();
    }
    server.stop();
    serverThread.join();
    state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
    state.counters["would_inflate_MB"] = static_cast<double>(webtest::InflatedSize(frameBytes)) / 1e6;
    state.counters["taken_MB"] = inflatedMb;
    state.counters["rss_growth_MB"] = growthMb;
    state.counters["closed_1009"] = closed1009;
    state.counters["seconds"] = seconds;
}

// The web server's endpoint, whose unfinished messages share a budget.
template <class Server>
constexpr bool kBudgeted = std::is_same_v<Server, Gateway::Web::WsServer>;
Gateway::Web::WsMessageBudget& Budget() {
    return websocketpp::config::deflate_server_config::permessage_deflate_type::Budget();
}

template <class Server>
void HoldUnfinished(benchmark::State& state, int pages) {
    Server server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    server.start_accept();
    websocketpp::lib::asio::error_code ec;
    const uint16_t port = server.get_local_endpoint(ec).port();
    std::thread serverThread([&] { server.run(); });

    const std::size_t compressed = 190 * 1024;
    const std::string first = webtest::CompressedTextFrame(webtest::DeflateBomb(compressed), false);
    double growthMb = 0, closed = 0, worstPingMs = 0, seconds = 0;
    for (auto _ : state) {
        webtest::DeflateSocket other(port, "");
        std::vector<std::unique_ptr<webtest::DeflateSocket>> bombs;
        for (int i = 0; i < pages; ++i) bombs.push_back(std::make_unique<webtest::DeflateSocket>(port, ""));
        const bool peakReset = ResetPeak();
        const long before = StatusKb("VmRSS");
        if constexpr (kBudgeted<Server>) Budget().ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            for (auto& bomb : bombs) {
                bomb->Send(first);
                bomb->Send(webtest::PingFrame("held"));
            }
            sent = true;
        });
        // The other page pings all along; the longest wait for its pong.
        for (int n = 0; !sent || n < 3; ++n) {
            const auto asked = std::chrono::steady_clock::now();
            other.Send(webtest::PingFrame(std::to_string(n)));
            if (other.PongOrClose(std::to_string(n), 60000) != 0) break;
            worstPingMs = std::max(worstPingMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        }
        sender.join();
        closed = 0;
        for (auto& bomb : bombs) closed += bomb->PongOrClose("held", 60000) == 0 ? 0 : 1;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growthMb = static_cast<double>((peakReset ? StatusKb("VmHWM") : StatusKb("VmRSS")) - before) / 1024.0;
        for (auto& bomb : bombs) ::shutdown(bomb->Fd(), SHUT_RDWR);
    }
    server.stop();
    serverThread.join();
    state.counters["pages"] = pages;
    state.counters["each_would_hold_MB"] = static_cast<double>(webtest::InflatedSize(compressed)) / 1e6;
    state.counters["rss_growth_MB"] = growthMb;
    state.counters["pages_closed"] = closed;
    state.counters["worst_ping_ms"] = worstPingMs;
    state.counters["seconds"] = seconds;
    if constexpr (kBudgeted<Server>) {
        const Gateway::Web::WsMessageBudget::Figures figures = Budget().Read();
        state.counters["budget_peak_MB"] = static_cast<double>(figures.peak) / 1e6;
        state.counters["refused"] = static_cast<double>(figures.refusals);
        state.counters["emptied"] = static_cast<double>(figures.evictions);
    }
}

void BM_FortyPagesHoldingUnfinishedMessages(benchmark::State& state) { HoldUnfinished<Gateway::Web::WsServer>(state, 40); }
BENCHMARK(BM_FortyPagesHoldingUnfinishedMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryEightPagesHoldingUnfinishedMessages(benchmark::State& state) {
    HoldUnfinished<websocketpp::server<websocketpp::config::unbounded_deflate_server>>(state, 8);
}
BENCHMARK(BM_LibraryEightPagesHoldingUnfinishedMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoundedInflate31MBFrame(benchmark::State& state) { TakeBomb<Gateway::Web::WsServer>(state, 31000000); }
BENCHMARK(BM_BoundedInflate31MBFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryInflate1MBFrame(benchmark::State& state) {
    TakeBomb<websocketpp::server<websocketpp::config::unbounded_deflate_server>>(state, 1000000);
}
BENCHMARK(BM_LibraryInflate1MBFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
