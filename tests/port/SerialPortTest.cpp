// Serial ports over pseudo-terminal pairs: the port opens the terminal side, the test plays
// the peer on the controlling side.
#include "PortTestSupport.h"
#include "port/Manager.h"
#include "port/PortError.h"
#include "port/PosixSerialPort.h"
#include "port/SerialTermios.h"
#include "port/ThreadSafeBuffer.h"

#include "support/LogCapture.h"
#include "runtime/Metrics.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

using namespace libcpp::Communication;
using namespace Gateway::Port;
using namespace std::chrono_literals;
using porttest::FakeClock;

namespace {

// Holds both ends of one pseudo-terminal. The slave end stays open here beside the port's own
// descriptor, so the pair survives the port closing and reopening, and a test can inspect the
// terminal settings through it.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty() {
        char buffer[128];
        // openpty writes the path of the slave side into buffer; that path is what the finders
        // hand to the port as its device.
        if (openpty(&master, &slave, buffer, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        name = buffer;
        // Without O_NONBLOCK a read on the master would block when the port has sent nothing, and
        // Receive could not keep its deadline.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { Drop(); }
    // Closing the master hangs up the terminal, so a descriptor the port still holds gets an
    // input/output error on its next write. The members go back to -1 so that the destructor after
    // an explicit Drop closes nothing a second time.
    void Drop() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        master = slave = -1;
    }
    void Send(const std::vector<uint8_t>& bytes) const {
        // A short or failed write is recorded as a test failure, but ASSERT_EQ returns from Send
        // alone; the calling test goes on.
        ASSERT_EQ(ssize_t(bytes.size()), write(master, bytes.data(), bytes.size()));
    }
    // Reads what the port sent, waiting up to a second for count bytes.
    std::vector<uint8_t> Receive(size_t count) const {
        // On a time-out the result is simply shorter than count, so the caller has to compare its
        // size or content.
        std::vector<uint8_t> got;
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            uint8_t buffer[4096];
            // The read is capped at the bytes still wanted: whatever the port sent beyond count
            // stays in the terminal for the next Receive.
            ssize_t n = read(master, buffer, std::min(sizeof buffer, count - got.size()));
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
            else
                std::this_thread::sleep_for(1ms);
        }
        return got;
    }
};

// The two buffers are declared before pair because pair is built from their addresses. The receive
// ring can be replaced by a smaller one, as the flood test does with 16 places.
struct Buffers {
    explicit Buffers(Buffer* inRing = new PortRingBuffer) : in(inRing) {}
    ThreadSafeBuffer in;
    ThreadSafeBuffer out{new PortRingBuffer};
    IoBufferImpl pair{&in, &out};
};

// Port number 3 is where the "SerialPort 3" in the expected log lines comes from. The defaults
// give 8 data bits, no parity, one stop bit and no flow control; flow 2 turns on CRTSCTS.
libcpp::Configuration::SerialPortConfTemplate* LineSetup(uint32_t baud, bool echo = false, int stopBits = 1,
                                                      int flow = 0) {
    auto* s = new libcpp::Configuration::SerialPortConfTemplate;
    s->SetPortNumber(3);
    s->SetBaudrate(baud);
    s->SetDataBits(8);
    s->SetParity(0);
    s->SetStopBits(stopBits);
    s->SetFlowControl(flow);
    s->SetEchoSuppress(echo);
    return s;
}

// Counts the events a port fires.
struct Events {
    int received = 0, closed = 0, failed = 0, opened = 0, queued = 0;
    void Watch(Port& port) {
        port.ConnectDataReceived([this] { ++received; });
        port.ConnectConnectionClosed([this] { ++closed; });
        port.ConnectConnectionFailed([this] { ++failed; });
        port.ConnectPortOpened([this] { ++opened; });
        port.ConnectDataQueued([this] { ++queued; });
    }
};

// Pops until the buffer is empty, so a following PassUntil starts counting from zero again.
std::vector<uint8_t> DrainBytes(Buffer& buffer) {
    std::vector<uint8_t> bytes;
    while (!buffer.IsEmpty()) bytes.push_back(static_cast<uint8_t>(buffer.Pop()));
    return bytes;
}

// Runs passes until the receive buffer holds count bytes (the terminal may hand them over in
// pieces) or a second has passed.
void PassUntil(SerialPort& port, Buffer& in, uint32_t count) {
    // Returns without a failure when the second is over, and without a single pass when the buffer
    // already holds enough. Callers therefore check the content afterwards, and a PortError from a
    // pass goes straight through to the test.
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (in.Size() < count && std::chrono::steady_clock::now() < deadline) {
        port.ReadWrite();
        std::this_thread::sleep_for(1ms);
    }
}

// The error text of one ReadWrite pass, "" when it raised nothing.
std::string PassError(SerialPort& port) {
    // Catches PortError alone; another exception type would escape and fail the test instead of
    // being taken for a port error.
    try {
        port.ReadWrite();
    } catch (const PortError& e) {
        return e.what();
    }
    return "";
}

// A finder that counts its calls and returns a path the test can change.
class CountingFinder : public SerialPortFinder {
public:
    // The counter is a reference to the test's own variable, so the attempts can still be read
    // after the finder has been handed to the port.
    CountingFinder(std::string path, std::atomic<int>& calls) : SerialPortFinder(path), path_(path), calls_(calls) {}
    std::string FindPort() override {
        ++calls_;
        return path_;
    }

private:
    std::string path_;
    std::atomic<int>& calls_;
};

}  // namespace

TEST(PosixSerialPortTest, BytesBothWaysAtSeveralSpeeds) {
    for (uint32_t baud : {9600u, 115200u, 921600u, 4000000u}) {
        SCOPED_TRACE(baud);
        Pty pty;
        Buffers buffers;
        // Two stop bits and flow 2 are chosen because they must show up as CSTOPB and CRTSCTS in
        // the settings read back below.
        PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(baud, false, 2, 2), &buffers.pair);
        Events events;
        events.Watch(port);
        // The constructor leaves the device closed; the first pass opens and configures it.
        port.ReadWrite();
        ASSERT_TRUE(port.IsConnected());
        EXPECT_EQ(1, events.opened);

        struct termios applied;
        // Terminal settings belong to the terminal and not to one descriptor, so the test's own
        // slave descriptor shows what the port applied.
        ASSERT_EQ(0, tcgetattr(pty.slave, &applied));
        EXPECT_EQ(BaudConstant(baud), cfgetospeed(&applied));
        EXPECT_TRUE(applied.c_cflag & CSTOPB);
        EXPECT_TRUE(applied.c_cflag & CRTSCTS);
        EXPECT_EQ(0u, applied.c_iflag & (INLCR | IGNCR | ICRNL | IXON));
        EXPECT_EQ(0u, applied.c_oflag & OPOST);
        EXPECT_EQ(0u, applied.c_lflag & (ISIG | ICANON | ECHO));

        // Contains bytes a terminal in its usual mode would act on: 0x04 ends input, 0x0D becomes
        // a newline and 0x03 raises an interrupt. They arrive unchanged only if the raw settings
        // checked above took effect.
        std::vector<uint8_t> fromPeer = {0x68, 0x04, 0x0D, 0x0A, 0x03, 0x00, 0xFF};
        pty.Send(fromPeer);
        PassUntil(port, buffers.in, fromPeer.size());
        EXPECT_EQ(fromPeer, DrainBytes(buffers.in));
        // The count is a lower bound because the terminal may deliver the bytes over several
        // passes, with an event for each piece.
        EXPECT_GE(events.received, 1);

        uint8_t block[] = {0x10, 0x49, 0x01, 0x4A, 0x16};
        port.Write(block, sizeof block);  // nothing queued: goes out at once
        EXPECT_EQ(std::vector<uint8_t>(block, block + 5), pty.Receive(5));
        EXPECT_EQ(0, events.queued);  // the serial block write fires no DataQueued
        // The qualified name picks the base class's single-byte Write. Unlike the block write, it
        // queues the byte and fires DataQueued, and the byte leaves with the next ReadWrite.
        port.Gateway::Port::Port::Write(uint8_t(0xE5));
        EXPECT_EQ(1, events.queued);
        port.ReadWrite();
        EXPECT_EQ(std::vector<uint8_t>{0xE5}, pty.Receive(1));
        EXPECT_TRUE(buffers.out.IsEmpty());
    }
}

TEST(PosixSerialPortTest, EchoSuppression) {
    Pty pty;
    Buffers buffers;
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(9600, true), &buffers.pair);
    Events events;
    events.Watch(port);
    port.ReadWrite();
    uint8_t request[] = {1, 2, 3, 4, 5};
    port.Write(request, 5);
    // Each byte written is added to the echo count; the same number of incoming bytes will be
    // thrown away before anything reaches the receive buffer.
    EXPECT_EQ(5, port.GetEchoCount());
    pty.Receive(5);
    // Eight bytes come in and five are owed as echo, so the three of the answer remain and the
    // count is back at 0.
    pty.Send({1, 2, 3, 4, 5, 0xA, 0xB, 0xC});  // the echo, then the answer
    PassUntil(port, buffers.in, 3);
    EXPECT_EQ((std::vector<uint8_t>{0xA, 0xB, 0xC}), DrainBytes(buffers.in));
    EXPECT_EQ(0, port.GetEchoCount());

    port.Write(request, 5);
    pty.Receive(5);
    pty.Send({1, 2, 3, 4, 5});
    // Taken before the passes, so the last check sees an event from this second exchange and not
    // one left from the first.
    const int before = events.received;
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (port.GetEchoCount() > 0 && std::chrono::steady_clock::now() < deadline) port.ReadWrite();
    EXPECT_EQ(0, port.GetEchoCount());
    EXPECT_TRUE(buffers.in.IsEmpty());
    EXPECT_GT(events.received, before);  // fired although every byte was echo
}

TEST(PosixSerialPortTest, QueuedBytesGoFirstAndAPassWritesAtMost2048) {
    Pty pty;
    Buffers buffers;
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(115200), &buffers.pair);
    port.ReadWrite();
    // Pushed straight into the send buffer, which bypasses the port's Write. Each byte is its
    // index modulo 256, so the bytes left behind reveal how many have gone.
    for (int i = 0; i < 3000; ++i) buffers.out.Push(static_cast<uint8_t>(i));
    uint8_t block[] = {0xAA, 0xBB};
    port.Write(block, 2);  // queued behind the 3000 bytes, nothing written at once
    EXPECT_EQ(3002u, buffers.out.Size());
    port.ReadWrite();
    // One pass may take at most 2048 of the 3002 bytes, so at least 954 are left. A terminal that
    // accepts less leaves more, hence no exact number.
    EXPECT_GE(buffers.out.Size(), 3002u - 2048u);
    // If n bytes were sent, the front of the queue is byte n, with value n modulo 256. After a
    // full 2048 that is 0; a byte lost or sent twice would shift it.
    EXPECT_EQ(static_cast<uint32_t>((3002 - buffers.out.Size()) & 0xFF), buffers.out.at(0));
    std::vector<uint8_t> sent;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // Passes alternate with reads from the peer side, because the terminal holds a limited amount
    // and would stop taking bytes if nobody emptied it.
    while (sent.size() < 3002 && std::chrono::steady_clock::now() < deadline) {
        port.ReadWrite();
        auto got = pty.Receive(3002 - sent.size());
        sent.insert(sent.end(), got.begin(), got.end());
    }
    ASSERT_EQ(3002u, sent.size());
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(static_cast<uint8_t>(i), sent[i]) << i;
    EXPECT_EQ(0xAA, sent[3000]);
    EXPECT_EQ(0xBB, sent[3001]);
}

TEST(PosixSerialPortTest, OpenBackOffWhenTheDeviceNeverOpens) {
    lumox::test::TempDir dir;
    std::atomic<int> attempts{0};
    Buffers buffers;
    FakeClock clock;
    PosixSerialPort port(new CountingFinder((dir / "absent").string(), attempts), LineSetup(9600), &buffers.pair);
    port.SetClock(clock.Fn());
    Events events;
    events.Watch(port);
    // The first attempt does not wait for the clock; it fails because the path does not exist.
    EXPECT_NE("", PassError(port));  // at once
    EXPECT_EQ(1, attempts);
    // The wait doubles after each failure and is capped: 32000 would become 64000 but is held at
    // 60000, and it stays there.
    const int waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int wait : waits) {
        // One millisecond short of the wait the pass must do nothing, and the last millisecond
        // must bring exactly one more call to the finder.
        clock.Advance(std::chrono::milliseconds(wait - 1));
        EXPECT_EQ("", PassError(port));
        const int before = attempts;
        clock.Advance(1ms);
        EXPECT_EQ("Failed to open, because No such file or directory.", PassError(port)) << wait;
        EXPECT_EQ(before + 1, attempts) << wait;
    }
    // The line was not open at any time, so there is nothing to report as closed, and a failed
    // open raises no failure event either.
    EXPECT_EQ(0, events.closed);
    EXPECT_EQ(0, events.failed);
    EXPECT_EQ(0, events.opened);
    EXPECT_EQ(ConnectionState::Retry, port.GetConnectionState());
}

// A line that fails to open is told once as the port I/O thread retries it, then counted: a
// failure of another kind is told at once (with the count of the one before it), and the count
// is written when the line opens at last.
TEST(PosixSerialPortTest, AFailingOpenIsLoggedOnceThenCountedUntilTheLineOpens) {
    lumox::test::TempDir dir;
    lumox::test::LogCapture log("porttest.serial.openfailures");
    const std::filesystem::path device = dir / "ttyUSB0";
    Buffers buffers;
    FakeClock clock;
    auto port = std::make_shared<PosixSerialPort>(new FixedSerialPortFinder(device.string()), LineSetup(9600),
                                                  &buffers.pair);
    port->SetClock(clock.Fn());
    port->SetLogger(log.Logger());
    PortIoThread thread;
    thread.Add(port);
    // Advancing by the port's own current interval makes the next pass due exactly, so every pass
    // in the loop is a real attempt to open.
    const auto retries = [&](int count) {
        for (int retry = 0; retry < count; ++retry) {
            ASSERT_TRUE(thread.RunPass());
            clock.Advance(std::chrono::milliseconds(port->GetRetryIntervalMs()));
        }
    };
    const std::string missing = "SerialPort 3 - Failed to open, because No such file or directory";
    const std::string directory = "SerialPort 3 - Failed to open, because Is a directory";
    // The retries of several minutes: 500 ms, doubled up to a minute.
    retries(9);
    // Nine attempts produce one error line; the other eight are held as a count, which comes out
    // as "8 more times" once the reason changes.
    EXPECT_EQ(log.Count("Failed to open"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR " + missing + "."), 1u) << ::testing::PrintToString(log.Lines());
    // The I/O thread must not add a line of its own for an error the port has already logged.
    EXPECT_EQ(log.Count("PortIoThread"), 0u);

    // Something that is no terminal in its place: another failure, told at once.
    std::filesystem::create_directory(device);
    // The first of these three attempts writes the old count and the new reason; the other two are
    // counted and appear as "2 more times" when the line opens.
    retries(3);
    EXPECT_EQ(log.Count("WARN " + missing + ": 8 more times"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR " + directory + "."), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 2u) << ::testing::PrintToString(log.Lines());

    // The device is plugged in: the line opens, and the count not written yet goes out with it.
    std::filesystem::remove(device);
    Pty pty;
    // The link gives the terminal the path the finder was built with, so the port sees its missing
    // device turn up.
    std::filesystem::create_symlink(pty.name, device);
    // The last retry already moved the clock past the interval, so this pass tries to open without
    // a further advance.
    ASSERT_TRUE(thread.RunPass());
    ASSERT_TRUE(port->IsConnected());
    EXPECT_EQ(log.Count("WARN " + directory + ": 2 more times"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("ERROR"), 2u) << ::testing::PrintToString(log.Lines());
}

TEST(PosixSerialPortTest, ReopensAfterTheDeviceDisappearsAndComesBack) {
    // The finder looks the tty up in a directory, as for a USB serial adapter.
    lumox::test::TempDir root;
    std::filesystem::create_directory(root / "sys");
    std::filesystem::create_directory(root / "dev");
    // The entry under sys is what the finder discovers; the link of the same name under dev leads
    // to the terminal that gets opened.
    auto plug = [&](const std::string& tty, const Pty& pty) {
        std::ofstream((root / "sys" / tty).string()).put('x');
        std::filesystem::create_symlink(pty.name, root / "dev" / tty);
    };
    lumox::test::LogCapture log("porttest.serial.reopen");
    auto pty = std::make_unique<Pty>();
    plug("ttyUSB0", *pty);
    Buffers buffers;
    FakeClock clock;
    PosixSerialPort port(new DavoveSerialPortFinder((root / "sys").string(), (root / "dev").string() + "/"),
                         LineSetup(9600, true), &buffers.pair);
    port.SetClock(clock.Fn());
    port.SetLogger(log.Logger());
    Events events;
    events.Watch(port);
    port.ReadWrite();
    ASSERT_TRUE(port.IsConnected());
    EXPECT_EQ((root / "dev" / "ttyUSB0").string(), port.GetDevicePath());
    uint8_t request[] = {1, 2, 3};
    // Leaves three bytes of echo outstanding when the line is lost, which the check after the
    // reopening depends on.
    port.Write(request, 3);  // its echo never comes back
    EXPECT_EQ(3, port.GetEchoCount());

    // Unplugged: the next device check finds no tty.
    std::filesystem::remove(root / "sys" / "ttyUSB0");
    pty->Drop();
    // An open port looks its device up again after 5000 ms; the lookup now fails, and the pass
    // closes the port and raises the error.
    clock.Advance(5000ms);
    EXPECT_EQ("Failed to find serial port( " + (root / "sys").string() + " ), because device doesn't exist.",
              PassError(port));
    EXPECT_EQ(1, events.closed);
    EXPECT_FALSE(port.IsConnected());
    EXPECT_FALSE(port.IsDeviceOpen());
    // The loss itself counts as the first failure, so the interval has already gone from 500 to
    // 1000 ms.
    EXPECT_EQ(1000u, port.GetRetryIntervalMs());
    clock.Advance(999ms);
    EXPECT_EQ("", PassError(port));
    clock.Advance(1ms);
    EXPECT_NE("", PassError(port));  // still gone
    EXPECT_EQ(2000u, port.GetRetryIntervalMs());
    EXPECT_EQ(1, events.closed);  // a failed open fires nothing

    // Plugged in again under another number.
    auto again = std::make_unique<Pty>();
    plug("ttyUSB1", *again);
    clock.Advance(2000ms);
    port.ReadWrite();
    ASSERT_TRUE(port.IsConnected());
    EXPECT_EQ(2, events.opened);
    // A successful open puts the interval back to its starting value, so a later loss begins again
    // with short waits.
    EXPECT_EQ(500u, port.GetRetryIntervalMs());
    EXPECT_EQ((root / "dev" / "ttyUSB1").string(), port.GetDevicePath());
    EXPECT_EQ(0, port.GetEchoCount());  // the lost line's echo is not waited for
    // Had the old echo count of 3 survived, exactly these three bytes would be discarded as echo
    // and the buffer would stay empty.
    again->Send({7, 8, 9});
    PassUntil(port, buffers.in, 3);
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), DrainBytes(buffers.in));
    EXPECT_EQ(2u, log.Count("- Successful"));
    // The lookup failed twice, but the second time the port was already closed, so there was
    // nothing to close or log.
    EXPECT_EQ(1u, log.Count("Close, Failed to find serial port("));
}

TEST(PosixSerialPortTest, DeviceLocationChange) {
    lumox::test::TempDir root;
    std::filesystem::create_directory(root / "sys");
    std::filesystem::create_directory(root / "dev");
    Pty pty;
    std::ofstream((root / "sys" / "ttyACM0").string()).put('x');
    // Both device links exist from the start, so the entry under sys alone decides which path the
    // finder returns.
    std::filesystem::create_symlink(pty.name, root / "dev" / "ttyACM0");
    std::filesystem::create_symlink(pty.name, root / "dev" / "ttyACM1");
    Buffers buffers;
    FakeClock clock;
    PosixSerialPort port(new DavoveSerialPortFinder((root / "sys").string(), (root / "dev").string() + "/"),
                         LineSetup(9600), &buffers.pair);
    port.SetClock(clock.Fn());
    Events events;
    events.Watch(port);
    port.ReadWrite();
    // The terminal behind the old path still works; the port has to notice the move from the
    // finder's new answer, not from a failing read or write.
    std::filesystem::rename(root / "sys" / "ttyACM0", root / "sys" / "ttyACM1");
    clock.Advance(4999ms);
    EXPECT_EQ("", PassError(port));
    clock.Advance(1ms);
    EXPECT_EQ("Failed to read/write, because device location has changed.", PassError(port));
    EXPECT_EQ(1, events.closed);
    clock.Advance(1000ms);
    port.ReadWrite();
    EXPECT_TRUE(port.IsConnected());
    EXPECT_EQ((root / "dev" / "ttyACM1").string(), port.GetDevicePath());
}

TEST(PosixSerialPortTest, WriteErrorIsLoggedCountedAndClosesThePort) {
    lumox::test::LogCapture log("porttest.serial.write");
    // The registry is shared by the whole process, and the checks below compare absolute counts.
    MetricsRegistry::Instance().Reset();
    auto pty = std::make_unique<Pty>();
    Buffers buffers;
    PosixSerialPort port(new FixedSerialPortFinder(pty->name), LineSetup(9600), &buffers.pair);
    port.SetLogger(log.Logger());
    port.ReadWrite();
    pty->Drop();  // the peer side vanishes
    uint8_t block[] = {1, 2, 3};
    // A block write reports its failure through the log and the counter, whereas ReadWrite throws;
    // protocol code calling Write needs no handler.
    EXPECT_NO_THROW(port.Write(block, 3));
    EXPECT_EQ(1u, MetricsRegistry::Get(kSerialWriteErrorsCounter));
    EXPECT_EQ(1u, log.Count("Failed to write, because Input/output error."));
    EXPECT_FALSE(port.IsDeviceOpen());
    EXPECT_EQ(ConnectionState::Retry, port.GetConnectionState());
    EXPECT_TRUE(buffers.out.IsEmpty());  // the block is dropped

    // Closed and nothing queued: the same, without touching a descriptor.
    EXPECT_NO_THROW(port.Write(block, 3));
    EXPECT_EQ(2u, MetricsRegistry::Get(kSerialWriteErrorsCounter));
    EXPECT_EQ(1u, log.Count("Failed to write, because Bad file descriptor."));
    // A master that goes on asking on the closed line: each block is counted, the line told once.
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(port.Write(block, 3));
    // One failure on the hung-up line, one on the closed line and five from the loop make 7, while
    // the log line for the closed descriptor stays at one.
    EXPECT_EQ(7u, MetricsRegistry::Get(kSerialWriteErrorsCounter));
    EXPECT_EQ(1u, log.Count("Failed to write, because Bad file descriptor."));
    EXPECT_EQ(ConnectionState::Retry, port.GetConnectionState());
}

TEST(PosixSerialPortTest, BadSettingClosesTheDeviceOnEveryAttempt) {
    Pty pty;
    Buffers buffers;
    FakeClock clock;
    // 1800 is a rate BuildTermios refuses, so the device opens and then fails in the configure
    // step.
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(1800), &buffers.pair);
    port.SetClock(clock.Fn());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("Failed to configure, because Unknown baudrate.", PassError(port));
        // The descriptor must be closed on this path too; otherwise each retry would leave another
        // one open.
        EXPECT_FALSE(port.IsDeviceOpen());
        clock.Advance(std::chrono::milliseconds(port.GetRetryIntervalMs()));
    }
}

TEST(PosixSerialPortTest, CloseCleanupAndPrint) {
    lumox::test::LogCapture log("porttest.serial.close");
    Pty pty;
    Buffers buffers;
    FakeClock clock;
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(9600), &buffers.pair);
    port.SetClock(clock.Fn());
    port.SetLogger(log.Logger());
    std::ostringstream os;
    os << port;
    EXPECT_EQ("SerialPort 3", os.str());
    EXPECT_THROW(port.ClearComBuffers(), PortError);  // closed: bad descriptor

    port.ReadWrite();
    EXPECT_NO_THROW(port.ClearComBuffers());
    port.Close("Removed from polling");
    EXPECT_EQ(1u, log.Count("Close, Removed from polling"));
    // The port is already closed, so a second Close leaves no trace in the log.
    port.Close("again");
    EXPECT_EQ(0u, log.Count("Close, again"));
    EXPECT_EQ(ConnectionState::Retry, port.GetConnectionState());

    // The clock has not moved since Close: after a requested close the next pass opens at once,
    // without a retry interval.
    port.ReadWrite();
    EXPECT_TRUE(port.IsConnected());
    port.Cleanup();
    EXPECT_EQ(1u, log.Count("Close, Cleanup"));
    // Unlike Close, Cleanup leaves the port Disconnected, and passes do not reopen it however much
    // time goes by.
    clock.Advance(3600s);
    port.ReadWrite();
    EXPECT_FALSE(port.IsDeviceOpen());
    EXPECT_EQ(ConnectionState::Disconnected, port.GetConnectionState());
    // A Close after Cleanup releases the port again, so the following pass opens it.
    port.Close("");
    port.ReadWrite();
    EXPECT_TRUE(port.IsConnected());
}

TEST(PosixSerialPortTest, ConfigureTwiceLeavesNoDescriptorBehind) {
    Pty pty;
    Buffers buffers;
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(9600), &buffers.pair);
    // The directory iterator has a descriptor of its own open while it counts. It is included in
    // both counts, so comparing them is still exact.
    auto openDescriptors = [] {
        int n = 0;
        for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.path().empty() ? 0 : 1;
        return n;
    };
    port.Configure();  // the channel may configure before the port I/O thread opens it
    const int afterFirst = openDescriptors();
    port.ReadWrite();
    // The pass finds the device already configured; whether it reuses or replaces the descriptor,
    // the number of open ones must not grow.
    EXPECT_EQ(afterFirst, openDescriptors());
    EXPECT_TRUE(port.IsConnected());
}

TEST(PosixSerialPortTest, FloodIntoAFullReceiveRingIsCountedAndLoggedOncePerBurst) {
    lumox::test::LogCapture log("porttest.serial.flood");
    MetricsRegistry::Instance().Reset();
    Pty pty;
    Buffers buffers(new CircularBufferTemplate<16>);
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(115200), &buffers.pair);
    port.SetLogger(log.Logger());
    port.ReadWrite();
    std::vector<uint8_t> flood(100);
    for (size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>(i);
    uint32_t total = 0;
    // The ring is not emptied between rounds. Of 300 bytes in total 16 are kept, so 284 are
    // counted as lost, and one unbroken full spell gives one log line.
    for (int round = 0; round < 3; ++round) {
        pty.Send(flood);
        total += 100;
        auto deadline = std::chrono::steady_clock::now() + 1s;
        while (MetricsRegistry::Get(kReceiveBytesLostCounter) < total - 16 && std::chrono::steady_clock::now() < deadline)
            port.ReadWrite();
    }
    EXPECT_EQ(total - 16, MetricsRegistry::Get(kReceiveBytesLostCounter));
    EXPECT_EQ(1u, log.Count("Receive buffer full"));
    EXPECT_EQ(16u, buffers.in.Size());
    // The last flood carries the values 0 to 99, so the 16 kept are 84 to 99 with the oldest in
    // front.
    EXPECT_EQ(84u, buffers.in.at(0));  // the newest 16 bytes stay
}

TEST(LinuxGadgetSerialPortTest, ZeroByteAfterEveryOpenAndReopenWithoutTraffic) {
    lumox::test::LogCapture log("porttest.gadget");
    Pty pty;
    Buffers buffers;
    FakeClock clock;
    LinuxGadgetSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(115200), &buffers.pair);
    port.SetClock(clock.Fn());
    port.SetLogger(log.Logger());
    Events events;
    events.Watch(port);
    port.ReadWrite();
    EXPECT_EQ(std::vector<uint8_t>{0x00}, pty.Receive(1));  // sent in the pass that opened
    clock.Advance(4999ms);
    EXPECT_EQ("", PassError(port));
    clock.Advance(1ms);
    // The device is still there; silence alone for 5000 ms makes this port close and reopen its
    // line.
    EXPECT_EQ("Failed to read/write, because no data detected.", PassError(port));
    EXPECT_EQ(1, events.closed);
    clock.Advance(1000ms);
    port.ReadWrite();
    EXPECT_EQ(2, events.opened);
    EXPECT_EQ(std::vector<uint8_t>{0x00}, pty.Receive(1));

    // Traffic keeps the line: bytes waiting in a buffer restart the check.
    for (int i = 0; i < 4; ++i) {
        // Four gaps of 3000 ms add up to 12 s, well past the limit of 5000 ms, yet no single gap
        // reaches it.
        clock.Advance(3000ms);
        pty.Send({0x55});
        PassUntil(port, buffers.in, 1);
        EXPECT_TRUE(port.IsConnected());
        // PassUntil would return without a pass in the next round if this byte were still in the
        // buffer.
        buffers.in.Clear();
    }
    EXPECT_EQ(1, events.closed);
}

TEST(PosixSerialPortTest, ProtocolThreadsAndTheIoThreadKeepByteOrder) {
    Pty pty;
    Buffers buffers;
    PosixSerialPort port(new FixedSerialPortFinder(pty.name), LineSetup(115200), &buffers.pair);
    port.ReadWrite();
    ASSERT_TRUE(port.IsConnected());
    std::atomic<bool> stop{false};
    // Takes the part of the port I/O thread: it sends what the writers' blocks left queued while
    // they keep calling Write.
    std::thread io([&] {
        while (!stop) {
            try {
                port.ReadWrite();
            } catch (const PortError&) {
            }
            std::this_thread::sleep_for(100us);
        }
    });
    // Two protocol threads write numbered blocks; each block must arrive whole and in order.
    const int blocks = 200;
    std::thread writers[2];
    for (int w = 0; w < 2; ++w)
        writers[w] = std::thread([&, w] {
            for (int i = 0; i < blocks; ++i) {
                uint8_t block[8];
                // The top bit names the writer and the lower seven bits number the block: writer 1
                // at i = 130 fills its block with 128 + 2 = 130.
                for (auto& b : block) b = static_cast<uint8_t>(w * 128 + (i % 128));
                port.Write(block, sizeof block);
                (void)port.IsConnected();
            }
        });
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < 2u * blocks * 8 && std::chrono::steady_clock::now() < deadline) {
        // The main thread reads while the writers are still running, so that the terminal does not
        // fill up and stall them.
        auto chunk = pty.Receive(2u * blocks * 8 - got.size());
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    for (auto& t : writers) t.join();
    // The I/O thread is stopped last, since it may have to send bytes still queued when a writer
    // finishes.
    stop = true;
    io.join();
    // Has to stop the test on a mismatch: the loop below reads got[i + j] in steps of 8 and relies
    // on the full 3200 bytes.
    ASSERT_EQ(2u * blocks * 8, got.size());
    int next[2] = {0, 0};
    for (size_t i = 0; i < got.size(); i += 8) {
        const int w = got[i] >= 128 ? 1 : 0;
        for (size_t j = 0; j < 8; ++j) ASSERT_EQ(got[i], got[i + j]) << "block split at " << i;
        // The two writers may interleave freely, so the order is checked per writer; the number
        // wraps after 127, and block 128 is expected as 0 again.
        EXPECT_EQ(next[w] % 128, got[i] - w * 128);
        ++next[w];
    }
    EXPECT_EQ(blocks, next[0]);
    EXPECT_EQ(blocks, next[1]);
}
