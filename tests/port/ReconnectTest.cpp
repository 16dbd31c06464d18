// A server port whose client comes again: a slave on a thread of its own (as a channel's) takes
// each request with the connection it came on and answers on that connection. One table, {a
// client that reconnects while a request is in flight, two connections from the same client in
// quick succession, a client that closes and reconnects at once}, many rounds each, with the
// socket manager's thread running: every request is answered once, on its own connection; the
// replaced connection is closed and gets no answer meant for the new one, and the new one none
// of the old one's.
#include "TcpTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace porttest;

namespace reconnect {

// Requests are lines, each answered with itself on the connection it came on. The slave reads and
// answers while it holds the receive buffer's lock, as the framings of the slaves do. A line
// that starts with "slow" is answered only once the port holds a later connection than the one
// it came on (the client reconnected meanwhile); one that starts with "busy" keeps the lock for
// a while before its answer, as a request that takes its time does.
class LineSlave {
public:
    explicit LineSlave(Port& port) : port_(port) {
        port_.ConnectDataReceived([this] { Wake(); });
        port_.ConnectConnectionClosed([this] { Wake(); });
        port_.ConnectPortOpened([this] { Wake(); });
        thread_ = std::thread([this] { Run(); });
    }
    ~LineSlave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Requests taken so far.
    int Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    // Answers the port refused because their connection was gone.
    int Dropped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            woken_ = true;
        }
        wake_.notify_all();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            // Woken by the port; the time-out only brings the held answer to its check.
            wake_.wait_for(lock, std::chrono::milliseconds(held_.empty() ? 1000 : 5), [this] { return woken_ || stop_; });
            woken_ = false;
            lock.unlock();
            Serve();
            lock.lock();
        }
    }

    void Serve() {
        std::lock_guard<BufferMutex> reading(port_.GetIoBuffer()->GetIn()->GetMutex());
        uint8_t bytes[512];
        uint64_t serial = 0;
        for (uint32_t n = 0; (n = port_.TakeReceived(bytes, sizeof bytes, serial)) != 0;) {
            std::string& line = partial_[serial];
            for (uint32_t i = 0; i < n; ++i) {
                line.push_back(static_cast<char>(bytes[i]));
                if (bytes[i] != '\n') continue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++taken_;
                }
                if (line.rfind("slow", 0) == 0) {
                    held_.emplace(serial, line);
                } else {
                    if (line.rfind("busy", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    Answer(serial, line);
                }
                line.clear();
            }
        }
        for (auto it = held_.begin(); it != held_.end();) {
            if (port_.GetConnectionSerial() == it->first) {
                ++it;
                continue;
            }
            Answer(it->first, it->second);
            partial_.erase(it->first);
            it = held_.erase(it);
        }
    }

    void Answer(uint64_t serial, const std::string& line) {
        if (port_.WriteToConnection(serial, reinterpret_cast<const uint8_t*>(line.data()),
                                    static_cast<uint32_t>(line.size())))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++dropped_;
    }

    Port& port_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stop_ = false;
    int taken_ = 0;
    int dropped_ = 0;
    // Only the slave's thread uses these.
    std::map<uint64_t, std::string> partial_;
    std::multimap<uint64_t, std::string> held_;
    std::thread thread_;
};

// Reads up to the end of one line within ms; what was read.
std::string ReadLine(int s, int ms = 30000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while ((got.empty() || got.back() != '\n') && std::chrono::steady_clock::now() < end) {
        if (!Readable(s, 20)) continue;
        char c = 0;
        const ssize_t r = recv(s, &c, 1, 0);
        if (r <= 0) break;
        got.push_back(c);
    }
    return got;
}

// All the peer sent before it closed the connection, within ms; "(open)" appended when it did
// not close.
std::string ReadToClose(int s, int ms = 30000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (!Readable(s, 20)) continue;
        char b[256];
        const ssize_t r = recv(s, b, sizeof b, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return got;
        if (r > 0) got.append(b, static_cast<std::size_t>(r));
    }
    return got + "(open)";
}

enum class Comes { ReconnectsWhileARequestIsInFlight, ConnectsTwiceInQuickSuccession, ClosesAndReconnectsAtOnce };

struct Case {
    const char* name;
    Comes client;
};

const Case kCases[] = {
    {"a client that reconnects while a request is in flight", Comes::ReconnectsWhileARequestIsInFlight},
    {"two connections from the same client in quick succession", Comes::ConnectsTwiceInQuickSuccession},
    {"a client that closes and reconnects at once", Comes::ClosesAndReconnectsAtOnce},
};

constexpr int kRounds = 40;

TEST(ReconnectTest, EachRequestIsAnsweredOnceOnItsOwnConnection) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort server(manager, Server(number, "0.0.0.0"));
    LineSlave slave(*server.port);
    manager.Start();
    server.port->Configure();
    ASSERT_TRUE(WaitUntil([&] { return manager.ListenerCount() == 1; }));

    int open = ConnectFrom("127.0.0.1", number);
    ASSERT_GE(open, 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string tag = std::to_string(round);
            // The old connection is the port's (it has been answered) before the client comes again.
            SendText(open, "before " + tag + "\n");
            ASSERT_EQ(ReadLine(open), "before " + tag + "\n");
            int next = -1;
            std::string oldGets;
            switch (c.client) {
                case Comes::ReconnectsWhileARequestIsInFlight: {
                    const int taken = slave.Taken();
                    SendText(open, "slow " + tag + "\n");
                    ASSERT_TRUE(WaitUntil([&] { return slave.Taken() == taken + 1; }));
                    next = ConnectFrom("127.0.0.1", number);
                    // The answer of the old connection's request goes nowhere: that connection
                    // is closed, and the new one never gets it.
                    oldGets = ReadToClose(open);
                    break;
                }
                case Comes::ConnectsTwiceInQuickSuccession: {
                    // The second connection comes while the slave works on the first one's
                    // request: that answer reaches the first connection or nothing.
                    const int taken = slave.Taken();
                    SendText(open, "busy " + tag + "\n");
                    ASSERT_TRUE(WaitUntil([&] { return slave.Taken() == taken + 1; }));
                    next = ConnectFrom("127.0.0.1", number);
                    oldGets = ReadToClose(open);
                    if (oldGets == "busy " + tag + "\n") oldGets.clear();
                    break;
                }
                case Comes::ClosesAndReconnectsAtOnce:
                    ::close(open);
                    open = -1;
                    next = ConnectFrom("127.0.0.1", number);
                    break;
            }
            ASSERT_GE(next, 0);
            EXPECT_EQ(oldGets, "");
            if (open >= 0) ::close(open);
            open = next;
            // The new connection's requests, sent at once, are answered on it, each once and in
            // order: nothing of the old connection comes before or between them.
            SendText(open, "first " + tag + "\n");
            SendText(open, "second " + tag + "\n");
            ASSERT_EQ(ReadLine(open), "first " + tag + "\n");
            ASSERT_EQ(ReadLine(open), "second " + tag + "\n");
        }
    }
    // Every held answer was refused by the port (one per round of the first case), and so were
    // the busy answers that came after their connection was replaced.
    EXPECT_TRUE(WaitUntil([&] { return slave.Dropped() >= kRounds; })) << slave.Dropped();
    EXPECT_LE(slave.Dropped(), 2 * kRounds);
    ::close(open);
    manager.Stop();
}

}  // namespace reconnect
