/*
 * Exercises what the port base class does on its own, the connection states and the metering of
 * lost receive bytes. A minimal port is put over a chosen buffer pair, or over none; writes
 * through it should land in the transmit buffer and fire the data-queued event. The loss tests
 * append directly to a small ring and compare the returned count with the process-wide counter,
 * the log and the bytes that remain.
 */
#include "PortTestSupport.h"
#include "port/Port.h"
#include "port/ReceiveLoss.h"
#include "port/ThreadSafeBuffer.h"

#include "support/LogCapture.h"
#include "runtime/Metrics.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Gateway::Port;
using libcpp::Communication::ThreadSafeBuffer;
using porttest::Contents;

namespace {

// A port over a given buffer pair that records its Close calls.
class PlainPort : public Port {
public:
    // Keeps only the pointer, so the pair must outlive the port. Null is allowed and stands for a
    // port without buffers.
    explicit PlainPort(IoBuffer* buffers) : buffers_(buffers) {}
    PortSetup* GetSetup() override { return nullptr; }
    const PortSetup* GetSetup() const override { return nullptr; }
    IoBuffer* GetIoBuffer() override { return buffers_; }
    bool IsConnected() override { return true; }
    void ClearComBuffers() override {}
    void Close(const std::string& reason) override { closes.push_back(reason); }
    void ReadWrite() override {}
    std::vector<std::string> closes;

private:
    IoBuffer* buffers_;
};

// The pair points at the two buffers beside it. They are declared first so that they are
// constructed before it and destroyed after it.
struct SafePair {
    ThreadSafeBuffer in{new CircularBufferTemplate<16>};
    ThreadSafeBuffer out{new CircularBufferTemplate<16>};
    IoBufferImpl pair{&in, &out};
};

}  // namespace

TEST(PortBase, WritesQueueBytesAndFireDataQueued) {
    SafePair buffers;
    PlainPort port(&buffers.pair);
    int queued = 0;
    port.ConnectDataQueued([&] { ++queued; });
    uint8_t block[] = {1, 2, 3};
    // A block of length zero stores nothing and must not wake a listener either.
    port.Write(block, 0);
    EXPECT_EQ(0, queued);
    EXPECT_TRUE(buffers.out.IsEmpty());
    port.Write(block, 3);
    // The cast selects the overload for a single byte.
    port.Write(uint8_t(4));
    BufferTemplate<2> frame;
    frame.Push(5);
    frame.Push(6);
    port.Write(frame);
    // The event fires once per Write call and not per byte: blocks of 3, 1 and 2 bytes give three
    // events.
    EXPECT_EQ(3, queued);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, 6}), Contents(buffers.out));
}

TEST(PortBase, BlockWriteNeedsALockedTransmitBuffer) {
    // Bare rings without the ThreadSafeBuffer wrapper, which the block write insists on.
    CircularBufferTemplate<8> in, out;
    IoBufferImpl pair(&in, &out);
    PlainPort port(&pair);
    int queued = 0;
    port.ConnectDataQueued([&] { ++queued; });
    uint8_t block[] = {1, 2};
    try {
        port.Write(block, 2);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Circularbuffer cannot be used without ThreadSafeBuffer", e.what());
    }
    // The refusal comes before anything is stored or announced, so a failed write leaves no
    // partial block.
    EXPECT_TRUE(out.IsEmpty());
    EXPECT_EQ(0, queued);
}

TEST(PortBase, WithoutBuffersWritesAreDropped) {
    PlainPort port(nullptr);
    int queued = 0;
    port.ConnectDataQueued([&] { ++queued; });
    uint8_t block[] = {1};
    // Without a buffer pair both forms of Write return quietly, and no event claims that data is
    // waiting.
    port.Write(block, 1);
    port.Write(uint8_t(1));
    EXPECT_EQ(0, queued);
}

TEST(PortBase, EventsReachTheirOwnHandlersInOrder) {
    PlainPort port(nullptr);
    std::string seen;
    // Two handlers on one event run in the order they were connected, hence r before R in the
    // result.
    port.ConnectDataReceived([&] { seen += "r"; });
    port.ConnectDataReceived([&] { seen += "R"; });
    port.ConnectConnectionClosed([&] { seen += "c"; });
    port.ConnectConnectionFailed([&] { seen += "f"; });
    port.ConnectPortOpened([&] { seen += "o"; });
    port.ConnectDataQueued([&] { seen += "q"; });
    port.FireDataReceived();
    port.FireConnectionClosed();
    port.FireConnectionFailed();
    port.PortIsOpen();
    port.FireDataQueued();
    // The string is complete as soon as the calls return, because the handlers run within the
    // firing call. PortIsOpen is what fires the opened event, the o.
    EXPECT_EQ("rRcfoq", seen);
    EXPECT_EQ(2u, port.DataReceivedSignal().NumSlots());
}

TEST(PortBase, DefaultsPrintAndCleanup) {
    PlainPort port(nullptr);
    std::ostringstream os;
    os << port;
    EXPECT_EQ("", os.str());
    port.Cleanup();
    // Cleanup closes the port exactly once and passes its own name as the reason.
    EXPECT_EQ(std::vector<std::string>{"Cleanup"}, port.closes);
    EXPECT_EQ(log4cxx::Logger::getRootLogger(), port.GetLogger());
    EXPECT_FALSE(port.GetReceiveDataLogger());
    EXPECT_FALSE(IsTraceOn(port.GetTransmitDataLogger()));
    // The base class ignores the override: it still reads false after being set to true.
    port.SetManualOverride(true);
    EXPECT_FALSE(port.IsManualOverride());
}

TEST(ConnectionStateTest, StatesAndPrinting) {
    struct Case {
        int32_t state;
        const char* text;
        bool connected;
    };
    // State 14 stands for a value outside the named ones: it prints nothing and does not count as
    // connected.
    for (const Case& c : std::vector<Case>{{11, "Connected", true}, {12, "Retry", false}, {13, "Disconnected", false}, {14, "", false}}) {
        ConnectionState state;
        state.Set(c.state);
        std::ostringstream os;
        os << state;
        EXPECT_EQ(c.text, os.str());
        EXPECT_EQ(c.connected, state.IsConnected());
    }
    EXPECT_EQ(ConnectionState::Retry, ConnectionState().GetState());
}

TEST(ReceiveLoss, FloodIntoAFullRingIsCountedAndLoggedOncePerBurst) {
    lumox::test::LogCapture log("porttest.loss");
    // The counter is shared by the whole process, so counts from earlier tests would spoil the
    // exact totals below.
    MetricsRegistry::Instance().Reset();
    ThreadSafeBuffer in(new CircularBufferTemplate<8>);
    ReceiveLossMeter meter;
    std::vector<uint8_t> chunk(6, 0xAA);
    EXPECT_EQ(0u, meter.Append(in, chunk.data(), 6, log.Logger()));
    EXPECT_EQ(4u, meter.Append(in, chunk.data(), 6, log.Logger()));  // 12 bytes into 8: 4 dropped
    // The ring is already full, so each 6-byte chunk costs 6 bytes: 4 + 100 * 6 = 604. All of it
    // is one burst and logs a single line.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(6u, meter.Append(in, chunk.data(), 6, log.Logger()));
    EXPECT_EQ(604u, MetricsRegistry::Get(kReceiveBytesLostCounter));
    EXPECT_EQ(1u, log.Count("Receive buffer full"));
    EXPECT_EQ(8u, in.Size());

    in.Clear();  // the protocol catches up: the burst ends
    // An append that loses nothing ends the burst; 6 bytes fit into the emptied ring of 8.
    EXPECT_EQ(0u, meter.Append(in, chunk.data(), 6, log.Logger()));
    EXPECT_FALSE(meter.InBurst());
    // Now 6 + 6 - 8 = 4 bytes are lost again. This starts a second burst, so there is a second log
    // line and the total rises from 604 to 608.
    EXPECT_EQ(4u, meter.Append(in, chunk.data(), 6, log.Logger()));
    EXPECT_EQ(2u, log.Count("Receive buffer full"));
    EXPECT_EQ(608u, MetricsRegistry::Get(kReceiveBytesLostCounter));
    // Pins the published metric name, so that renaming it breaks this test.
    EXPECT_EQ(std::string("port_receive_bytes_lost_total"), kReceiveBytesLostCounter);
}

TEST(ReceiveLoss, NewestBytesStay) {
    lumox::test::LogCapture log("porttest.loss2");
    CircularBufferTemplate<4> in;
    ReceiveLossMeter meter;
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    // Six bytes into a ring of four push out the two oldest, 1 and 2. Append also takes a bare
    // ring, unlike the block write of a port.
    EXPECT_EQ(2u, meter.Append(in, bytes, 6, log.Logger()));
    EXPECT_EQ((std::vector<uint32_t>{3, 4, 5, 6}), Contents(in));
}
