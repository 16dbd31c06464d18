#include "support/LogCapture.h"
#include "PortTestSupport.h"
#include "TcpTestSupport.h"

#include "port/PortError.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <vector>

using namespace porttest;
using lumox::test::LogCapture;

TEST(SocketManagerTest, ClientMaskTable) {
    struct Case {
        const char* mask;
        const char* remote;
        bool allowed;
    } cases[] = {
        {"0.0.0.0", "10.1.2.3", true},       {"192.168.0.0", "192.168.7.9", true},
        {"192.168.0.0", "192.169.0.1", false}, {"10.1.2.0", "10.1.2.77", true},
        {"10.1.2.0", "10.1.3.77", false},    {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},     {"10.0.5.0", "10.0.5.1", true},
        {"10.0.5.0", "10.1.5.1", false},     {"127.0.1.0", "127.0.1.7", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SocketManagerImpl::IsClientAllowed(IpAddress(c.mask), IpAddress(c.remote)), c.allowed)
            << c.mask << " " << c.remote;
}

TEST(SocketManagerTest, ServerPortsShareAListenerAndClientsGoByMask) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort any(manager, Server(number, "0.0.0.0"));
    TestPort narrow(manager, Server(number, "127.0.1.0"));
    any.port->Configure();
    narrow.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));

    int first = ConnectFrom("127.0.1.7", number);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return narrow.port->IsConnected(); }));
    EXPECT_FALSE(any.port->IsConnected());

    // The narrow port is busy and the open one free: the second client from the narrow
    // network goes to the open port, and the first keeps its connection.
    int second = ConnectFrom("127.0.1.8", number);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return any.port->IsConnected(); }));
    EXPECT_TRUE(narrow.port->IsConnected());

    SendText(first, "to-narrow");
    SendText(second, "to-any");
    std::string narrowGot, anyGot;
    PumpUntil(manager, [&] {
        narrowGot += narrow.buffers.TakeIn();
        anyGot += any.buffers.TakeIn();
        return narrowGot.size() >= 9 && anyGot.size() >= 6;
    });
    EXPECT_EQ(narrowGot, "to-narrow");
    EXPECT_EQ(anyGot, "to-any");

    narrow.Write("reply");
    PumpUntil(manager, [&] { return narrow.buffers.out.IsEmpty(); });
    EXPECT_EQ(ReadBytes(first, 5), "reply");
    ::close(first);
    ::close(second);
}

TEST(SocketManagerTest, ClientOutsideTheMaskIsRefusedAndTheListenerGoesOn) {
    LogCapture log("Gateway.Port.SocketManager");
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "127.0.3.0"));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));

    int outsider = ConnectFrom("127.0.4.1", number);
    ASSERT_GE(outsider, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return log.Count("remote ip (127.0.4.1) not allowed") == 1u; }));
    EXPECT_TRUE(PeerClosed(outsider));
    EXPECT_FALSE(port.port->IsConnected());
    EXPECT_EQ(log.Count("Failed to add incoming connection, because remote ip (127.0.4.1) not allowed."), 1u);
    // Refusals that repeat are counted, not logged one by one.
    for (int i = 0; i < 3; ++i) {
        const int again = ConnectFrom("127.0.4.2", number);
        ASSERT_GE(again, 0);
        EXPECT_TRUE(PumpUntil(manager, [&] { return PeerClosed(again, 20); }));
        ::close(again);
    }
    EXPECT_EQ(log.Count("not allowed"), 1u) << ::testing::PrintToString(log.Lines());

    int insider = ConnectFrom("127.0.3.9", number);
    ASSERT_GE(insider, 0);
    EXPECT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    ::close(outsider);
    ::close(insider);
}

TEST(SocketManagerTest, SecondMatchingClientReplacesTheFirst) {
    LogCapture log("test.port.replace");
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->SetLogger(log.Logger());
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
    int first = ConnectFrom("127.0.0.2", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    int second = ConnectFrom("127.0.0.3", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return log.Count("force close old connection.") == 1u; }));
    EXPECT_TRUE(PeerClosed(first));
    EXPECT_TRUE(port.port->IsConnected());
    EXPECT_EQ(port.closed, 1);
    EXPECT_EQ(port.opened, 2);
    port.Write("new");
    PumpUntil(manager, [&] { return port.buffers.out.IsEmpty(); });
    EXPECT_EQ(ReadBytes(second, 3), "new");
    ::close(first);
    ::close(second);
}

TEST(SocketManagerTest, ClientRetriesAfterGrowingDelaysAndStartsOverAfterAConnection) {
    LogCapture log("test.port.retry");
    FakeClock clock;
    SocketManagerImpl manager;
    manager.SetClock(clock.Fn());
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Client(number));
    port.port->SetLogger(log.Logger());
    port.port->Configure();

    auto failures = [&] { return static_cast<int>(log.Count("retry in")); };
    std::vector<int> delays;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(PumpUntil(manager, [&] { return failures() == attempt + 1; })) << attempt;
        const std::string line = log.Messages().back();
        delays.push_back(std::stoi(line.substr(line.find("retry in") + 9)));
        // Nothing happens before the delay has passed.
        for (int i = 0; i < 5; ++i) manager.RunOnce();
        EXPECT_EQ(failures(), attempt + 1);
        clock.Advance(std::chrono::seconds(delays.back()));
    }
    EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 8}));
    // The failure is a WARN once; the later tries are counted (each in the debug log).
    const std::string failed = "Failed to connect to 127.0.0.1:" + std::to_string(number);
    EXPECT_EQ(log.Count("WARN " + failed), 1u) << testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("DEBUG " + failed + ", retry in"), 4u);

    // The server comes up: the port connects on its next attempt, and the count is told ...
    int listener = ListenOn(number);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    EXPECT_EQ(log.Count("INFO " + failed + ": 4 more times"), 1u) << testing::PrintToString(log.Lines());
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // ... and after it loses that connection, it waits 1 s again.
    ::close(peer);
    ::close(listener);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
    EXPECT_FALSE(port.port->IsConnected());
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(PumpUntil(manager, [&] { return failures() == 6; }));
    const std::string line = log.Messages().back();
    EXPECT_NE(line.find("retry in 2 seconds"), std::string::npos) << line;
    // ... a failure after a connection is told in full again.
    EXPECT_EQ(log.Count("WARN " + failed), 2u);
}

TEST(SocketManagerTest, ClientReconnectsAfterThePeerRestarts) {
    FakeClock clock;
    SocketManagerImpl manager;
    manager.SetClock(clock.Fn());
    const uint16_t number = FreePortNumber();
    int listener = ListenOn(number);
    ASSERT_GE(listener, 0);
    TestPort port(manager, Client(number));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    int peer = accept(listener, nullptr, nullptr);
    SendText(peer, "hello");
    std::string got;
    PumpUntil(manager, [&] { return (got += port.buffers.TakeIn()).size() >= 5; });
    EXPECT_EQ(got, "hello");

    // The peer goes away and comes back.
    ::close(peer);
    ::close(listener);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
    listener = ListenOn(number);
    ASSERT_GE(listener, 0);
    for (int i = 0; i < 5; ++i) manager.RunOnce();
    EXPECT_FALSE(port.port->IsConnected());
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    peer = accept(listener, nullptr, nullptr);
    port.Write("again");
    PumpUntil(manager, [&] { return port.buffers.out.IsEmpty(); });
    EXPECT_EQ(ReadBytes(peer, 5), "again");
    EXPECT_EQ(port.opened, 2);
    ::close(peer);
    ::close(listener);
}

TEST(SocketManagerTest, APeerThatStopsReadingBlocksNoOtherPort) {
    SocketManagerImpl manager;
    const uint16_t slowNumber = FreePortNumber();
    const uint16_t fastNumber = FreePortNumber();
    TestPort slow(manager, Server(slowNumber, "0.0.0.0"));
    TestPort fast(manager, Server(fastNumber, "0.0.0.0"));
    slow.port->Configure();
    fast.port->Configure();
    manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return manager.ListenerCount() == 2; }));
    int slowPeer = ConnectFrom("127.0.0.1", slowNumber);
    int fastPeer = ConnectFrom("127.0.0.1", fastNumber);
    // The slow peer's receive buffer stays small and is never read.
    const int small = 4096;
    setsockopt(slowPeer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(WaitUntil([&] { return slow.port->IsConnected() && fast.port->IsConnected(); }));

    // More than the kernel's largest send and receive buffers on loopback take together once
    // the reader stops, so the slow port keeps bytes queued however quickly they are moved.
    const std::string block(60000, 'x');
    for (int round = 0; round < 150; ++round) {
        slow.Write(block);
        const std::string ping = "ping" + std::to_string(round % 10);
        fast.Write(ping);
        ASSERT_EQ(ReadBytes(fastPeer, ping.size(), 2000), ping) << "round " << round;
    }
    // The slow connection is still up, with bytes still queued for it.
    EXPECT_TRUE(manager.HasConnection(slow.port.get()));
    EXPECT_FALSE(slow.buffers.out.IsEmpty());
    manager.Stop();
    ::close(slowPeer);
    ::close(fastPeer);
}

// The peer's end goes with RST (SO_LINGER with time 0).
void ResetFromPeer(int peer) {
    linger hard{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
}

// The port writes on, pass after pass, until its connection closed (at most 50 passes).
void WriteUntilClosed(SocketManagerImpl& manager, TestPort& port) {
    for (int i = 0; i < 50 && port.closed == 0; ++i) {
        port.Write(std::string(1000, 'y'));
        manager.RunOnce();
    }
}

TEST(SocketManagerTest, AVanishedPeerRaisesNoSignalAndClosesTheConnection) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
    int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    // Reset the connection, then keep writing: SIGPIPE would end this test program.
    ResetFromPeer(peer);
    WriteUntilClosed(manager, port);
    EXPECT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
    EXPECT_FALSE(port.port->IsConnected());
    EXPECT_FALSE(manager.HasConnection(port.port.get()));
}

TEST(SocketManagerTest, ManualOverrideKeepsAClientFromConnecting) {
    LogCapture log("test.port.override");
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    int listener = ListenOn(number);
    SetupNode node = XMLNode::parseString("<Port class=\"TcpIpClient\"><ManualOverride>true</ManualOverride></Port>");
    TestPort port(manager, Client(number, node));
    port.port->SetLogger(log.Logger());
    EXPECT_TRUE(port.port->IsManualOverride());
    port.port->Configure();
    for (int i = 0; i < 20; ++i) manager.RunOnce();
    EXPECT_FALSE(port.port->IsConnected());
    // A held port is in its normal state (a unit standing by): no error, no line at INFO.
    EXPECT_EQ(log.Count("DEBUG Failed to connect, because manual override."), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("INFO"), 0u) << ::testing::PrintToString(log.Lines());
    EXPECT_FALSE(Readable(listener, 0));
    ::close(listener);
}

TEST(SocketManagerTest, ManualOverrideClosesAnOpenConnectionAtItsNextData) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
    int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    port.port->SetManualOverride(true);
    SendText(peer, "z");
    EXPECT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
    EXPECT_TRUE(PeerClosed(peer));
    // New clients are not taken while the override is on: refused at INFO (the port's normal
    // state while its unit stands by), the first logged and the others counted.
    LogCapture log("Gateway.Port.SocketManager");
    int again = ConnectFrom("127.0.0.1", number);
    EXPECT_TRUE(PumpUntil(manager, [&] { return PeerClosed(again, 20); }));
    for (int i = 0; i < 3; ++i) {
        const int more = ConnectFrom("127.0.0.1", number);
        ASSERT_GE(more, 0);
        EXPECT_TRUE(PumpUntil(manager, [&] { return PeerClosed(more, 20); }));
        ::close(more);
    }
    EXPECT_FALSE(port.port->IsConnected());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO Incoming connection from 127.0.0.1 refused: the port is "
                                                    "held (manual override)"});
    ::close(peer);
    ::close(again);
}

TEST(SocketManagerTest, IdentificationBytesAreTheFirstBytesOfEveryConnection) {
    SocketManagerImpl manager;
    const std::string cases[] = {
        "<GprsDeviceIdentification inUse=\"1\"><![CDATA[ID:unit-7\n]]></GprsDeviceIdentification>",
        "<GprsDeviceIdentification inUse=\"0\"><![CDATA[ID:unit-7]]></GprsDeviceIdentification>",
        "<GprsDeviceIdentification><![CDATA[ID:unit-7]]></GprsDeviceIdentification>",
        "<GprsDeviceIdentification inUse=\"1\"></GprsDeviceIdentification>",
    };
    const std::string expected[] = {"ID:unit-7\n", "", "", ""};
    for (int i = 0; i < 4; ++i) {
        SetupNode node = XMLNode::parseString(("<Port class=\"TcpIpServer\">" + cases[i] + "</Port>").c_str());
        ASSERT_FALSE(node.isEmpty());
        const uint16_t n = FreePortNumber();
        TestPort port(manager, Server(n, "0.0.0.0", node));
        port.Write("stale");  // dropped when the connection opens
        port.port->Configure();
        ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
        int peer = ConnectFrom("127.0.0.1", n);
        ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
        port.Write("DATA");
        PumpUntil(manager, [&] { return port.buffers.out.IsEmpty(); });
        EXPECT_EQ(ReadBytes(peer, expected[i].size() + 4), expected[i] + "DATA") << i;
        ::close(peer);
        port.port.reset();
        EXPECT_EQ(manager.ListenerCount(), 0u);
    }
}

TEST(SocketManagerTest, RegisterTwiceStartsOnceAndConfigureTwiceRegistersOnce) {
    LogCapture log("Gateway.Port.SocketManager");
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->Configure();
    port.port->Configure();
    EXPECT_EQ(log.Count("already registered"), 0u);
    manager.Register(port.port.get());
    EXPECT_EQ(log.Count("Register() Port 0.0.0.0:" + std::to_string(number) + " already registered "), 1u);
    manager.RunOnce();
    EXPECT_EQ(manager.ListenerCount(), 1u);
}

TEST(SocketManagerTest, APortThatGoesAwayLeavesNothingBehind) {
    FakeClock clock;
    SocketManagerImpl manager;
    manager.SetClock(clock.Fn());
    const uint16_t number = FreePortNumber();
    {
        TestPort retrying(manager, Client(FreePortNumber()));
        retrying.port->Configure();
        ASSERT_TRUE(PumpUntil(manager, [&] { return manager.DelayedCount() == 1; }));
    }
    EXPECT_EQ(manager.DelayedCount(), 0u);
    int listener = ListenOn(number);
    {
        TestPort connected(manager, Client(number));
        connected.port->Configure();
        ASSERT_TRUE(PumpUntil(manager, [&] { return connected.port->IsConnected(); }));
    }
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    EXPECT_EQ(manager.DelayedCount(), 0u);
    clock.Advance(std::chrono::seconds(10));
    for (int i = 0; i < 5; ++i) manager.RunOnce();
    ::close(listener);
}

TEST(SocketManagerTest, GetIoServiceIsRefused) {
    SocketManagerImpl manager;
    EXPECT_THROW(manager.GetIoService(), std::logic_error);
    EXPECT_THROW(manager.CloseSocket(-1), libcpp::Communication::PortError);
}

// Above 1024 descriptors at once: pairs of server and client ports of one manager, each
// server port on its own listener.
TEST(SocketManagerTest, ManyConnectionsAboveTheOldDescriptorLimit) {
    constexpr int kPairs = 600;  // 600 listeners + 1200 connections
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = 4096;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 3000)  // with a lease per number
        GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max << " is too low";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur) {
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }

    // Distinct free port numbers below the ephemeral range, each leased machine-wide for the life
    // of the process as FreePortNumber leases its own (taken once, so a repeated run reuses them):
    // first from the numbers just under the range that FreePortNumber never hands out (so many
    // would otherwise thin out the numbers of the tests running beside this one), the rest from
    // FreePortNumber when another run of this test, of another build on this machine, holds those.
    static const std::vector<uint16_t> numbers = [] {
        std::vector<uint16_t> leased;
        for (uint16_t candidate = 32000; candidate < 32768 && leased.size() < static_cast<size_t>(kPairs); ++candidate) {
            if (!lumox::test::freeport::TakeLease(candidate)) continue;
            const int s = ListenOn(candidate);
            if (s < 0) continue;
            ::close(s);
            leased.push_back(candidate);
        }
        while (leased.size() < static_cast<size_t>(kPairs)) leased.push_back(FreePortNumber());
        return leased;
    }();

    SocketManagerImpl manager;
    std::vector<std::unique_ptr<TestPort>> servers, clients;
    for (int i = 0; i < kPairs; ++i) {
        servers.push_back(std::make_unique<TestPort>(manager, Server(numbers[i], "0.0.0.0")));
        servers.back()->port->Configure();
    }
    manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return manager.ListenerCount() == kPairs; }, 60000)) << manager.ListenerCount();
    for (int i = 0; i < kPairs; ++i) {
        clients.push_back(std::make_unique<TestPort>(manager, Client(numbers[i])));
        clients.back()->port->Configure();
    }
    ASSERT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 2 * kPairs; }, 60000))
        << manager.ConnectionCount();

    for (int i = 0; i < kPairs; ++i) clients[i]->Write("m" + std::to_string(i));
    std::vector<std::string> got(kPairs);
    const bool all = WaitUntil(
        [&] {
            bool done = true;
            for (int i = 0; i < kPairs; ++i) {
                got[i] += servers[i]->buffers.TakeIn();
                done = done && got[i].size() >= ("m" + std::to_string(i)).size();
            }
            return done;
        },
        60000);
    manager.Stop();
    ASSERT_TRUE(all);
    for (int i = 0; i < kPairs; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
    clients.clear();
    servers.clear();
    setrlimit(RLIMIT_NOFILE, &limit);
}

// With a select time-out far longer than the test, every step below is taken only because the
// socket manager's wait is woken: a new port, bytes queued by the port, a close, and the stop.
TEST(SocketManagerTest, QueuedWorkAndTheStopWakeTheWaitingThread) {
    SocketManagerImpl manager;
    manager.SetSelectTimeoutMs(120000);
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    manager.Start();
    ASSERT_TRUE(WaitUntil([&] { return manager.IsRunning(); }));
    port.port->Configure();
    ASSERT_TRUE(WaitUntil([&] { return manager.ListenerCount() == 1; }, 60000));
    int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitUntil([&] { return port.port->IsConnected(); }, 60000));

    for (int round = 0; round < 20; ++round) {
        const std::string ask = "ask" + std::to_string(round % 10);
        SendText(peer, ask);
        std::string got;
        ASSERT_TRUE(WaitUntil([&] { return (got += port.buffers.TakeIn()) == ask; }, 60000)) << got;
        port.Write("answer" + std::to_string(round % 10));
        ASSERT_EQ(ReadBytes(peer, 7, 60000), "answer" + std::to_string(round % 10)) << "round " << round;
    }
    port.port->Close("done");
    EXPECT_TRUE(PeerClosed(peer, 60000));

    const auto before = std::chrono::steady_clock::now();
    manager.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    EXPECT_FALSE(manager.IsRunning());
    ::close(peer);
}

// Bytes written while the manager's thread waits go out on the writer's thread; what the socket
// cannot take stays queued, in order, for the manager's passes.
TEST(SocketManagerTest, AWriteGoesOutOnTheWritersThreadWhileTheManagerWaits) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
    int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));

    // No pass runs from here on until the large block.
    port.Write("answer");
    EXPECT_TRUE(port.buffers.out.IsEmpty());
    EXPECT_EQ(ReadBytes(peer, 6, 5000), "answer");

    // One send takes at most one chunk.
    std::string block(60000, 'x');
    for (std::size_t i = 0; i < block.size(); i += 1000) block[i] = static_cast<char>('a' + (i / 1000) % 26);
    port.Write(block);
    EXPECT_FALSE(port.buffers.out.IsEmpty());
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < block.size() && std::chrono::steady_clock::now() < end) {
        manager.RunOnce();
        char b[65536];
        const ssize_t r = recv(peer, b, sizeof b, MSG_DONTWAIT);
        if (r > 0) got.append(b, static_cast<std::size_t>(r));
    }
    EXPECT_TRUE(got == block) << got.size() << " of " << block.size() << " bytes";
    ::close(peer);
}

// A peer's orderly close (FIN, or RST) ends the connection at INFO on the port's logger; nothing
// is logged as an error, neither when the peer closes while the port still sends.
TEST(SocketManagerTest, APeersCloseIsNoError) {
    struct Case {
        const char* name;
        bool shutdownFirst;
        bool reset;
        bool sending;
    };
    const Case cases[] = {
        {"FIN", false, false, false},
        {"shutdown, then close", true, false, false},
        {"RST", false, true, false},
        {"RST while the port sends", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture all;
        SocketManagerImpl manager;
        const uint16_t number = FreePortNumber();
        TestPort port(manager, Server(number, "0.0.0.0"));
        port.port->SetLogger(log4cxx::Logger::getLogger("test.port.close"));
        port.port->Configure();
        ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
        int peer = ConnectFrom("127.0.0.1", number);
        ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
        if (c.shutdownFirst) ::shutdown(peer, SHUT_WR);
        if (c.reset) {
            ResetFromPeer(peer);
        } else {
            ::close(peer);
        }
        if (c.sending) WriteUntilClosed(manager, port);
        EXPECT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
        EXPECT_EQ(all.Count("ERROR"), 0u) << ::testing::PrintToString(all.Lines());
        // "closed by the peer" or "reset by the peer": Linux may report a reset as the end of the
        // stream.
        EXPECT_EQ(all.Count("INFO Close connection, "), 1u) << ::testing::PrintToString(all.Lines());
        EXPECT_EQ(all.Count(" by the peer"), 1u) << ::testing::PrintToString(all.Lines());
        if (!c.reset) {
            EXPECT_EQ(all.Count("INFO Close connection, closed by the peer"), 1u);
        }
    }
}

// Each connection gets its own serial, under which bytes are read and written and the connection
// is closed: a write or a close meant for the last connection leaves the next one alone.
TEST(SocketManagerTest, WritesAndClosesForAConnectionNeverReachTheNextOne) {
    SocketManagerImpl manager;
    const uint16_t number = FreePortNumber();
    TestPort port(manager, Server(number, "0.0.0.0"));
    port.port->Configure();
    ASSERT_TRUE(PumpUntil(manager, [&] { return manager.ListenerCount() == 1; }));
    int first = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    const uint64_t old = port.port->GetConnectionSerial();
    SendText(first, "old");
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.buffers.in.Size() == 3; }));
    ::close(first);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.closed == 1; }));
    int second = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(PumpUntil(manager, [&] { return port.port->IsConnected(); }));
    const uint64_t serial = port.port->GetConnectionSerial();
    EXPECT_NE(serial, old);
    // The bytes of the old connection are gone with it.
    uint8_t bytes[8];
    uint64_t from = 0;
    EXPECT_EQ(port.port->TakeReceived(bytes, sizeof bytes, from), 0u);
    EXPECT_EQ(from, serial);
    const uint8_t answer[] = {'a', 'b'};
    EXPECT_FALSE(port.port->WriteToConnection(old, answer, sizeof answer));
    port.port->CloseConnection(old, "meant for the old connection");
    EXPECT_TRUE(port.buffers.out.IsEmpty());
    EXPECT_TRUE(port.port->WriteToConnection(serial, answer, sizeof answer));
    PumpUntil(manager, [&] { return port.buffers.out.IsEmpty(); });
    EXPECT_EQ(ReadBytes(second, 2), "ab");
    EXPECT_TRUE(port.port->IsConnected());
    EXPECT_EQ(port.closed, 1);
    port.port->CloseConnection(serial, "meant for this one");
    EXPECT_TRUE(PumpUntil(manager, [&] { return port.closed == 2; }));
    EXPECT_TRUE(PeerClosed(second));
    ::close(second);
}
