// Throughput and round-trip latency through a pair of TCP/IP ports (a client port connected
// to a server port, both served by one socket manager thread) on loopback, beside a plain
// loopback socket pair as the limit. The benchmark thread plays the protocol on both ends.
#include "port/Buffer.h"
#include "port/IpAddress.h"
#include "port/SocketManager.h"
#include "port/TcpIpPort.h"
#include "port/TcpIpSetup.h"
#include "port/ThreadSafeBuffer.h"

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace Gateway::Port;
using namespace Gateway::Port::Network;

namespace {

// Runs the same two traffic patterns, a one-way block and a request with its echo, over the port
// classes and over bare sockets. PortPair owns the socket manager, both ports and their buffers,
// and its constructor returns only once both ends report a connection, so the timed loops start on
// a live link. The benchmark thread writes through one port and polls the other's receive buffer
// with Take until the whole block has come, so one block at most is under way. PlainPair builds
// the same link from kernel sockets alone. Both get their port number here, by binding to port 0
// and reading back the system's choice.
uint16_t FreePortNumber() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    // The kernel fills in the number it chose, in network byte order, hence the ntohs on return.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

struct Buffers {
    libcpp::Communication::ThreadSafeBuffer in{new PortRingBuffer()};
    libcpp::Communication::ThreadSafeBuffer out{new PortRingBuffer()};
    // Is given the addresses of in and out, so it stands after them: members are built in this
    // order and destroyed in reverse. A Buffers object must stay where it was built.
    IoBufferImpl pair{&in, &out};
};

// Takes up to max bytes out of the receive buffer; the count taken.
uint32_t Take(Buffer& in, uint8_t* into, uint32_t max) {
    // Held over Size and all the Pops, so the n bytes counted are still there to be popped. An
    // empty buffer gives 0, on which the callers yield and ask again.
    std::lock_guard<BufferMutex> lock(in.GetMutex());
    uint32_t n = std::min(in.Size(), max);
    for (uint32_t i = 0; i < n; ++i) into[i] = static_cast<uint8_t>(in.Pop());
    return n;
}

class PortPair {
public:
    PortPair() {
        // Changes the root logger of the whole process, so it also holds for the benchmarks that
        // run later.
        log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
        const uint16_t number = FreePortNumber();
        server_ = std::make_unique<TcpIpPort>(&manager_, new TcpIpServerSetup(&interface_, number, 1, IpAddress("0.0.0.0")),
                                              &serverBuffers_.pair);
        client_ = std::make_unique<TcpIpPort>(&manager_, new TcpIpClientSetup(&interface_, IpAddress("127.0.0.1"), number),
                                              &clientBuffers_.pair);
        server_->Configure();
        manager_.Start();
        // The client is configured only after the listener exists, so its first attempt to connect
        // finds something to connect to.
        Wait([&] { return manager_.ListenerCount() == 1; });
        client_->Configure();
        Wait([&] { return server_->IsConnected() && client_->IsConnected(); });
    }
    ~PortPair() {
        // The manager serves the sockets of both ports, so it is stopped before they are
        // destroyed.
        manager_.Stop();
        client_.reset();
        server_.reset();
    }
    TcpIpPort& Server() { return *server_; }
    TcpIpPort& Client() { return *client_; }
    Buffer& ServerIn() { return serverBuffers_.in; }
    Buffer& ClientIn() { return clientBuffers_.in; }

private:
    template <class F>
    static void Wait(F done) {
        // The condition is tested before the deadline, so one that already holds returns without a
        // sleep. The steady clock keeps the 10 seconds independent of changes to the system time.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) throw std::runtime_error("port pair did not connect");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The ports are handed pointers to this, the manager and the buffers, so they are declared
    // last and destroyed first. That order also counts when Wait throws in the constructor, as the
    // destructor body does not run then.
    InterfaceSetup interface_{"lo", IpAddress("127.0.0.1"), 8, IpAddress(0, 0, 0, 0)};
    SocketManagerImpl manager_;
    Buffers serverBuffers_;
    Buffers clientBuffers_;
    std::unique_ptr<TcpIpPort> server_;
    std::unique_ptr<TcpIpPort> client_;
};

// Moves size bytes from the client port to the server port, the bench thread taking them out
// of the receive buffer as they come.
void BM_TcpPortPairThroughput(benchmark::State& state) {
    PortPair pair;
    const auto size = static_cast<uint32_t>(state.range(0));
    // The receive area is larger than the biggest block of 60000 bytes, so one Take can empty the
    // buffer of a whole block.
    std::vector<uint8_t> block(size, 0x5A), into(65536);
    for (auto _ : state) {
        pair.Client().Write(block.data(), size);
        uint32_t received = 0;
        while (received < size) {
            const uint32_t n = Take(pair.ServerIn(), into.data(), static_cast<uint32_t>(into.size()));
            if (n == 0) std::this_thread::yield();
            received += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
// Real time is used because part of the work is done on the manager's thread, which the CPU time
// of the benchmark thread does not show.
BENCHMARK(BM_TcpPortPairThroughput)->Arg(4096)->Arg(60000)->UseRealTime();

// One request out through the client port, its echo back through the server port.
void BM_TcpPortPairRoundTrip(benchmark::State& state) {
    PortPair pair;
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> request(size, 0x68), into(size);
    for (auto _ : state) {
        pair.Client().Write(request.data(), size);
        uint32_t got = 0;
        while (got < size) {
            // Appends behind what has come and asks only for the rest, so into cannot overflow.
            // With size 255 and 100 bytes taken first, the next call writes at offset 100 and
            // takes at most 155.
            const uint32_t n = Take(pair.ServerIn(), into.data() + got, size - got);
            if (n == 0) std::this_thread::yield();
            got += n;
        }
        pair.Server().Write(into.data(), size);
        got = 0;
        while (got < size) {
            const uint32_t n = Take(pair.ClientIn(), into.data() + got, size - got);
            if (n == 0) std::this_thread::yield();
            got += n;
        }
    }
    // The payload crosses the link twice in an iteration: a request of 255 bytes counts as 510.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size * 2);
}
BENCHMARK(BM_TcpPortPairRoundTrip)->Arg(16)->Arg(255)->UseRealTime();

// The limit: a plain connected loopback socket pair, same traffic.
struct PlainPair {
    int client = -1, server = -1;
    PlainPair() {
        const uint16_t number = FreePortNumber();
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(number);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // Completes before accept is called on this same thread, because the kernel finishes the
        // handshake for a listening socket and queues the connection.
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(listener, nullptr, nullptr);
        ::close(listener);
        // Switches off Nagle's algorithm, which could hold back a small write until earlier data
        // is acknowledged and so distort the round trips.
        for (int s : {client, server}) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainPair() {
        ::close(client);
        ::close(server);
    }
    static void SendAll(int s, const uint8_t* data, std::size_t n) {
        while (n > 0) {
            // send may take only part of the data, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process.
            ssize_t r = ::send(s, data, n, MSG_NOSIGNAL);
            if (r <= 0) throw std::runtime_error("send");
            data += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    static void ReceiveAll(int s, uint8_t* data, std::size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(s, data, n, 0);
            // 0 means that the peer has closed. It must count as a failure like a negative result,
            // or the loop would never end.
            if (r <= 0) throw std::runtime_error("recv");
            data += r;
            n -= static_cast<std::size_t>(r);
        }
    }
};

// One thread plays both ends, so a blocking send of a block larger than the socket buffers would
// wait for a reader that never gets its turn. Each pass therefore sends what fits and then drains
// the other end: if 40000 of 60000 bytes go out first, the next send starts at offset 40000.
void BM_PlainSocketPairThroughput(benchmark::State& state) {
    PlainPair pair;
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> block(size, 0x5A), into(65536);
    for (auto _ : state) {
        std::size_t sent = 0, received = 0;
        while (received < size) {
            if (sent < size) {
                ssize_t r = ::send(pair.client, block.data() + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (r > 0) sent += static_cast<std::size_t>(r);
            }
            ssize_t r = ::recv(pair.server, into.data(), into.size(), MSG_DONTWAIT);
            // With MSG_DONTWAIT a result of -1 is normal while nothing has arrived, so it adds
            // nothing and the loop tries again.
            if (r > 0) received += static_cast<std::size_t>(r);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainSocketPairThroughput)->Arg(4096)->Arg(60000)->UseRealTime();

// Blocking calls on a single thread work here because the 16 or 255 bytes fit in the socket
// buffer: each send returns before the matching receive starts.
void BM_PlainSocketPairRoundTrip(benchmark::State& state) {
    PlainPair pair;
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<uint8_t> request(size, 0x68), into(size);
    for (auto _ : state) {
        PlainPair::SendAll(pair.client, request.data(), size);
        PlainPair::ReceiveAll(pair.server, into.data(), size);
        PlainPair::SendAll(pair.server, into.data(), size);
        PlainPair::ReceiveAll(pair.client, into.data(), size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_PlainSocketPairRoundTrip)->Arg(16)->Arg(255)->UseRealTime();

}  // namespace
