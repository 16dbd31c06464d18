// A compressed websocket message that inflates far beyond its size (a deflate bomb): the web
// server's websocket endpoint (its inflater holds a message to the 32 000 000-byte message
// limit) against a frame of 31 MB, near the frame limit, that would inflate to 4.9 GB; beside
// the websocket library's own inflater, which checks the limit on compressed sizes only, against
// a frame of 1 MB (160 MB inflated). Reports the growth of the process's peak resident memory
// while the frame is taken, whether the connection closed with 1009, and how long it took.
#include "web/DeflateBomb.h"
#include "web/WebSocketServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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

void BM_BoundedInflate31MBFrame(benchmark::State& state) { TakeBomb<Gateway::Web::WsServer>(state, 31000000); }
BENCHMARK(BM_BoundedInflate31MBFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryInflate1MBFrame(benchmark::State& state) {
    TakeBomb<websocketpp::server<websocketpp::config::unbounded_deflate_server>>(state, 1000000);
}
BENCHMARK(BM_LibraryInflate1MBFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
