// The web proxy's cost: one 100 MB download and small request/answer exchanges, through the plain
// and the TLS proxy, beside the same transfers made directly to the backend as the limit.
#include "support/Loopback.h"
#include "support/TestCertificate.h"
#include "web/ProxyTls.h"
#include "web/WebProxy.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Each benchmark builds a Setup, which starts a Backend and, by its Path argument, a WebProxy in
// front of it, and then drives it from the benchmark thread with a blocking Connection.
// Setup::Port gives the proxy's port if there is one and the backend's otherwise, so one loop body
// times all three paths. The backend's accept thread hands each connection to a detached thread,
// which answers requests until the peer closes or a download ends. The two sides run on different
// threads, so the results are in wall-clock time.
constexpr std::size_t kDownloadBytes = 100u * 1024 * 1024;
const std::string kRequest = "GET /a HTTP/1.1\r\nHost: unit\r\n\r\n";
// The clients read exactly kAnswer.size() bytes per request, so an answer must arrive at this
// length: extra bytes would be taken for the start of the next answer, and fewer would leave
// ReadExactly waiting.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A loopback backend: a connection whose first request asks for "/download" gets kDownloadBytes
// and is closed; on any other, each request header gets kAnswer.
class Backend {
public:
    Backend() {
        listener_ = lumox::test::ListenOnLoopback(port_);
        thread_ = std::thread([this] { Accept(); });
    }
    // stop_ is set before the shutdown, which wakes the blocked accept4 with an error, so Accept
    // then sees the flag and leaves its loop. The descriptor is closed only after the join, so its
    // number cannot be reused while the thread still calls accept4 on it. Connection threads are
    // not awaited.
    ~Backend() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    void Accept() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Without this, Nagle's algorithm could hold back a small answer while earlier data is
            // unacknowledged, and the wait would count as request time.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Serve is static and gets only the descriptor, so a detached thread touches no member
            // and may outlive the Backend. The thread owns fd and closes it.
            std::thread([fd] { Serve(fd); }).detach();
        }
    }
    static void Serve(int fd) {
        // Holds bytes not yet answered: one recv may bring part of a header or several headers at
        // once.
        std::string pending;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                // The 14 characters include the blank after the path, so "/downloads" does not
                // match. The test must come before the erase, which removes the request line.
                const bool download = pending.compare(0, 14, "GET /download ") == 0;
                // For kRequest the blank line is found at 27, so 31 bytes go, and whatever follows
                // stays as the start of the next request.
                pending.erase(0, end + 4);
                if (download) {
                    static const std::string block(1 << 20, 'x');
                    // Only the block's bytes are sent, with no status line or headers, so the
                    // client can compare its count with kDownloadBytes. The size must stay a
                    // multiple of the 1 MiB block (100 sends here), or the last send would
                    // overshoot it.
                    for (std::size_t sent = 0; sent < kDownloadBytes; sent += block.size())
                        if (!lumox::test::SendAll(fd, block.data(), block.size())) break;
                    ::shutdown(fd, SHUT_RDWR);
                    ::close(fd);
                    // Returning here skips the close below; a second close could hit a descriptor
                    // another thread has just been given.
                    return;
                }
                if (!lumox::test::SendAll(fd, kAnswer.data(), kAnswer.size())) break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client connection, plain or TLS.
class Connection {
public:
    // With a TLS context the connected socket moves into stream_, and all later traffic must go
    // through stream_. Connect and handshake throw on failure.
    Connection(uint16_t port, ssl::context* tls) : socket_(io_) {
        socket_.connect({asio::ip::address_v4::loopback(), port});
        socket_.set_option(tcp::no_delay(true));
        if (tls != nullptr) {
            stream_.emplace(std::move(socket_), *tls);
            stream_->handshake(ssl::stream_base::client);
        }
    }
    void Write(const std::string& bytes) {
        if (stream_)
            asio::write(*stream_, asio::buffer(bytes));
        else
            asio::write(socket_, asio::buffer(bytes));
    }
    // Reads until the peer closes; the number of bytes.
    std::size_t ReadToEnd() {
        std::vector<char> chunk(1 << 16);
        std::size_t total = 0;
        boost::system::error_code ec;
        for (;;) {
            // Any error ends the reading, a normal close as well as a failure, so the caller has
            // to judge the result by the byte count.
            const std::size_t n = stream_ ? stream_->read_some(asio::buffer(chunk), ec) : socket_.read_some(asio::buffer(chunk), ec);
            total += n;
            if (ec) return total;
        }
    }
    void ReadExactly(std::size_t count) {
        std::string bytes(count, '\0');
        if (stream_)
            asio::read(*stream_, asio::buffer(bytes));
        else
            asio::read(socket_, asio::buffer(bytes));
    }

private:
    // Declared first, hence destroyed last: the socket and the stream need their io_context until
    // they are gone.
    asio::io_context io_;
    tcp::socket socket_;
    std::optional<ssl::stream<tcp::socket>> stream_;
};

// Unscoped, so that the values convert to the integers that Arg takes.
enum Path { Direct = 0, Proxied = 1, ProxiedTls = 2 };

// The backend and, by the path, a proxy in front of it.
struct Setup {
    explicit Setup(int path) {
        if (path == Proxied) proxy = std::make_unique<Gateway::WebProxy>(0, backend.Port(), backend.Port());
        if (path == ProxiedTls) {
            const std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumox-bench-web-tls";
            std::filesystem::create_directories(dir);
            const std::filesystem::path key = dir / "self_web_server_key.pem";
            const std::filesystem::path cert = dir / "self_web_server_cert.pem";
            if (!lumox::test::MakeSelfSignedCertificate(key, cert)) throw std::runtime_error("openssl req failed");
            proxy = std::make_unique<Gateway::WebProxy>(0, backend.Port(), backend.Port(),
                                                        Gateway::MakeProxyTlsContext(cert, key));
            client.emplace(ssl::context::tls_client);
            // The certificate is self-signed, so a verifying client would refuse the handshake.
            client->set_verify_mode(ssl::verify_none);
        }
    }
    uint16_t Port() const { return proxy ? proxy->GetPublicPort() : backend.Port(); }
    ssl::context* Tls() { return client ? &*client : nullptr; }

    // Declared before the proxy, so it is listening and has its port when the constructor body
    // makes the proxy, and it is destroyed after the proxy.
    Backend backend;
    std::unique_ptr<Gateway::WebProxy> proxy;
    std::optional<ssl::context> client;
};

const char* PathName(int path) {
    return path == Direct ? "direct" : path == Proxied ? "proxy" : "tls proxy";
}

void BM_Download100MB(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The backend closes after a download, so each iteration needs a new connection; connect
        // and handshake are part of the time.
        Connection connection(setup.Port(), setup.Tls());
        connection.Write("GET /download HTTP/1.1\r\nHost: unit\r\n\r\n");
        if (connection.ReadToEnd() != kDownloadBytes) state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
    state.SetLabel(PathName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Download100MB)->Arg(Direct)->Arg(Proxied)->Arg(ProxiedTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// One small request and its answer on a kept-alive connection.
void BM_SmallRequest(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    // Opened outside the loop, so neither connect nor handshake is timed.
    Connection connection(setup.Port(), setup.Tls());
    for (auto _ : state) {
        connection.Write(kRequest);
        connection.ReadExactly(kAnswer.size());
    }
    state.SetLabel(PathName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SmallRequest)->Arg(Direct)->Arg(Proxied)->Arg(ProxiedTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new connection for one small request: connect (and handshake), request, answer, close.
void BM_SmallRequestNewConnection(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Connection connection(setup.Port(), setup.Tls());
        connection.Write(kRequest);
        connection.ReadExactly(kAnswer.size());
    }
    state.SetLabel(PathName(static_cast<int>(state.range(0))));
}
// The fixed count bounds the connections opened: each takes a local port, which TCP may keep in
// TIME_WAIT after the close.
BENCHMARK(BM_SmallRequestNewConnection)
    ->Arg(Direct)
    ->Arg(Proxied)
    ->Arg(ProxiedTls)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);

}  // namespace
