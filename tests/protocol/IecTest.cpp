// The IEC 60870-5 adapter against a recording stack: the parameter block, id strings, object
// links, port buffers, the 104 redundancy group and the inert protocol.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelDoubles.h"
#include "database/HolderAccess.h"
#include "ProtocolDoubles.h"
#include "database/Events.h"
#include "protocol/ByteImage.h"
#include "protocol/CChannel.h"
#include "protocol/CProtocolIec.h"
#include "protocol/IecParameterBlock.h"
#include "protocol/IecStack.h"
#include "protocol/ProtocolHandles.h"
#include "runtime/Settings.h"
#include "setup/SetupObjects.h"
#include "support/LogCapture.h"

using namespace boost::posix_time;
using lumox::test::FakeGateway;
using lumox::test::LogCapture;
using lumox::test::SinkFilter;
using lumox::test::TestPort;
using protocol::iec::ParameterBlock;
using P = CSetupProtocol;
namespace Db = Gateway::Database;

namespace {

// Stands in for the stack's port buffer. It keeps the last port and logger it was given and counts
// the timer calls, while the test decides through connected whether the link is up.
class RecordingBuffer : public protocol::iec::PortBufferIface {
public:
    void SetPort(const std::shared_ptr<Gateway::Port::Port>& p, bool tcp) override {
        port = p;
        isTcp = tcp;
    }
    // Only the first of the three loggers is kept.
    void SetLoggers(const log4cxx::LoggerPtr& l, const log4cxx::LoggerPtr&, const log4cxx::LoggerPtr&) override {
        logger = l;
    }
    void PortConnectedT1T3Reset() override { ++resets; }
    void StopT3Timer() override { ++t3Stops; }
    bool IsConnected() const override { return connected; }

    std::shared_ptr<Gateway::Port::Port> port;
    bool isTcp = false;
    log4cxx::LoggerPtr logger;
    // Atomic, like t3Stops, because the port's handlers may run on another thread while the test
    // polls the counters.
    std::atomic<int> resets{0};
    std::atomic<int> t3Stops{0};
    bool connected = false;
};

// A stack that keeps everything the adapter gives it.
class RecordingStack : public protocol::iec::StackIface {
public:
    // Copies the block, so a test can read it after the call that passed it has ended. Inside the
    // parentheses the names mean the parameters, so buffers(buffers) makes that many default port
    // buffers.
    RecordingStack(const uint8_t* block, uint32_t size, std::size_t buffers)
        : block(block, block + size), buffers(buffers) {}

    // Sends nothing: the output length is always set to zero. The return value is whatever the
    // test has put into result.
    int32_t Process(const uint8_t*, uint32_t, uint8_t*, uint32_t* txLength, uint32_t, uint32_t, int32_t) override {
        *txLength = 0;
        ++cycles;
        return result;
    }
    // Reports an empty event queue with length zero and return value zero, so a caller that drains
    // the queue stops at once.
    int32_t GetEvent(uint8_t*, uint32_t* length, uint32_t) override {
        *length = 0;
        return 0;
    }
    void PutEvent(int32_t code, const uint8_t*, uint32_t) override { puts.push_back(code); }
    // Keeps the raw record with its kind, in order of registration, so the tests can check sizes
    // and single bytes.
    void ConfigureObject(uint32_t kind, const uint8_t* record, uint32_t size) override {
        links.emplace_back(kind, std::vector<uint8_t>(record, record + size));
    }
    bool HasLinkLayer() const override { return true; }
    std::size_t GetPortBufferCount() const override { return buffers.size(); }
    // Hands out a pointer into the vector, or null past the end.
    protocol::iec::PortBufferIface* GetPortBuffer(std::size_t i) override {
        return i < buffers.size() ? &buffers[i] : nullptr;
    }
    void CommunicationBad() override { ++bad; }
    void RequestGI() override { ++gis; }

    // The addresses of the links of one kind.
    std::vector<uint32_t> Addresses(uint32_t kind) const {
        std::vector<uint32_t> a;
        for (const auto& l : links)
            if (l.first == kind) a.push_back(protocol::GetLe32(l.second.data() + 4));
        return a;
    }

    std::vector<uint8_t> block;
    // Its size is fixed at construction: the atomics can't be copied or moved, and the adapter
    // holds pointers to the elements.
    std::vector<RecordingBuffer> buffers;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> links;
    std::vector<int32_t> puts;
    // What Process returns next; a test sets it to play a connection state.
    int32_t result = 0;
    int cycles = 0;
    // Atomic because it is polled after a port event; gis is only read after direct calls and can
    // be a plain int.
    std::atomic<int> bad{0};
    int gis = 0;
};

// A printf format: the first %s takes the protocol comment, the second any extra elements after
// Type. The single input di0 has a filter, so it reaches the sink stored as "di0_filter".
const char* kIecDevice = R"(<Device><Protocol comment="%s"><Type isMaster="1">IEC104</Type>%s</Protocol>
  <Objects><Object id="di0" type="DI" comment=""><Filter class="Sink"/><Buffer id="di0_buf"/></Object></Objects>
</Device>)";

std::string DeviceXml(const std::string& comment, const std::string& extra) {
    // snprintf cuts off anything beyond this size, which would leave broken XML, so the comment
    // and extra elements have to stay short.
    char text[2048];
    std::snprintf(text, sizeof text, kIecDevice, comment.c_str(), extra.c_str());
    return text;
}

// The adapter gets its stack, filters and buffers through hooks that hold for the whole process.
// SetUp points them at the doubles and TearDown removes them. A test calls Setup first, then Make,
// and then looks at last, which is the stack the adapter was given.
class IecTest : public ::testing::Test {
protected:
    void SetUp() override {
        protocol::iec::InstallStackCreator([this](const uint8_t* block, uint32_t size) {
            // portBuffers is read here, when the adapter asks for its stack, so a test has to
            // change it before Make.
            auto* stack = new RecordingStack(block, size, portBuffers);
            // Only a view: the stack goes away with its protocol, so last must not be used after
            // protocols.clear().
            last = stack;
            return stack;
        });
        auto& settings = Gateway::System::Settings::Instance();
        settings.Set("db.buffer.policy", boost::any(std::string("default")));
        Db::SetFilterChainFactory([this](const XmlConfig::XMLNodeExt&, const std::string& id,
                                         Gateway::Value::LatestValues&, const std::shared_ptr<Gw::TaskIo>&) {
            auto sink = std::make_unique<SinkFilter>(id);
            // The raw pointer is noted before the filter is moved out, so the test can still read
            // its events.
            sinks[id] = sink.get();
            return std::unique_ptr<Gateway::Filter::FilterInterface>(std::move(sink));
        });
        Db::SetBufferFactory([](const std::string& id, const XmlConfig::XMLNodeExt&, const std::string&, bool, bool) {
            return std::unique_ptr<Db::DataEventBufferInterface>(std::make_unique<lumox::test::BufferDouble>(id, 100));
        });
    }
    void TearDown() override {
        // The channel goes before the protocols it refers to, and the hooks stay in place until
        // both are gone.
        channel.reset();
        protocols.clear();
        // The installed lambdas hold this, so they must be removed before the fixture ends. An
        // empty function means no creator.
        protocol::iec::InstallStackCreator({});
        Db::SetFilterChainFactory({});
        Db::SetBufferFactory({});
        Gateway::ObjectLocator::Clear();
    }

    // Makes the setup that the next Make passes on. Without this call the setup pointer is null,
    // which one test below uses. It replaces the previous setup, so the protocols made with that
    // one should be cleared first.
    CSetupProtocol& Setup(P::EProtocol type, bool master, unsigned linkAddress = 7, unsigned objectAddressLength = 2) {
        setup = std::make_unique<CSetupProtocol>(type, 1, master, 0);
        // Some of these numbers come back in the block: 500 as the polling timeout, 15 as t1 and
        // 12 as k. The link address 7 also shows in the id string.
        setup->AddConf(new CSetupGeneralConf(linkAddress, 2, 1, objectAddressLength, true, false, 0, false, 500, 30,
                                             15, 10, 20, 8, 12, false));
        return *setup;
    }

    // Builds the channel, its ports and then the protocol, in that order, because the adapter
    // connects its port buffers to the channel's ports while it is being constructed.
    CProtocolIec& Make(const std::string& comment = "p", const std::string& extra = "", std::size_t ports = 1,
                       CSetupChannel* setupChannel = nullptr) {
        channelNode = XmlConfig::XMLNodeExt("<Channel comment=\"iec\" logger=\"iec\"><Device/></Channel>");
        channel = std::make_unique<CChannel>(&gateway, setupChannel, channelNode);
        for (std::size_t i = 0; i < ports; ++i) {
            // ports_ keeps growing over several calls, so a test that calls Make in a loop clears
            // it for ports_[0] to be the current port.
            ports_.push_back(std::make_shared<TestPort>("P" + std::to_string(i)));
            channel->AddPort(ports_.back());
        }
        // Kept in the fixture because the adapter can change this node, and a test reads the
        // change back from it.
        device = XmlConfig::XMLNodeExt(DeviceXml(comment, extra).c_str());
        protocols.push_back(std::make_unique<CProtocolIec>(channel.get(), setup.get(), device));
        return static_cast<CProtocolIec&>(*protocols.back());
    }

    ParameterBlock Block() const {
        ParameterBlock b;
        // An EXPECT, because ASSERT can't be used in a function that returns a value. On failure
        // the caller gets whatever the block holds then.
        EXPECT_TRUE(ParameterBlock::Decode(last->block.data(), static_cast<uint32_t>(last->block.size()), b));
        return b;
    }

    FakeGateway gateway;
    std::size_t portBuffers = 1;
    RecordingStack* last = nullptr;
    std::unique_ptr<CSetupProtocol> setup;
    XmlConfig::XMLNodeExt channelNode;
    XmlConfig::XMLNodeExt device;
    std::unique_ptr<CChannel> channel;
    std::vector<std::shared_ptr<TestPort>> ports_;
    std::vector<std::unique_ptr<CProtocol>> protocols;
    // Filters by id, owned by the inputs they were made for.
    std::map<std::string, SinkFilter*> sinks;
};

TEST_F(IecTest, BlockIs72BytesAndItsHandleResolvesToTheProtocol) {
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Make();
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->block.size(), 72u);
    EXPECT_EQ(p.GetProtocolIdString(), "104 M 7");
    // The handle is four bytes at offset 0x24. The stack gets this number and not a pointer, so it
    // can be looked up again and found to be stale.
    const uint32_t handle = protocol::GetLe32(last->block.data() + 0x24);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(protocol::ProtocolHandles::Resolve(handle), &p);
    const ParameterBlock b = Block();
    EXPECT_EQ(b.linkKind, 21u);
    EXPECT_EQ(b.dataLayerKind, 3u);
    EXPECT_EQ(b.linkAddress, 7u);
    EXPECT_EQ(b.pollingTimeoutMs, 500u);
    EXPECT_TRUE(b.master);
    EXPECT_EQ(b.timeoutRemoveTime, 20u);  // no setup channel
    EXPECT_EQ(b.t1, 15u);
    EXPECT_EQ(b.k, 12u);
    // Flag word: forwarding (bit 1), remove time 20 in bits 3-18, master (bit 27).
    EXPECT_EQ(protocol::GetLe32(last->block.data() + 0x28), 2u | (20u << 3) | (1u << 27));
    protocols.clear();
    // The number must stop resolving once the protocol is destroyed, so a late use of it finds
    // null and not a dead object.
    EXPECT_EQ(protocol::ProtocolHandles::Resolve(handle), nullptr);
}

TEST_F(IecTest, ChannelSetupAndAddressElementsFillTheBlock) {
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    // The 3 becomes the remove count and the 30 the remove time, in place of the 20 that applies
    // without a setup channel.
    CSetupChannel setupChannel(3, 30, 60, false, -1, false);
    // The LinkAddress element wins over the 7 from the general configuration, both in the block
    // and in the id string.
    CProtocolIec& p = Make("p", "<Address><LinkAddress>12</LinkAddress><LinkAddressLength>2</LinkAddressLength></Address>",
                           1, &setupChannel);
    const ParameterBlock b = Block();
    EXPECT_EQ(b.linkAddress, 12u);
    EXPECT_EQ(b.linkAddressLength, 2u);
    EXPECT_EQ(b.timeoutRemoveTime, 30u);
    EXPECT_EQ(b.timeoutRemoveCount, 3u);
    EXPECT_EQ(p.GetProtocolIdString(), "104 M 12");
}

TEST_F(IecTest, TestFramesFollowTheElementAndTheComment) {
    struct Case {
        const char* comment;
        const char* extra;
        bool frames;
    };
    // Without the element test frames are on, and 0 turns them off. The marker text in the comment
    // also turns them off, even in the middle of other words and against an element of 1.
    const Case cases[] = {
        {"plain", "", true},
        {"plain", "<SendTestFrame>0</SendTestFrame>", false},
        {"plain", "<SendTestFrame>1</SendTestFrame>", true},
        {"a fww_dib_s2663 b", "<SendTestFrame>1</SendTestFrame>", false},
        {"fww_dib_s2663", "", false},
    };
    for (const Case& c : cases) {
        Setup(P::PROTOCOL_IEC104_MASTER, true);
        Make(c.comment, c.extra);
        EXPECT_EQ(Block().sendTestFrames, c.frames) << c.comment << " " << c.extra;
        // Takes the previous setup down in the same order as TearDown, so the next case starts
        // with fresh ports and no protocol holding an old setup.
        channel.reset();
        protocols.clear();
        ports_.clear();
    }
}

TEST_F(IecTest, KindsAndIdStringsOfEveryType) {
    struct Case {
        P::EProtocol type;
        bool master;
        uint32_t link, data;
        const char* id;
    };
    // The id is the protocol name, M or S for the side, and the link address. The balanced 101 has
    // no side letter although its setup says master, since it acts as both.
    const Case cases[] = {
        {P::PROTOCOL_IEC101_UB_SLAVE, false, 0, 1, "101Ub S 7"}, {P::PROTOCOL_IEC101_UB_MASTER, true, 1, 0, "101Ub M 7"},
        {P::PROTOCOL_IEC101_B, true, 10, 5, "101 B 7"},          {P::PROTOCOL_IEC103_MASTER, true, 1, 2, "103Ub M 7"},
        {P::PROTOCOL_IEC104_SLAVE, false, 20, 4, "104 S 7"},     {P::PROTOCOL_IEC104_MASTER, true, 21, 3, "104 M 7"},
        {P::PROTOCOL_IEC103_SLAVE, false, 1000, 1000, "103Ub S 7"},
    };
    for (const Case& c : cases) {
        Setup(c.type, c.master);
        CProtocolIec& p = Make();
        EXPECT_EQ(Block().linkKind, c.link) << c.id;
        EXPECT_EQ(Block().dataLayerKind, c.data) << c.id;
        EXPECT_EQ(p.GetProtocolIdString(), c.id);
        channel.reset();
        protocols.clear();
        ports_.clear();
    }
}

TEST_F(IecTest, AddressLimitOfAOneByteObjectAddress) {
    // The last argument makes object addresses one byte long, which brings in the limit tested
    // here.
    Setup(P::PROTOCOL_IEC101_UB_MASTER, true, 7, 1);
    auto* master = new CSetupMasterObjects();
    master->addDigitalInput(nullptr, 256, 0, "");
    // 256 is the last address let through; 257 is dropped without a link.
    master->addDigitalInput(nullptr, 257, 0, "");
    // The type 1 travels in the top byte of the address: 10 + (1 << 24) = 16777226.
    master->addAnalogInput(nullptr, 10, 1, -1.0f, 1.0f, "");
    // The limit doesn't apply to outputs, so 300 is linked although it is above 256.
    master->addDigitalOutput(nullptr, 300, 0, true, true, "");
    setup->AddConf(master);
    Make();
    EXPECT_EQ(last->Addresses(0), (std::vector<uint32_t>{256}));
    EXPECT_EQ(last->Addresses(1), (std::vector<uint32_t>{10u + (1u << 24)}));
    EXPECT_EQ(last->Addresses(3), (std::vector<uint32_t>{300}));
    for (const auto& l : last->links) {
        // Record size by kind. at() throws for a kind not listed, so an unexpected link fails the
        // test as well.
        const std::map<uint32_t, std::size_t> sizes = {{0, 8}, {1, 16}, {2, 8}, {3, 12}};
        EXPECT_EQ(l.second.size(), sizes.at(l.first)) << l.first;
        if (l.first == 3) { EXPECT_EQ(l.second[8], 3); }  // double command, select enabled
        if (l.first == 1) { EXPECT_EQ(protocol::GetFloatLe(l.second.data() + 12), 1.0f); }
    }
}

TEST_F(IecTest, BalancedRegistersBothSidesAndZeroesItsRemoveTime) {
    Setup(P::PROTOCOL_IEC101_B, true);
    // The balanced protocol takes objects of both sides: master inputs keep kind 0, while the
    // slave ones get kinds 10, 11 and 12.
    auto* master = new CSetupMasterObjects();
    master->addDigitalInput(nullptr, 1, 0, "");
    setup->AddConf(master);
    auto* slave = new CSetupSlaveObjects();
    slave->addDigitalInput(nullptr, 2, 2);
    slave->addAnalogInput(nullptr, 3, 5, 0.0f, 100.0f);
    slave->addCounterInput(nullptr, 4);
    setup->AddConf(slave);
    Make("p", "<TimeoutRemoveTime>15</TimeoutRemoveTime>");
    EXPECT_EQ(last->Addresses(0), (std::vector<uint32_t>{1}));
    EXPECT_EQ(last->Addresses(10), (std::vector<uint32_t>{2}));
    EXPECT_EQ(last->Addresses(11), (std::vector<uint32_t>{3}));
    EXPECT_EQ(last->Addresses(12), (std::vector<uint32_t>{4}));
    for (const auto& l : last->links) {
        // Byte 8 holds the input's type, here the 2 given to addDigitalInput.
        if (l.first == 10) { EXPECT_EQ(l.second[8], 2); }
        // A slave analog record has 20 bytes with the upper limit at offset 16, against 16 bytes
        // and offset 12 on the master side.
        if (l.first == 11) {
            EXPECT_EQ(l.second.size(), 20u);
            EXPECT_EQ(l.second[8], 0);  // type 5 is not a slave AI type
            EXPECT_EQ(protocol::GetFloatLe(l.second.data() + 16), 100.0f);
        }
    }
    // The 15 from the setup is overwritten in the node itself, so other readers of that node also
    // see 0.
    EXPECT_STREQ(device.GetChild("Protocol").GetChild("TimeoutRemoveTime").GetText(), "0");

    // A missing element is made.
    channel.reset();
    protocols.clear();
    Make("p", "");
    EXPECT_STREQ(device.GetChild("Protocol").GetChild("TimeoutRemoveTime").GetText(), "0");
}

TEST_F(IecTest, RedundancyGroupMarksInputsOnceAndInterrogatesOnceOnReconnection) {
    // One buffer for each of the two ports of the group, set before Make creates the stack.
    portBuffers = 2;
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Make("p", "", 2);
    p.SetId("iec1");
    p.Register();
    ASSERT_EQ(p.GetPortLinkCount(), 2u);
    auto* di = p.GetProtocolAccess()->GetDigitalInputs().at(0);
    // Puts a current value of 2 into the input before the links go down, as there would otherwise
    // be no value to mark.
    Gateway::Database::StoreHolder(di->GetValueHolder(),
                        boost::shared_ptr<Gateway::Value::EventInterface>(
                            boost::make_shared<Gateway::Value::DigitalInputEvent>(2u, 0u, protocol::UtcNow())));
    auto& events = sinks.at("di0_filter")->events;

    uint8_t tx[10];
    uint32_t txLength = 0;
    last->buffers[0].connected = true;
    // The first cycle with a link up must not mark anything.
    p.ProcessPortData(nullptr, 0, tx, &txLength, 10, 0, 1);
    EXPECT_TRUE(events.empty());
    last->buffers[0].connected = false;
    // Three cycles without a link still give one pair of events, because the marking hangs on the
    // change to all links down and not on the state. The first event carries NotTopical, the
    // second Invalid.
    for (int i = 0; i < 3; ++i) p.ProcessPortData(nullptr, 0, tx, &txLength, 10, 0, 0);
    EXPECT_TRUE(p.IsAllLinksDown());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0]->GetBits().Test(Gateway::Value::Bitmask::NotTopical));
    EXPECT_TRUE(events[1]->GetBits().Test(Gateway::Value::Bitmask::Invalid));
    EXPECT_EQ(last->gis, 0);

    // The other link comes up this time; one live link is enough to bring the group back.
    last->buffers[1].connected = true;
    for (int i = 0; i < 3; ++i) p.ProcessPortData(nullptr, 0, tx, &txLength, 10, 1, 1);
    // One interrogation over three connected cycles, so it is tied to the reconnection. The event
    // count stays at 2, so coming back sends nothing to the filter by itself.
    EXPECT_EQ(last->gis, 1);
    EXPECT_FALSE(p.IsAllLinksDown());
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(IecTest, PortBuffersFollowThePortsUntilTheProtocolIsGone) {
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    Make();
    // A reference into the stack, valid only until protocols.clear() below.
    RecordingBuffer& buffer = last->buffers[0];
    EXPECT_EQ(buffer.port, ports_[0]);
    EXPECT_FALSE(buffer.isTcp);
    ports_[0]->FirePortOpened();
    ports_[0]->FireConnectionClosed();
    // The port events may be handled on another thread, so the test waits for their effects and
    // doesn't check at once. The two events together must give one timer stop, one
    // bad-communication call and one reset.
    EXPECT_TRUE(lumox::test::WaitFor([&] { return buffer.t3Stops == 1 && last->bad == 1; }));
    EXPECT_EQ(buffer.resets, 1);
    // The core's order: the channel, then its protocols; the ports stay with the port manager.
    channel.reset();
    protocols.clear();
    // The stack is gone with the protocol; the port's handlers do nothing now.
    ports_[0]->FirePortOpened();
    ports_[0]->FireConnectionClosed();
    // Gives a late handler time to run; there is nothing to compare, as the point is that it
    // touches nothing of the destroyed stack.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(IecTest, UnknownTypeLeavesAnInertProtocol) {
    LogCapture log("Gateway.iec");
    Setup(P::PROTOCOL_MODBUS_MASTER, true);
    CProtocolIec& p = Make();
    // 5 is the code of the Modbus master, which the adapter can't run. It logs this and asks for
    // no stack.
    EXPECT_EQ(log.Count("unknown protocol version: 5"), 1u);
    EXPECT_EQ(last, nullptr);
    EXPECT_EQ(p.GetStack(), nullptr);
    uint8_t tx[4];
    // Starts at 9 to show that the call sets it to zero even without a stack; a caller would
    // otherwise send nine bytes of garbage.
    uint32_t txLength = 9;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.ProcessPortData(nullptr, 0, tx, &txLength, 4, 0, 1), CProtocol::Nothing);
    EXPECT_EQ(txLength, 0u);
    uint8_t record[8];
    uint32_t length = 5;
    EXPECT_EQ(p.GetEvent(record, &length, 8), 0);
    // Without a stack the event has nowhere to go, and the call just has to return.
    p.PutEvent(50, record, 4);
}

TEST_F(IecTest, WithoutASetupProtocolTheProtocolStaysInertInItsChannel) {
    LogCapture log("Gateway.iec");
    // Setup was not called, so the adapter gets a null setup protocol.
    Make();  // no setup protocol
    EXPECT_EQ(log.Count("IEC protocol without a setup protocol"), 1u);
    EXPECT_EQ(last, nullptr);
    channel->CancelTask();
    // Runs the channel's main by hand with a success code. It has to cope with a protocol that has
    // no stack, and the protocol stays in the channel's list.
    channel->ChannelMain(boost::system::error_code());
    EXPECT_EQ(channel->GetProtocolCount(), 1u);
}

TEST_F(IecTest, CreateRefusesAnythingButA72ByteBlock) {
    ParameterBlock b;
    const auto image = b.Encode();
    // The size is checked before the creator is called, which is why last is still null on the
    // next line.
    EXPECT_EQ(iec_create(image.data(), 71), nullptr);
    EXPECT_EQ(last, nullptr);
    IecStack* stack = iec_create(image.data(), 72);
    ASSERT_NE(stack, nullptr);
    iec_destroy(stack);
    protocol::iec::InstallStackCreator({});
    // The right size isn't enough: without an installed creator there is no stack to return.
    EXPECT_EQ(iec_create(image.data(), 72), nullptr);
}

TEST_F(IecTest, ParameterBlockRoundTrip) {
    ParameterBlock b;
    b.linkKind = 20;
    // This value and the 0xFF below fill their fields to the last bit, so a wrong shift or mask
    // would spill into a neighbour and show in the comparison.
    b.timeoutRemoveTime = 0xFFFF;
    b.timeoutRemoveCount = 0xFF;
    b.master = true;
    b.explicitIec104Timers = true;
    b.sendTestFrames = false;
    b.protocolHandle = 0x01020304;
    const auto image = b.Encode();
    // The handle 0x01020304 is stored low byte first, so 0x24 holds 04 and 0x27 holds 01.
    EXPECT_EQ(image[0x24], 0x04);
    EXPECT_EQ(image[0x27], 0x01);
    EXPECT_EQ(image[0x44], 0x01);
    ParameterBlock back;
    ASSERT_TRUE(ParameterBlock::Decode(image.data(), 72, back));
    // Comparing the encoded images covers each encoded field, including those this test never
    // sets.
    EXPECT_EQ(back.Encode(), image);
    EXPECT_EQ(back.timeoutRemoveTime, 0xFFFF);
    EXPECT_EQ(back.timeoutRemoveCount, 0xFF);
    EXPECT_EQ(back.FlagWordValue(), b.FlagWordValue());
}

TEST_F(IecTest, ControlledStation104WritesItsOwnStatusInput) {
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CProtocolIec& p = Make();
    p.SetId("s104");
    boost::shared_ptr<Gateway::Value::EventInterface> holder;
    SinkFilter status("status");
    // Binds the status object to a holder and a filter that the test can watch. Register then
    // hands them to the adapter and leaves the status without a filter.
    p.GetStatus().Bind(StatusObjectRef{&holder, &status});
    p.Register();
    EXPECT_EQ(p.GetStatus().GetObject().filter, nullptr);  // only the adapter writes it now

    uint8_t tx[4];
    uint32_t txLength = 0;
    // A negative result from the stack means no connection, and the adapter turns it into an ON
    // event.
    last->result = -1;
    p.ProcessPortData(nullptr, 0, tx, &txLength, 4, 0, 1);
    ASSERT_EQ(status.events.size(), 1u);
    EXPECT_TRUE(status.events[0]->GetBool());  // ON: no connection
    // The sink only records events, so the test has to store the value itself. The adapter
    // compares against the holder and sends only a changed state, which is why the next cycle adds
    // nothing.
    holder = status.events[0];
    p.ProcessPortData(nullptr, 0, tx, &txLength, 4, 0, 1);
    EXPECT_EQ(status.events.size(), 1u);
    // A positive result means connected, so one OFF event follows, and again only one for the two
    // cycles.
    last->result = 1;
    p.ProcessPortData(nullptr, 0, tx, &txLength, 4, 0, 1);
    ASSERT_EQ(status.events.size(), 2u);
    EXPECT_FALSE(status.events[1]->GetBool());
    holder = status.events[1];
    p.ProcessPortData(nullptr, 0, tx, &txLength, 4, 0, 1);
    EXPECT_EQ(status.events.size(), 2u);
}

}  // namespace
