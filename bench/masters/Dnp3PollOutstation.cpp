// A DNP3 outstation on loopback TCP for the end-to-end poll benchmark (dnp3_poll_bench.sh): N
// analog inputs (g30v1, 32 bits with flags) whose values all change before every answer to a
// class 0 read, answered in fragments of at most 2048 bytes as an outstation splits a large
// response: every fragment but the last asks for a confirmation, and the next one leaves once it
// has come. Its answer to a class 1 read holds no events but reports an event buffer overflow,
// on which the master reads all classes at once (its integrity poll): so the master's class 1
// period, which counts seconds, sets the rate of the integrity polls, whose own period counts
// minutes. Link frames are those of the DNP3 stack tests' outstation simulator.
//
// Prints "listening <port>" once it listens, then "answered <n> <monotonic ms>" after the last
// fragment of every answered class 0 read (each line flushed, for a script to count).
// Usage: bench_dnp3_poll_outstation <port> <points> [outstation address, 1024] [master address, 1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "dnp3stack/OutstationSim.h"

namespace {

using Bytes = std::vector<uint8_t>;
using dnp3test::OutstationSim;

constexpr uint8_t kFir = 0x80, kFin = 0x40, kCon = 0x20;
constexpr size_t kMaxFragment = 2048;
constexpr uint8_t kIin2EventOverflow = 0x08;
constexpr uint8_t kIin2NoFunction = 0x01;

volatile sig_atomic_t stopRequested = 0;
long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void OnSignal(int) { stopRequested = 1; }

bool ReadNumber(const char* text, unsigned long low, unsigned long high, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
    out = value;
    return true;
}

class Outstation {
public:
    Outstation(unsigned points, uint16_t address, uint16_t master) : points_(points), address_(address), master_(master) {}

    // The connection's bytes.
    void OnBytes(const uint8_t* data, size_t n) {
        rx_.insert(rx_.end(), data, data + n);
        Bytes frame;
        while (OutstationSim::TakeFrame(rx_, frame)) OnFrame(frame);
    }
    // What waits to go out, taken by the caller.
    Bytes& Out() { return tx_; }
    void Reset() {
        rx_.clear();
        tx_.clear();
        pending_.clear();
    }

private:
    void OnFrame(const Bytes& frame) {
        const uint8_t control = frame[3];
        const uint16_t dest = uint16_t(frame[4] | (frame[5] << 8));
        if (dest != address_ || !(control & 0x80) || !(control & 0x40)) return;
        const uint8_t function = control & 0x0F;
        if (function == 9) return SendLink(0x0B, {});                  // request link status
        if (function == 0 || function == 2) return SendLink(0x00, {});  // reset / test link states
        if (function != 4 && function != 3) return;
        if (function == 3) SendLink(0x00, {});
        const Bytes user = OutstationSim::UserData(frame);
        // Requests are single segments: transport octet, application control, function, objects.
        if (user.size() < 3 || (user[0] & 0xC0) != 0xC0) return;
        OnRequest(user[1], user[2], user.data() + 3, user.size() - 3);
    }

    void OnRequest(uint8_t control, uint8_t function, const uint8_t* objects, size_t size) {
        const uint8_t seq = control & 0x0F;
        switch (function) {
            case 0:  // confirm: the next fragment of the answer in progress
                if (!pending_.empty() && seq == pendingSeq_) SendNextFragment();
                return;
            case 1: {  // read
                bool class0 = false, events = false;
                for (size_t i = 0; i + 2 < size; i += 3) {
                    if (objects[i] != 60) continue;
                    if (objects[i + 1] == 1) class0 = true;
                    else events = true;
                }
                if (class0) return StartClass0Answer(seq);
                if (events) return SendApdu({uint8_t(kFir | kFin | seq), 129, 0, kIin2EventOverflow});
                return SendApdu({uint8_t(kFir | kFin | seq), 129, 0, 0});
            }
            case 2:   // write (time, restart indication)
            case 20:  // enable unsolicited responses
            case 21:  // disable unsolicited responses
                return SendApdu({uint8_t(kFir | kFin | seq), 129, 0, 0});
            default:
                return SendApdu({uint8_t(kFir | kFin | seq), 129, 0, kIin2NoFunction});
        }
    }

    // Every value changes: point i reads i + the number of the answer.
    void StartClass0Answer(uint8_t seq) {
        ++generation_;
        pending_.clear();
        constexpr size_t header = 4, range = 7, point = 5;
        const unsigned perFragment = unsigned((kMaxFragment - header - range) / point);
        for (unsigned first = 0; first < points_; first += perFragment) {
            const unsigned last = std::min(points_, first + perFragment) - 1;
            Bytes f = {0, 129, 0, 0, 30, 1, 0x01, uint8_t(first), uint8_t(first >> 8), uint8_t(last), uint8_t(last >> 8)};
            f.reserve(header + range + point * (last - first + 1));
            for (unsigned i = first; i <= last; ++i) {
                const uint32_t value = i + generation_;
                f.insert(f.end(), {0x01, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
            }
            pending_.push_back(std::move(f));
        }
        pendingSeq_ = seq;
        first_ = true;
        SendNextFragment();
    }

    void SendNextFragment() {
        Bytes f = std::move(pending_.front());
        pending_.pop_front();
        if (!first_) pendingSeq_ = uint8_t((pendingSeq_ + 1) & 0x0F);
        f[0] = uint8_t((first_ ? kFir : 0) | (pending_.empty() ? kFin : kCon) | pendingSeq_);
        first_ = false;
        SendApdu(f);
        if (pending_.empty()) {
            std::printf("answered %lu %lld\n", ++answered_, static_cast<long long>(MonotonicMs()));
            std::fflush(stdout);
        }
    }

    void SendApdu(const Bytes& apdu) {
        for (const Bytes& user : OutstationSim::TransportSegments(apdu, transportSeq_))
            SendLink(0x44, user);  // unconfirmed user data
    }
    void SendLink(uint8_t control, const Bytes& user) {
        const Bytes frame = OutstationSim::LinkFrame(control, master_, address_, user);
        tx_.insert(tx_.end(), frame.begin(), frame.end());
    }

    const unsigned points_;
    const uint16_t address_, master_;
    Bytes rx_, tx_;
    std::deque<Bytes> pending_;
    uint8_t pendingSeq_ = 0;
    bool first_ = true;
    uint8_t transportSeq_ = 0;
    uint32_t generation_ = 0;
    unsigned long answered_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0, points = 0, address = 1024, master = 1;
    if (argc < 3 || argc > 5 || !ReadNumber(argv[1], 0, 65535, port) || !ReadNumber(argv[2], 1, 65535, points) ||
        (argc > 3 && !ReadNumber(argv[3], 0, 65519, address)) || (argc > 4 && !ReadNumber(argv[4], 0, 65519, master))) {
        std::fprintf(stderr, "usage: %s <port> <points 1-65535> [outstation address] [master address]\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t length = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    std::printf("listening %u\n", unsigned(ntohs(at.sin_port)));
    std::fflush(stdout);

    Outstation outstation{static_cast<unsigned>(points), static_cast<uint16_t>(address), static_cast<uint16_t>(master)};
    int connection = -1;
    size_t sent = 0;  // of the output waiting
    uint8_t buffer[4096];
    while (!stopRequested) {
        pollfd fds[2];
        nfds_t count = 0;
        if (connection < 0) {
            fds[count++] = {listener, POLLIN, 0};
        } else {
            const bool writing = sent < outstation.Out().size();
            fds[count++] = {connection, short(POLLIN | (writing ? POLLOUT : 0)), 0};
        }
        if (poll(fds, count, 200) <= 0) continue;
        if (connection < 0) {
            connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection >= 0) setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            continue;
        }
        bool gone = false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(connection, buffer, sizeof buffer);
            if (n > 0) outstation.OnBytes(buffer, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
        }
        Bytes& out = outstation.Out();
        while (!gone && sent < out.size()) {
            const ssize_t n = send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
            } else {
                if (n < 0 && errno != EAGAIN && errno != EINTR) gone = true;
                break;
            }
        }
        if (sent == out.size()) {
            out.clear();
            sent = 0;
        }
        if (gone) {
            close(connection);
            connection = -1;
            sent = 0;
            outstation.Reset();
        }
    }
    if (connection >= 0) close(connection);
    close(listener);
    return 0;
}
