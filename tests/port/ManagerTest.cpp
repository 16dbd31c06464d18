#include "PortTestSupport.h"
#include "support/LogCapture.h"
#include "TcpTestSupport.h"

#include "port/FakePort.h"
#include "port/Manager.h"
#include "port/PortError.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>

#include <boost/make_shared.hpp>

#include <atomic>

using namespace porttest;
using lumox::test::LogCapture;
using Gateway::ObjectLocator;

namespace {

// A port that counts its passes and may fail on each.
class CountingPort : public FakePort {
public:
    enum Failure { None, PortFailure, OtherFailure };
    CountingPort(Failure failure, std::function<void()> onPass = {})
        : FakePort(new NoPortSetup(), nullptr), failure_(failure), onPass_(std::move(onPass)) {}
    void ReadWrite() override {
        ++passes;
        if (onPass_) onPass_();
        if (failure_ == PortFailure) throw libcpp::Communication::PortError("read", "broken line");
        if (failure_ == OtherFailure) throw std::runtime_error("unexpected");
    }
    std::atomic<int> passes{0};

private:
    Failure failure_;
    std::function<void()> onPass_;
};

}  // namespace

TEST(ManagerTest, ReadWriteModeDecidesWhoDrivesThePort) {
    Manager manager(ObjectLocator::Instance(), SetupNode(), SetupNode());
    manager.SetInterfaces(Parse(kLoopbackInterfaces));
    struct Case {
        const char* mode;
        bool flag;
        bool driven;
        const char* kind;
    } cases[] = {
        {"<ReadWriteMode>auto</ReadWriteMode>", false, true, "tcp"},
        {"<ReadWriteMode>Auto</ReadWriteMode>", true, false, "fake"},
        {"<ReadWriteMode></ReadWriteMode>", true, false, "fake"},
        {"", true, true, "tcp"},
        {"", false, false, "fake"},
    };
    std::size_t driven = 0;
    for (const auto& c : cases) {
        PortPtr port = manager.Create(
            Parse(std::string("<Port class=\"TcpIpClient\"><Interface>lo</Interface>") + c.mode + "</Port>"), c.flag);
        driven += c.driven;
        EXPECT_EQ(manager.GetPortIoThread().Size(), driven) << c.mode << c.flag;
        EXPECT_EQ(dynamic_cast<TcpIpPort*>(port.get()) != nullptr, std::string(c.kind) == "tcp") << c.mode;
    }
    std::ostringstream printed;
    printed << manager;
    EXPECT_EQ(printed.str(), "lo\n\n");
}

TEST(ManagerTest, AFailingPortIsLoggedOncePerPassAndTheOthersAreServed) {
    LogCapture log("test.port.failing");
    PortIoThread thread;
    auto good = std::make_shared<CountingPort>(CountingPort::None);
    auto broken = std::make_shared<CountingPort>(CountingPort::PortFailure);
    auto odd = std::make_shared<CountingPort>(CountingPort::OtherFailure);
    broken->SetLogger(log.Logger());
    odd->SetLogger(log.Logger());
    thread.Add(broken);
    thread.Add(odd);
    thread.Add(good);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(thread.RunPass());
    EXPECT_EQ(good->passes, 5);
    EXPECT_EQ(log.Count("PortIoThread. Fake port - Failed to read, because broken line."), 5u);
    EXPECT_EQ(log.Count("PortIoThread. Fake port - unexpected"), 5u);
}

TEST(ManagerTest, AStopDuringAPassEndsTheThreadAfterThePortBeingServed) {
    PortIoThread thread;
    thread.SetSleepMs(0);
    auto watchdog = boost::make_shared<Gateway::System::Watchdog>(1000, "Port I/O thread");
    thread.SetWatchdog(watchdog);
    auto second = std::make_shared<CountingPort>(CountingPort::None);
    std::shared_ptr<CountingPort> first;
    first = std::make_shared<CountingPort>(CountingPort::None, [&] {
        if (first->passes == 100) thread.RequestStop();
    });
    thread.Add(first);
    thread.Add(second);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, 5000));
    thread.Stop();
    EXPECT_EQ(first->passes, 100);
    EXPECT_EQ(second->passes, 99);
    EXPECT_FALSE(watchdog->IsExpired());
}

// The port I/O thread drives a serial port on a pseudo-terminal while the socket manager
// thread drives a TCP server port: bytes move on both at once.
TEST(ManagerTest, SerialAndTcpPortsMoveBytesTogether) {
    int master = -1, slave = -1;
    char name[256] = {0};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string hardware = std::string("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"") +
                                 name + "\"/></Ports>";
    Manager manager(ObjectLocator::Instance(), Parse(hardware), SetupNode());
    manager.SetInterfaces(Parse(kLoopbackInterfaces));
    const uint16_t number = FreePortNumber();
    PortPtr serial = manager.Create(Parse("<Port class=\"SerialPort\"><Name>1</Name><Baudrate>9600</Baudrate>"
                                          "<DataBits>8</DataBits><StopBits>1</StopBits></Port>"),
                                    true);
    PortPtr tcp = manager.Create(Parse("<Port class=\"TcpIpServer\"><PortNumber>" + std::to_string(number) +
                                       "</PortNumber><Interface>lo</Interface></Port>"),
                                 true);
    auto sockets = boost::make_shared<Gateway::System::Watchdog>(2000, "SocketManager thread");
    manager.GetSocketManager().SetWatchdog(sockets);
    serial->Configure();
    tcp->Configure();
    manager.StartThreads();
    ASSERT_TRUE(WaitUntil([&] { return manager.GetSocketManager().ListenerCount() == 1; }));
    int peer = ConnectFrom("127.0.0.1", number);
    ASSERT_TRUE(WaitUntil([&] { return tcp->IsConnected(); }));

    // Each line's bytes are copied to the other line, as a transparent channel would.
    auto forward = [](Port& from, Port& to) {
        std::vector<uint8_t> bytes;
        Buffer* in = from.GetIoBuffer()->GetIn();
        {
            std::lock_guard<BufferMutex> lock(in->GetMutex());
            while (!in->IsEmpty()) bytes.push_back(static_cast<uint8_t>(in->Pop()));
        }
        if (!bytes.empty()) to.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    // The I/O thread's first pass opens the serial line and flushes what waits on it: the
    // bytes go to the line after that.
    ASSERT_TRUE(WaitUntil([&] { return serial->IsConnected(); }));
    SendText(peer, "from-tcp");
    ASSERT_EQ(::write(master, "from-serial", 11), 11);
    std::string atSerial, atPeer;
    EXPECT_TRUE(WaitUntil([&] {
        forward(*tcp, *serial);
        forward(*serial, *tcp);
        char b[64];
        if (Readable(master, 0)) {
            ssize_t n = ::read(master, b, sizeof b);
            if (n > 0) atSerial.append(b, n);
        }
        if (Readable(peer, 0)) {
            ssize_t n = ::recv(peer, b, sizeof b, 0);
            if (n > 0) atPeer.append(b, n);
        }
        return atSerial.size() >= 8 && atPeer.size() >= 11;
    }));
    EXPECT_EQ(atSerial, "from-tcp");
    EXPECT_EQ(atPeer, "from-serial");
    EXPECT_FALSE(sockets->IsExpired());
    manager.StopThreads();
    EXPECT_FALSE(manager.GetPortIoThread().IsRunning());
    EXPECT_FALSE(manager.GetSocketManager().IsRunning());
    ::close(peer);
    ::close(master);
    ::close(slave);
}

// The pause after a pass follows the sleep setting while a port of the thread is open; while
// none is (a missing serial port stands in as a failed placeholder), the passes only retry
// opening and the thread pauses longer.
TEST(ManagerTest, TheIoThreadPausesLongerWhileNoPortIsOpen) {
    struct Case {
        std::vector<bool> failed;
        uint32_t sleepMs;
        uint32_t pauseMs;
    } cases[] = {
        {{}, 1, PortIoThread::kClosedPauseMs},
        {{true}, 1, PortIoThread::kClosedPauseMs},
        {{true, true}, 1, PortIoThread::kClosedPauseMs},
        {{true, false}, 1, 1},
        {{false}, 20, 20},
        {{true}, 250, 250},
    };
    for (const auto& c : cases) {
        PortIoThread thread;
        thread.SetSleepMs(c.sleepMs);
        for (bool failed : c.failed) thread.Add(std::make_shared<FakePort>(new NoPortSetup(), nullptr, failed));
        EXPECT_EQ(thread.PauseMs(), c.pauseMs) << c.failed.size() << " ports, sleep " << c.sleepMs;
    }
}

// With an open serial line the I/O thread waits on the line's descriptor: with a sleep setting
// of two minutes, bytes from the line, bytes the line could not take at once and a stop request
// are each served as they come, not after the sleep.
TEST(ManagerTest, TheIoThreadWaitsOnTheOpenSerialLineAndWakesForItsWork) {
    int master = -1, slave = -1;
    char name[256] = {0};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    const std::string hardware = std::string("<Ports><Port index=\"1\" type=\"SerialPort\" portfinder=\"fixed\" name=\"") +
                                 name + "\"/></Ports>";
    Manager manager(ObjectLocator::Instance(), Parse(hardware), SetupNode());
    PortPtr serial = manager.Create(Parse("<Port class=\"SerialPort\"><Name>1</Name><Baudrate>115200</Baudrate>"
                                          "<DataBits>8</DataBits><StopBits>1</StopBits></Port>"),
                                    true);
    PortIoThread& thread = manager.GetPortIoThread();
    thread.SetSleepMs(120000);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return serial->IsConnected(); }));

    // from the line
    ASSERT_EQ(::write(master, "from-line", 9), 9);
    std::string received;
    EXPECT_TRUE(WaitUntil([&] {
        Buffer* in = serial->GetIoBuffer()->GetIn();
        std::lock_guard<BufferMutex> lock(in->GetMutex());
        while (!in->IsEmpty()) received.push_back(static_cast<char>(in->Pop()));
        return received == "from-line";
    })) << received;

    // more than the line takes at once (yet what the transmit buffer holds): the rest leaves as
    // the other end reads
    std::vector<uint8_t> block(60000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    serial->Write(block.data(), static_cast<uint32_t>(block.size()));
    std::vector<uint8_t> atLine;
    EXPECT_TRUE(WaitUntil([&] {
        uint8_t chunk[4096];
        ssize_t n;
        while ((n = ::read(master, chunk, sizeof chunk)) > 0) atLine.insert(atLine.end(), chunk, chunk + n);
        return atLine.size() >= block.size();
    })) << atLine.size() << " of " << block.size();
    EXPECT_TRUE(atLine == block);

    // a stop request
    const auto asked = std::chrono::steady_clock::now();
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
    ::close(master);
    ::close(slave);
}

namespace {

// A port whose I/O happens elsewhere, as a TCP/IP port's, open or not.
class DrivenElsewherePort : public FakePort {
public:
    explicit DrivenElsewherePort(bool connected) : FakePort(new NoPortSetup(), nullptr, !connected) {}
    IoWait GetIoWait(int&, short&) override { return IoWait::Nothing; }
};

}  // namespace

// The wait after a pass: while no port needs a pass (every one is driven elsewhere, or there is
// none) the thread waits long, only as long as keeps its watchdog entry kicked; any port that
// needs passes keeps the pace it had.
TEST(ManagerTest, TheIoThreadWaitsLongOnlyWhileNoPortNeedsAPass) {
    enum Kind { ElsewhereOpen, ElsewhereClosed, PassesOpen, PassesClosed };
    struct Case {
        std::vector<Kind> ports;
        uint32_t watchdogMs;  // 0: none
        bool pauseOnly;
        uint32_t timeoutMs;
    } cases[] = {
        {{}, 0, false, PortIoThread::kIdlePauseMs},
        {{ElsewhereClosed}, 0, false, PortIoThread::kIdlePauseMs},
        {{ElsewhereClosed, ElsewhereOpen, ElsewhereClosed}, 45000, false, PortIoThread::kIdlePauseMs},
        {{ElsewhereClosed, ElsewhereOpen}, 1000, false, 500},
        {{ElsewhereClosed}, 1, false, 1},
        {{ElsewhereClosed, PassesClosed}, 0, false, PortIoThread::kClosedPauseMs},
        {{PassesClosed, ElsewhereOpen}, 45000, false, PortIoThread::kClosedPauseMs},
        {{ElsewhereClosed, PassesOpen}, 0, true, 5},
        {{PassesOpen, ElsewhereClosed}, 45000, true, 5},
    };
    for (const auto& c : cases) {
        PortIoThread thread;
        thread.SetSleepMs(5);
        if (c.watchdogMs) thread.SetWatchdog(boost::make_shared<Gateway::System::Watchdog>(c.watchdogMs, "Port I/O thread"));
        for (Kind kind : c.ports) {
            if (kind == ElsewhereOpen || kind == ElsewhereClosed)
                thread.Add(std::make_shared<DrivenElsewherePort>(kind == ElsewhereOpen));
            else
                thread.Add(std::make_shared<FakePort>(new NoPortSetup(), nullptr, kind == PassesClosed));
        }
        const PortIoThread::WaitPlan plan = thread.PlanWait();
        EXPECT_EQ(plan.pauseOnly, c.pauseOnly) << c.ports.size() << " ports, watchdog " << c.watchdogMs;
        EXPECT_EQ(plan.timeoutMs, c.timeoutMs) << c.ports.size() << " ports, watchdog " << c.watchdogMs;
        ASSERT_FALSE(plan.watched.empty());
        EXPECT_EQ(plan.watched.size(), 1u);  // the wake-up descriptor
    }
}

// With only ports driven elsewhere the thread still passes (kicking its watchdog entry), and a
// wake-up ends its long wait at once.
TEST(ManagerTest, AWakeUpEndsTheLongWaitOfTheIoThread) {
    PortIoThread thread;
    std::atomic<int> passes{0};
    class Counting : public DrivenElsewherePort {
    public:
        explicit Counting(std::atomic<int>& passes) : DrivenElsewherePort(false), passes_(passes) {}
        void ReadWrite() override { ++passes_; }

    private:
        std::atomic<int>& passes_;
    };
    thread.Add(std::make_shared<Counting>(passes));
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return passes >= 1; }));
    for (int i = 2; i <= 4; ++i) {
        thread.WakeUp();
        EXPECT_TRUE(WaitUntil([&] { return passes >= i; })) << i;
    }
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
}
