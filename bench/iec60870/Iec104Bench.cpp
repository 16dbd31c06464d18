// Two IEC 60870-5-104 links (controlled and controlling station, k 12, w 8) over loopback TCP,
// each cycled as the channel cycles it (at most 300 received bytes a cycle): I-frames per second
// one way, and the time from an I-frame's sending to the acknowledgement that covers it. The
// limit: the same frames through a plain socket pair, acknowledged every 8 frames.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <log4cxx/logger.h>

#include "iec60870/TcpLinkDriver.h"

using lumox::test::LinkSettings;
using lumox::test::TcpLinkDriver;
using Clock = std::chrono::steady_clock;

namespace {

// The links log at the level of a running gateway: their debug lines of every frame are off.
void QuietLinks() { log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getWarn()); }

// A short floating-point measurand: 16 octets of ASDU, a 22-byte APDU.
const std::vector<uint8_t> kAsdu = {13, 1, 3, 0, 1, 0, 0xE8, 0x03, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0};

// A started pair: the controlled station sends, the controlling station receives.
struct Pair {
    Pair() {
        QuietLinks();
        uint16_t port = 0;
        const int listener = lumox::test::ListenOnLoopback(port);
        const int client = lumox::test::ConnectToLoopback(port);
        const int server = lumox::test::AcceptWithin(listener, std::chrono::seconds(5));
        ::close(listener);
        LinkSettings controlling;
        controlling.controlling = true;
        receiver = std::make_unique<TcpLinkDriver>(controlling, client);
        sender = std::make_unique<TcpLinkDriver>(LinkSettings{}, server);
        while (receiver->link.GetState() != CIec104LinkLayer::STARTED ||
               sender->link.GetState() != CIec104LinkLayer::STARTED) {
            receiver->Cycle();
            sender->Cycle();
        }
    }
    void Cycle() {
        sender->Cycle();
        receiver->Cycle();
    }
    std::unique_ptr<TcpLinkDriver> receiver;
    std::unique_ptr<TcpLinkDriver> sender;
};

void BM_Iec104IFrames(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        const std::size_t before = pair.receiver->received.size();
        while (pair.receiver->received.size() == before) {
            if (pair.sender->queue.size() < 16) pair.sender->queue.push_back(kAsdu);
            pair.Cycle();
        }
        if (pair.receiver->received.size() > 4096) pair.receiver->received.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Iec104IFrames)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same two links wired through their port buffers, without sockets: the links' own cost.
void BM_Iec104IFramesInMemory(benchmark::State& state) {
    QuietLinks();
    LinkSettings controlling;
    controlling.controlling = true;
    lumox::test::LinkSide receiver(controlling), sender{LinkSettings{}};
    auto move = [](lumox::test::LinkSide& from, lumox::test::LinkSide& to) {
        uint8_t bytes[512];
        while (uint32_t n = from.Buffer(0).TakeTx(bytes, sizeof bytes)) to.Buffer(0).AppendRx(bytes, n);
    };
    while (sender.link.GetState() != CIec104LinkLayer::STARTED) {
        receiver.Cycle();
        move(receiver, sender);
        sender.Cycle();
        move(sender, receiver);
    }
    for (auto _ : state) {
        const std::size_t before = receiver.received.size();
        while (receiver.received.size() == before) {
            if (sender.queue.size() < 16) sender.Offer(kAsdu);
            sender.Cycle();
            move(sender, receiver);
            receiver.Cycle();
            move(receiver, sender);
        }
        if (receiver.received.size() > 4096) receiver.received.clear();
        receiver.results.clear();
        sender.results.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Iec104IFramesInMemory)->Unit(benchmark::kMicrosecond);

// Each iteration sends 120 frames in a stream and waits for all to be acknowledged; the counters
// are the mean and the largest time from a frame's sending to its acknowledgement.
void BM_Iec104AcknowledgementLatency(benchmark::State& state) {
    Pair pair;
    CPortBuffer& out = pair.sender->Buffer();
    std::vector<Clock::time_point> sentAt(32768);
    double total = 0;
    double largest = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < 120; ++i) pair.sender->queue.push_back(kAsdu);
        uint16_t acked = out.GetSendAckCount();
        uint16_t sent = out.GetSendCount();
        while (!pair.sender->queue.empty() || out.GetSendAckCount() != out.GetSendCount()) {
            pair.sender->Cycle();
            const auto now = Clock::now();
            for (; sent != out.GetSendCount(); sent = (sent + 1) & 0x7FFF) sentAt[sent] = now;
            pair.receiver->Cycle();
            pair.sender->Cycle();
            const auto then = Clock::now();
            for (; acked != out.GetSendAckCount(); acked = (acked + 1) & 0x7FFF) {
                const double us = std::chrono::duration<double, std::micro>(then - sentAt[acked]).count();
                total += us;
                largest = std::max(largest, us);
                ++frames;
            }
        }
        pair.receiver->received.clear();
    }
    state.counters["ack_mean_us"] = total / static_cast<double>(std::max<std::size_t>(frames, 1));
    state.counters["ack_max_us"] = largest;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Iec104AcknowledgementLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadAll(int fd, uint8_t* out, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
}

// The same APDUs written one by one into a loopback TCP connection and read one by one at the
// other end, with a 6-byte acknowledgement back every 8 frames: what the links cannot beat.
void BM_SocketPairLimit(benchmark::State& state) {
    uint16_t port = 0;
    const int listener = lumox::test::ListenOnLoopback(port);
    const int a = lumox::test::ConnectToLoopback(port);
    const int b = lumox::test::AcceptWithin(listener, std::chrono::seconds(5));
    ::close(listener);
    lumox::test::NoDelay(a);
    lumox::test::NoDelay(b);
    std::vector<uint8_t> apdu = {0x68, static_cast<uint8_t>(kAsdu.size() + 4), 0, 0, 0, 0};
    apdu.insert(apdu.end(), kAsdu.begin(), kAsdu.end());
    std::vector<uint8_t> in(apdu.size());
    const uint8_t ack[6] = {0x68, 4, 1, 0, 0, 0};
    uint8_t ackIn[6];
    std::size_t n = 0;
    for (auto _ : state) {
        ::send(b, apdu.data(), apdu.size(), MSG_NOSIGNAL);
        ReadAll(a, in.data(), in.size());
        if (++n % 8 == 0) {
            ::send(a, ack, sizeof ack, MSG_NOSIGNAL);
            ReadAll(b, ackIn, sizeof ackIn);
        }
    }
    ::close(a);
    ::close(b);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SocketPairLimit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
