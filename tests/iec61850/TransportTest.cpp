// Socket reads and writes of the provider client: whole counts, interrupted calls repeated,
// and every failure (end of stream, error, time limit) reported as ERROR_SOCKET_IO.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iec61850/ProviderTransport.h"

namespace {

// A connected pair of stream sockets: the transport functions work on mine, and the test plays the
// other side on peer. An end that was not opened stays -1 and is not closed.
struct Pair {
    int mine = -1;
    int peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            mine = fds[0];
            peer = fds[1];
        }
    }
    ~Pair() {
        if (mine >= 0) close(mine);
        ClosePeer();
    }
    void ClosePeer() {
        if (peer >= 0) close(peer);
        // Forgetting the descriptor keeps the destructor from closing it again, by which time the
        // number could belong to something else.
        peer = -1;
    }
};

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Does nothing, but has to be installed: the default action of SIGALRM would end the process.
void Tick(int) {}

}  // namespace

TEST(ProviderTransport, ReadsTheWholeCountFromPieces) {
    Pair pair;
    std::thread writer([&] {
        for (const char* piece : {"ab", "cde", "f"}) {
            // The pauses let the reader see 2, 3 and 1 bytes in turn, so it has to go on after
            // short reads to reach 6.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_GT(write(pair.peer, piece, std::char_traits<char>::length(piece)), 0);
        }
    });
    char got[6];
    EXPECT_EQ(socket_read(pair.mine, got, 6, 5000), 6);
    writer.join();
    EXPECT_EQ(std::string(got, 6), "abcdef");
}

TEST(ProviderTransport, NothingArrivingEndsWithinTheLimit) {
    Pair pair;
    char got[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_read(pair.mine, got, 4, 200), ERROR_SOCKET_IO);
    // Proves that the read really waited and did not fail at once; 0.19 leaves a little room below
    // the 200 ms.
    EXPECT_GE(Since(start), 0.19);
    EXPECT_LT(Since(start), 5.0);
}

TEST(ProviderTransport, TheEndOfTheStreamInsideARecord) {
    Pair pair;
    ASSERT_EQ(write(pair.peer, "ab", 2), 2);
    pair.ClosePeer();
    char got[4];
    EXPECT_EQ(socket_read(pair.mine, got, 4, 5000), ERROR_SOCKET_IO);
}

TEST(ProviderTransport, WritingToAClosedPeerRaisesNoSignal) {
    Pair pair;
    pair.ClosePeer();
    const char data[8] = {};
    EXPECT_EQ(socket_write(pair.mine, data, sizeof data, 1000), ERROR_SOCKET_IO);  // still alive: no SIGPIPE
}

TEST(ProviderTransport, APeerThatStopsReadingEndsTheWriteWithinTheLimit) {
    Pair pair;
    // Sixteen megabytes, far more than the socket buffers take, so the write has to block with
    // nobody reading.
    const std::vector<char> data(16 * 1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_write(pair.mine, data.data(), static_cast<int>(data.size()), 300), ERROR_SOCKET_IO);
    EXPECT_LT(Since(start), 5.0);
}

TEST(ProviderTransport, InterruptedWaitsAreRepeated) {
    struct sigaction action {};
    action.sa_handler = Tick;  // without SA_RESTART: each tick interrupts the wait
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // First tick after 5 ms and then every 5 ms, so about 30 ticks fall into the 150 ms before the
    // data comes.
    itimerval every5ms{{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every5ms, nullptr), 0);
    Pair pair;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(write(pair.peer, "wxyz", 4), 4);
    });
    char got[4];
    EXPECT_EQ(socket_read(pair.mine, got, 4, 5000), 4);
    writer.join();
    itimerval off{};
    // The timer is stopped before the old handler returns, or a late tick would meet the default
    // action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(std::string(got, 4), "wxyz");
}
