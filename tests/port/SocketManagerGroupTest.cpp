#include "support/LogCapture.h"
#include "TcpTestSupport.h"

#include "port/SocketManagerGroup.h"
#include "runtime/Watchdog.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

using namespace porttest;
using lumox::test::LogCapture;

namespace {

// A port goes to the thread with the fewest ports; server ports of one number share their
// listener's thread; each connection's bytes go both ways through its port's thread.
TEST(SocketManagerGroupTest, PortsSpreadOverTheThreadsAndAListenerKeepsItsPorts) {
    SocketManagerGroup group(3);
    ASSERT_EQ(group.ThreadCount(), 3u);
    const uint16_t shared = FreePortNumber();
    const uint16_t own = FreePortNumber();
    TestPort first(group, Server(shared, "127.0.0.0"));
    TestPort second(group, Server(own, "0.0.0.0"));
    TestPort third(group, Server(shared, "0.0.0.0"));
    auto fourth = std::make_unique<TestPort>(group, Client(FreePortNumber()));
    for (TestPort* port : {&first, &second, &third, fourth.get()}) port->port->Configure();
    EXPECT_EQ(group.ThreadOf(first.port.get()), 0);
    EXPECT_EQ(group.ThreadOf(second.port.get()), 1);
    EXPECT_EQ(group.ThreadOf(third.port.get()), 0);
    EXPECT_EQ(group.ThreadOf(fourth->port.get()), 2);
    // The client port goes; its thread has the fewest ports again.
    fourth.reset();
    TestPort fifth(group, Server(FreePortNumber(), "0.0.0.0"));
    fifth.port->Configure();
    EXPECT_EQ(group.ThreadOf(fifth.port.get()), 2);

    group.Start();
    ASSERT_TRUE(WaitUntil([&] { return group.ListenerCount() == 3; }, 60000));
    // The most specific mask first: both clients of the shared number from 127.0.0.1.
    const int a = ConnectFrom("127.0.0.1", shared);
    ASSERT_TRUE(WaitUntil([&] { return first.port->IsConnected(); }, 60000));
    const int b = ConnectFrom("127.0.0.1", shared);
    ASSERT_TRUE(WaitUntil([&] { return third.port->IsConnected(); }, 60000));
    const int c = ConnectFrom("127.0.0.1", own);
    ASSERT_TRUE(WaitUntil([&] { return second.port->IsConnected(); }, 60000));
    EXPECT_EQ(group.ConnectionCount(), 3u);
    struct Pair {
        int peer;
        TestPort& port;
    };
    for (Pair pair : {Pair{a, first}, Pair{b, third}, Pair{c, second}}) {
        SendText(pair.peer, "ask");
        std::string got;
        ASSERT_TRUE(WaitUntil([&] { return (got += pair.port.buffers.TakeIn()) == "ask"; }, 60000)) << got;
        pair.port.Write("answer");
        EXPECT_EQ(ReadBytes(pair.peer, 6, 60000), "answer");
    }
    group.Stop();
    EXPECT_FALSE(group.IsRunning());
    for (int peer : {a, b, c}) ::close(peer);
}

// With a select time-out far longer than the test, the threads end only because the stop
// request wakes every one of them, those with ports and those without.
TEST(SocketManagerGroupTest, AStopRequestWakesEveryThread) {
    SocketManagerGroup group(4);
    group.SetSelectTimeoutMs(120000);
    TestPort one(group, Server(FreePortNumber(), "0.0.0.0"));
    TestPort two(group, Server(FreePortNumber(), "0.0.0.0"));
    group.Start();
    ASSERT_TRUE(WaitUntil([&] { return group.IsRunning(); }));
    one.port->Configure();
    two.port->Configure();
    ASSERT_TRUE(WaitUntil([&] { return group.ListenerCount() == 2; }, 60000));
    group.Stop();
    EXPECT_FALSE(group.IsRunning());
}

// A client port on a further thread, which waits for its next delayed port instead of the
// select time-out, retries after 1, 2, 4, 8 and 8 seconds of the retry clock, never before.
TEST(SocketManagerGroupTest, AFurtherThreadRetriesAClientAfterGrowingDelays) {
    LogCapture log("test.port.group.retry");
    const SteadyTime start = SteadyTime() + std::chrono::hours(1);
    std::atomic<int64_t> elapsedMs{0};
    SocketManagerGroup group(2);
    group.SetClock([&] { return start + std::chrono::milliseconds(elapsedMs.load()); });
    TestPort server(group, Server(FreePortNumber(), "0.0.0.0"));
    server.port->Configure();
    TestPort client(group, Client(FreePortNumber()));
    client.port->SetLogger(log.Logger());
    client.port->Configure();
    ASSERT_EQ(group.ThreadOf(client.port.get()), 1);
    group.Start();

    auto failures = [&] { return static_cast<int>(log.Count("retry in")); };
    std::vector<int> delays;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(WaitUntil([&] { return failures() == attempt + 1; }, 60000)) << attempt;
        const std::string line = log.Messages().back();
        delays.push_back(std::stoi(line.substr(line.find("retry in") + 9)));
        // A millisecond before the delay has passed, a pass of every thread starts nothing ...
        elapsedMs += delays.back() * 1000 - 1;
        group.RunOnce();
        EXPECT_EQ(failures(), attempt + 1);
        // ... and once it has passed, the thread tries again by itself.
        elapsedMs += 1;
        group.WakeUp();
    }
    EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 8}));
    group.Stop();
}

// An idle group with a listener and an open connection on every thread waits for work: over a
// second of quiet each thread wakes a few times at most (its watchdog's kick), not every few
// milliseconds for the select time-out. Bytes from the peer still reach the port at once.
TEST(SocketManagerGroupTest, AnIdleThreadWaitsForWorkNotForTheSelectTimeOut) {
    SocketManagerGroup group(2);
    const uint16_t number = FreePortNumber();
    TestPort server(group, Server(number, "0.0.0.0"));
    server.port->Configure();
    group.Start();
    ASSERT_TRUE(WaitUntil([&] { return group.ListenerCount() == 1; }, 60000));
    const int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.port->IsConnected(); }, 60000));

    const auto start = std::chrono::steady_clock::now();
    const std::size_t before = group.PassCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::size_t passes = group.PassCount() - before;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Two threads, at most one pass a second each when idle, plus a spare pass each.
    EXPECT_LE(static_cast<double>(passes), 2 * (seconds + 2)) << passes << " passes in " << seconds << " s";

    SendText(peer, "ask");
    std::string got;
    EXPECT_TRUE(WaitUntil([&] { return (got += server.buffers.TakeIn()) == "ask"; }, 60000)) << got;
    group.Stop();
    ::close(peer);
}

// With a watchdog entry of the group, a thread with nothing to do waits a quarter of the entry's
// time-out (at most 10 s) instead of a second; the rounds of all threads still kick the entry in
// time.
TEST(SocketManagerGroupTest, IdleThreadsWakeOnlyAsOftenAsTheirWatchdogEntryNeeds) {
    struct Case {
        uint32_t timeoutMs;
        int idleWaitMs;
    };
    for (const Case c : {Case{45000, 10000}, Case{8000, 2000}, Case{2000, 1000}, Case{0, 1000}}) {
        SCOPED_TRACE(c.timeoutMs);
        SocketManagerGroup group(3);
        if (c.timeoutMs != 0) group.SetWatchdog(boost::make_shared<Gateway::System::Watchdog>(c.timeoutMs, "SocketManager thread"));
        for (std::size_t i = 0; i < group.ThreadCount(); ++i) EXPECT_EQ(group.IdleWaitMs(i), c.idleWaitMs) << i;
    }

    SocketManagerGroup group(3);
    auto entry = boost::make_shared<Gateway::System::Watchdog>(8000, "SocketManager thread");
    group.SetWatchdog(entry);
    group.Start();
    ASSERT_TRUE(WaitUntil([&] { return group.IsRunning(); }));
    const std::size_t before = group.PassCount();
    const auto start = std::chrono::steady_clock::now();
    // Three rounds of the threads' 2 s waits: the 8 s entry is kicked by each.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(6500)) {
        EXPECT_FALSE(entry->IsExpired());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::size_t passes = group.PassCount() - before;
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Three threads, at most one pass every 2 s each, plus a spare pass each.
    EXPECT_LE(static_cast<double>(passes), 3 * (seconds / 2 + 1)) << passes << " passes in " << seconds << " s";
    group.Stop();
}

}  // namespace
