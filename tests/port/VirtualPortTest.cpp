#include "PortTestSupport.h"
#include "port/PosixSerialPort.h"
#include "port/ThreadSafeBuffer.h"
#include "port/VirtualPort.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace Gateway::Port;
using namespace std::chrono_literals;
using libcpp::Communication::ThreadSafeBuffer;
using porttest::FakeClock;
using porttest::Parse;

namespace {

// Stands in for the port factory: keeps the ports it is given, makes thread-safe buffer pairs
// and owns every buffer and pair.
class FactoryStandIn : public FactoryIface {
public:
    // Counts the call before searching, so failed lookups count too. A port without a Name element
    // can't be found. The exception is the normal answer for a port that does not exist yet, and
    // ReadWrite has to absorb it.
    Port* FindPort(const std::string& name) override {
        ++lookups;
        for (auto& port : ports) {
            const char* text = GetSetupNode(*port).getChildNode("Name").getText();
            if (text && name == text) return port.get();
        }
        throw std::logic_error("port not found");
    }
    // The caller gets a plain pointer; the pair lives as long as this factory.
    IoBuffer* CreateIoBuffer(Buffer* in, Buffer* out) override {
        pairs.push_back(std::make_unique<IoBufferImpl>(in, out));
        return pairs.back().get();
    }
    // The first pointer stays valid across the second push_back: the vector may move its
    // unique_ptrs, but the buffers themselves stay where they are.
    IoBuffer* NewPair() {
        buffers.push_back(std::make_unique<ThreadSafeBuffer>(new PortRingBuffer));
        Buffer* in = buffers.back().get();
        buffers.push_back(std::make_unique<ThreadSafeBuffer>(new PortRingBuffer));
        return CreateIoBuffer(in, buffers.back().get());
    }
    template <class P>
    P* Add(std::shared_ptr<P> port) {
        ports.push_back(port);
        return port.get();
    }
    // The order of these members matters. They are destroyed from the last to the first, so the
    // ports go before the pairs and the pairs before the buffers they point to.
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::vector<std::unique_ptr<IoBuffer>> pairs;
    std::vector<std::shared_ptr<Port>> ports;
    // Lets a test prove that a port has stopped asking: the number must not change over a further
    // ReadWrite.
    int lookups = 0;
};

// Empties the buffer, so a later check on it sees new bytes only.
std::vector<uint32_t> Drain(Buffer& buffer) {
    std::vector<uint32_t> bytes;
    while (!buffer.IsEmpty()) bytes.push_back(buffer.Pop());
    return bytes;
}

}  // namespace

TEST(VirtualPortTest, CrossedPairJoinsTwoChannelsLikeANullModem) {
    FactoryStandIn factory;
    // Port 2 has no Ref and is given its own pair, so it is connected from the start. Port 7 has
    // only a Ref and stays unconnected until its first ReadWrite.
    auto* two = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port class=\"VirtualPort\"><Name>2</Name></Port>")), factory.NewPair()));
    auto* peer = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port class=\"VirtualPort\"><Name>7</Name><Ref>2</Ref></Port>"))));
    EXPECT_TRUE(two->IsConnected());
    EXPECT_FALSE(peer->IsConnected());
    peer->ReadWrite();
    ASSERT_TRUE(peer->IsConnected());

    uint8_t request[] = {1, 2, 3};
    // The bytes go into port 2's transmit buffer, which is the peer's receive buffer. The answer
    // takes the opposite way, and the single byte 6 must follow 4 and 5 in order.
    two->Write(request, 3);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), Drain(*peer->GetIoBuffer()->GetIn()));
    uint8_t answer[] = {4, 5};
    peer->Write(answer, 2);
    peer->Write(uint8_t(6));
    EXPECT_EQ((std::vector<uint32_t>{4, 5, 6}), Drain(*two->GetIoBuffer()->GetIn()));

    const int lookups = factory.lookups;
    peer->ReadWrite();  // bound: nothing more to do
    EXPECT_EQ(lookups, factory.lookups);

    // Clearing the crossed port clears the referenced port's buffers.
    two->Write(request, 3);
    // Now both of port 2's buffers hold data, three bytes in one and two in the other, so the
    // clear is seen to reach both.
    peer->Write(answer, 2);
    peer->ClearComBuffers();
    EXPECT_TRUE(two->GetIoBuffer()->GetIn()->IsEmpty());
    EXPECT_TRUE(two->GetIoBuffer()->GetOut()->IsEmpty());
    EXPECT_EQ(kVirtualPortSetupId, two->GetSetup()->GetTypeId());  // its own setup
    EXPECT_STREQ("2", GetSetupNode(*two).getChildNode("Name").getText());
    // Neither call may undo the binding, since the line belongs to the referenced port.
    peer->Close("anything");
    peer->Cleanup();
    EXPECT_TRUE(peer->IsConnected());
}

TEST(VirtualPortTest, SwapBuffersTalksOverTheReferencedSerialLine) {
    int master = -1, slave = -1;
    char name[128];
    // The test plays the remote device on the master side, while the serial port opens the slave
    // by its name.
    ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
    // Without this, read would block when no byte is there and the deadline in the loop below
    // would never be checked.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    FactoryStandIn factory;
    SetupNode serialNode = Parse(
        "<Port class=\"SerialPort\"><Name>1</Name><Baudrate>9600</Baudrate><DataBits>8</DataBits>"
        "<StopBits>1</StopBits></Port>");
    auto* serial = factory.Add(std::make_shared<libcpp::Communication::PosixSerialPort>(
        new FixedSerialPortFinder(name), new libcpp::Configuration::SerialPortConfTemplate(serialNode),
        factory.NewPair()));
    serial->SetLogger(log4cxx::Logger::getLogger("porttest.virtual.serial"));
    serial->SetReceiveDataLogger(log4cxx::Logger::getLogger("porttest.virtual.serial.read"));
    serial->SetTransmitDataLogger(log4cxx::Logger::getLogger("porttest.virtual.serial.write"));
    auto* shared = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port class=\"VirtualPort\"><Ref>1</Ref>"
                                             "<Param n=\"swap-buffers\" v=\"1\"/></Port>"))));
    shared->ReadWrite();
    ASSERT_TRUE(shared->IsConnected());
    // In this mode the virtual port passes on the serial port's loggers and setup instead of its
    // own; the same pointers are expected.
    EXPECT_EQ(serial->GetLogger(), shared->GetLogger());
    EXPECT_EQ(serial->GetReceiveDataLogger(), shared->GetReceiveDataLogger());
    EXPECT_EQ(serial->GetTransmitDataLogger(), shared->GetTransmitDataLogger());
    EXPECT_EQ(serial->GetSetup(), shared->GetSetup());

    serial->ReadWrite();  // opens the line
    uint8_t request[] = {0x11, 0x22};
    // Since the pair is not crossed, the request lands in the serial port's transmit buffer, and
    // the serial port's next pass sends it down the line.
    shared->Write(request, 2);
    serial->ReadWrite();
    uint8_t got[2] = {};
    auto deadline = std::chrono::steady_clock::now() + 1s;
    ssize_t n = 0;
    // The two bytes may arrive in separate reads, so n moves the target forward. A negative result
    // just means nothing is there yet.
    while (n < 2 && std::chrono::steady_clock::now() < deadline) {
        ssize_t r = read(master, got + n, 2 - n);
        if (r > 0) n += r;
        else std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(2, n);
    EXPECT_EQ(0x11, got[0]);
    EXPECT_EQ(0x22, got[1]);

    uint8_t answer[] = {0x33};
    ASSERT_EQ(1, write(master, answer, 1));
    deadline = std::chrono::steady_clock::now() + 1s;
    while (shared->GetIoBuffer()->GetIn()->IsEmpty() && std::chrono::steady_clock::now() < deadline) serial->ReadWrite();
    EXPECT_EQ((std::vector<uint32_t>{0x33}), Drain(*shared->GetIoBuffer()->GetIn()));
    // Destroys the serial port while the descriptors of its line are still open.
    factory.ports.clear();
    close(master);
    close(slave);
}

TEST(VirtualPortTest, SwapParameterValues) {
    struct Case {
        const char* param;
        bool swapped;
    };
    // Only "true" here and "1" in the test above switch the mode on. A missing value counts as
    // off, as does a parameter nested deeper than the port's direct children. The element is
    // called P here and Param above, so its name plays no part.
    for (const Case& c : std::vector<Case>{{"<P n=\"swap-buffers\" v=\"yes\"/>", false},
                                           {"<P n=\"swap-buffers\" v=\"true\"/>", true},
                                           {"<P n=\"swap-buffers\"/>", false},
                                           {"<P n=\"other\" v=\"1\"/>", false},
                                           {"<Deeper><P n=\"swap-buffers\" v=\"1\"/></Deeper>", false}}) {
        // Every case adds a port named 2 and the lookup returns the first match, so each needs a
        // fresh factory.
        FactoryStandIn factory;
        auto* two = factory.Add(std::make_shared<VirtualPort>(
            &factory, new VirtualPortSetup(Parse("<Port><Name>2</Name></Port>")), factory.NewPair()));
        auto* port = factory.Add(std::make_shared<VirtualPort>(
            &factory, new VirtualPortSetup(Parse(std::string("<Port><Ref>2</Ref>") + c.param + "</Port>"))));
        port->ReadWrite();
        ASSERT_TRUE(port->IsConnected()) << c.param;
        // Swapped means the same receive buffer as port 2; otherwise port 2's transmit buffer is
        // the one read from.
        Buffer* expectedIn = c.swapped ? two->GetIoBuffer()->GetIn() : two->GetIoBuffer()->GetOut();
        EXPECT_EQ(expectedIn, port->GetIoBuffer()->GetIn()) << c.param;
    }
}

TEST(VirtualPortTest, BindsWhenTheReferencedPortAppearsAndGivesUpAfter30Seconds) {
    lumox::test::LogCapture log("porttest.virtual.bind");
    FactoryStandIn factory;
    FakeClock clock;
    auto* late = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port><Ref>5</Ref></Port>"))));
    auto* never = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port><Ref>9</Ref></Port>"))));
    auto* withoutRef = factory.Add(std::make_shared<VirtualPort>(&factory, new VirtualPortSetup(Parse("<Port/>"))));
    for (auto* port : {late, never, withoutRef}) {
        port->SetClock(clock.Fn());
        port->SetLogger(log.Logger());
    }
    std::ostringstream os;
    os << *late << "|" << *withoutRef;
    EXPECT_EQ("Virtual 5|Virtual ", os.str());  // no Name: printed by its Ref

    // Ten seconds pass with one attempt each, still well inside the limit.
    for (int second = 0; second < 10; ++second) {
        clock.now += 1s;
        late->ReadWrite();
        never->ReadWrite();
        withoutRef->ReadWrite();
    }
    EXPECT_FALSE(late->IsConnected());
    // The referenced port exists but has no buffers yet (another unbound virtual port).
    auto* five = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port><Name>5</Name><Ref>6</Ref></Port>"))));
    five->SetClock(clock.Fn());
    for (int pass = 0; pass < 100; ++pass) late->ReadWrite();
    EXPECT_FALSE(late->IsConnected());
    EXPECT_EQ(1u, log.Count("Found Port: Virtual 5"));  // once, not on every pass
    auto* six = factory.Add(std::make_shared<VirtualPort>(
        &factory, new VirtualPortSetup(Parse("<Port><Name>6</Name></Port>")), factory.NewPair()));
    // The order counts: port 5 must get its buffers from port 6 before the late port can take them
    // from port 5.
    five->ReadWrite();
    ASSERT_TRUE(five->IsConnected());
    late->ReadWrite();
    EXPECT_TRUE(late->IsConnected());
    // Port 6's receive buffer is port 5's transmit buffer, which in turn is the late port's
    // receive buffer.
    EXPECT_EQ(six->GetIoBuffer()->GetIn(), late->GetIoBuffer()->GetIn());  // crossed twice

    // The clock stands at 10 s, so this makes 29.999 s and the next millisecond exactly 30 s. The
    // first pass ran at 1 s, so the limit is counted from before it and not from the first
    // attempt.
    clock.now += 20s - 1ms;
    never->ReadWrite();
    EXPECT_FALSE(never->HasGivenUp());
    clock.now += 1ms;
    never->ReadWrite();
    withoutRef->ReadWrite();
    EXPECT_TRUE(never->HasGivenUp());
    EXPECT_TRUE(withoutRef->HasGivenUp());
    const int lookups = factory.lookups;
    // The port that was waited for appears too late. Giving up is final: no lookup is made and no
    // buffers are taken.
    factory.Add(std::make_shared<VirtualPort>(&factory, new VirtualPortSetup(Parse("<Port><Name>9</Name></Port>")),
                                              factory.NewPair()));
    never->ReadWrite();
    EXPECT_EQ(lookups, factory.lookups);
    EXPECT_FALSE(never->IsConnected());
    EXPECT_FALSE(never->GetIoBuffer());
    uint8_t bytes[] = {1};
    never->Write(bytes, 1);  // unbound: dropped
    // There is no buffer pair here, so this call has to cope with its absence.
    never->ClearComBuffers();
}
