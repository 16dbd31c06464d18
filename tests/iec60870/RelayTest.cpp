// Stations linked to one another: ASDUs relayed from a controlling station to its partner (short
// time tags made long, split, at most 100 waiting), sent from the queues per common address in
// turn, the redirection request, the I/O-board payloads between a control centre's station and
// the board's controlling station (read-back, write, reset, the gateway's log), and the setup a
// controlling station generates for its I/O board.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "StationFixture.h"
#include "iec60870/CIecLinkLayer.h"
#include "protocol/Clock.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using Retranslation2::Data;

// Fixture for several stations on one gateway. Side builds each station with a channel and port of
// its own, and the tests then move ASDUs by hand: Receive gives one to a station, Sent runs a send
// step and returns what left. Nothing waits for real time, because the protocol's clock is the
// member now.
class RelayTest : public StationTest {
protected:
    void SetUp() override {
        StationTest::SetUp();
        // The lambda reads now at each call, so a test lets time pass by adding to now. It
        // captures this, which is why TearDown has to take the clock back before the fixture is
        // gone.
        protocol::SetClock([this] { return now; });
    }
    void TearDown() override {
        // The gateway keeps bare pointers to the protocols in known and devices. Both are emptied
        // first so that it holds no pointer to a protocol that sides.clear() has destroyed.
        gateway.known.clear();
        gateway.devices.clear();
        sides.clear();
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // A protocol of its own channel: id, role, common address, device number, Protocol children
    // and Object elements.
    CIecStack& Side(const std::string& id, P::EProtocol type, bool master, unsigned asduAddress,
                    const std::string& protocolExtra = "", const std::string& objects = "", int deviceNr = 0) {
        // The channel node, the device node and the setup are handed on by pointer or reference,
        // so they live in the SSide next to the channel and the protocol that use them. The port
        // is added before the protocol is made on the channel.
        auto side = std::make_unique<SSide>();
        side->setup = std::make_unique<CSetupProtocol>(type, 1, master, deviceNr);
        side->setup->AddConf(new CSetupGeneralConf(7, 2, asduAddress, 2, true, false, 0, false, 500, 30, 15, 10, 20,
                                                   8, 12, false));
        side->channelNode = XmlConfig::XMLNodeExt(R"(<Channel comment="iec" logger="iec"><Device/></Channel>)");
        side->channel = std::make_unique<CChannel>(&gateway, nullptr, side->channelNode);
        side->channel->AddPort(std::make_shared<TestPort>("P" + id));
        const std::string xml = "<Device><Protocol comment=\"p\"><Type isMaster=\"" + std::string(master ? "1" : "0") +
                                "\">IEC104</Type>" + protocolExtra + "</Protocol><Objects>" + objects +
                                "</Objects></Device>";
        side->device = XmlConfig::XMLNodeExt(xml.c_str());
        side->protocol = std::make_unique<CProtocolIec>(side->channel.get(), side->setup.get(), side->device);
        CProtocolIec& p = *side->protocol;
        p.SetId(id);
        p.ConfigureProtocolNode();
        p.Register();
        side->channel->CancelTask();
        // The station is entered only once it is configured and registered. Without this entry the
        // gateway's list would lack it.
        gateway.known.push_back(&p);
        // Device number 0 means no entry, so such a station can't be the target of a redirection
        // request by number. In a request, 0 stands for the gateway itself.
        if (deviceNr != 0) gateway.devices[static_cast<uint32_t>(deviceNr)] = &p;
        sides.push_back(std::move(side));
        // p is still valid after the move above: only the owning pointer went into sides, while
        // the protocol stays where it was allocated.
        CIecStack& stack = StackOf(p);
        // What the station sends on its own after the start is taken out here, so that a test's
        // first Sent sees the answer to its own input.
        Drain(stack);
        return stack;
    }
    CProtocol& ProtocolOf(CIecStack& stack) { return *Layer(stack).GetProtocol(); }
    // The next ASDU of the station of that type (others it sends first are passed over).
    static Asdu SentOfType(CIecStack& stack, uint8_t type) {
        // The bound keeps a station that goes on sending other types from looping here. An empty
        // result means that nothing was left to send, or that 40 ASDUs passed without the type, so
        // callers check the size before they index.
        for (int i = 0; i < 40; ++i) {
            Asdu asdu = Sent(stack);
            if (asdu.empty()) return asdu;
            if (asdu[0] == type) return asdu;
        }
        return {};
    }
    // The queue under common address 0, where ASDUs relayed over a Translation target wait.
    // Stations with a LinkTranslation are tested on the queues of the single addresses instead.
    static CIecDataLayer::DataQueue& DefaultQueue(CIecStack& stack) { return Layer(stack).GetDataQueue(0); }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // protocol goes before its channel, and both go before the nodes and the setup they were built
    // from.
    struct SSide {
        std::unique_ptr<CSetupProtocol> setup;
        XmlConfig::XMLNodeExt channelNode;
        XmlConfig::XMLNodeExt device;
        std::unique_ptr<CChannel> channel;
        std::unique_ptr<CProtocolIec> protocol;
    };
    std::vector<std::unique_ptr<SSide>> sides;
    // The start time also supplies what a short time tag lacks: a CP24 tag has only minute, second
    // and millisecond, so year, month, day and hour of a converted tag come from here.
    bpt::ptime now = bpt::time_from_string("2025-03-10 08:00:00");
};

// An ASDU of the 104 layout (originator, two-octet common and object addresses).
Asdu Build(uint8_t type, uint8_t vsq, uint8_t cot, uint16_t common, const std::vector<Asdu>& objects) {
    // Six header octets, with the originator fixed at 0 and the common address low octet first:
    // 0xFFFF gives FF FF, 5 gives 05 00. vsq is taken as given and not checked against the number
    // of objects, so the caller has to keep the two in step. For a sequence (0x80 set) one entry
    // holds the first address and all elements.
    Asdu asdu{type, vsq, cot, 0, static_cast<uint8_t>(common & 0xFF), static_cast<uint8_t>(common >> 8)};
    for (const Asdu& o : objects) asdu.insert(asdu.end(), o.begin(), o.end());
    return asdu;
}
Asdu Ioa(uint16_t ioa, const Asdu& element) {
    // Low octet first: 600 is 0x0258 and becomes 58 02.
    Asdu o{static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8)};
    o.insert(o.end(), element.begin(), element.end());
    return o;
}

// The target is the id given to Side, so a test that uses this needs a station with the id "m".
constexpr const char* kPartner = R"(<Translation target="m"/>)";

TEST_F(RelayTest, ShortTimeTagsAreRelayedAsLongOnesWithTheRelayingStationsAddress) {
    CIecStack& master = Side("m", P::PROTOCOL_IEC104_MASTER, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, kPartner);
    // M_SP_TA_1 for the broadcast address: two objects at 12.345 s of minute 7 (CP24).
    EXPECT_EQ(Receive(master, Build(2, 2, 3, 0xFFFF, {Ioa(100, {0x01, 0x39, 0x30, 0x07}),
                                                      Ioa(101, {0x00, 0x3A, 0x30, 0x87})})), 1);
    // M_SP_TB_1 is relayed as it came.
    const Asdu timed = Build(30, 1, 3, 5, {Ioa(102, {0x01, 0x00, 0x00, 0x05, 0x09, 0x0A, 0x03, 0x19})});
    EXPECT_EQ(Receive(master, timed), 1);
    ASSERT_EQ(DefaultQueue(slave).size(), 2u);
    // A reference into the queue, good only while the ASDU waits there. The checks on it, and on
    // plain below, therefore come before the first Sent(slave).
    const C101Data& converted = *DefaultQueue(slave).front();
    EXPECT_EQ(converted.GetTypeId(), C101Data::M_SP_TB_1);
    EXPECT_EQ(converted.GetAsduAddress(), 5u);  // the master's own, not the broadcast address
    EXPECT_EQ(converted.GetObjectCount(), 2u);
    int8_t year, month, day, hour, minute, second;
    int16_t ms;
    bool invalid;
    EXPECT_EQ(converted.GetObjectTimeTag(1, year, month, day, hour, minute, second, ms, invalid), 7u);
    EXPECT_EQ(converted.GetObjectAddress(1), 101u);
    EXPECT_EQ(converted.GetObjectQuality(1), 0u);
    // The tag of the second object, 3A 30 87, is read low octet first: 0x303A is 12346 ms, so
    // second 12 and millisecond 346. In 0x87 the top bit marks the time as invalid and the rest is
    // minute 7. The invalid mark has to survive the conversion.
    EXPECT_EQ(int(minute), 7);
    EXPECT_EQ(int(second), 12);
    EXPECT_EQ(int(ms), 346);
    EXPECT_TRUE(invalid);
    EXPECT_EQ(int(year), 25);
    EXPECT_EQ(int(month), 3);
    EXPECT_EQ(int(day), 10);
    EXPECT_EQ(int(hour), 8);  // the protocol has no zone: UTC
    const C101Data& plain = *DefaultQueue(slave).back();
    // Compared octet by octet, common address 5 included: the partner's own address is put in when
    // the ASDU is sent, not when it is queued.
    EXPECT_EQ(Asdu(plain.GetBuffer(), plain.GetBuffer() + plain.GetLength()), timed);
    // The partner sends both with its own common address.
    const Asdu first = Sent(slave);
    ASSERT_GE(first.size(), 6u);
    EXPECT_EQ(first[0], 30);
    EXPECT_EQ(first[4], 1);
    Asdu readdressed = timed;
    // Octet 4 is the low octet of the common address. It is the one difference allowed between
    // what the master received and what the partner sends.
    readdressed[4] = 1;
    EXPECT_EQ(Sent(slave), readdressed);
    EXPECT_TRUE(DefaultQueue(slave).empty());
}

// {single command, set-point} x {6, 8} x {execute, select}: a centre's command for the linked
// outstation is relayed with its own cause, so that a deactivation leaves as a deactivation, never
// as an activation.
TEST_F(RelayTest, ACommandIsRelayedWithItsOwnCause) {
    CIecStack& master = Side("m", P::PROTOCOL_IEC104_MASTER, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, kPartner);
    Drain(master);
    struct Kind {
        uint8_t type;
        Asdu element;  // of an execute; a select adds S/E (0x80) to the last octet
    };
    // 45 carries one octet, the command with state ON. 50 carries a short float and its qualifier:
    // 00 00 C0 3F is 0x3FC00000, which is 1.5, followed by 0.
    const Kind kinds[] = {{45, {0x01}}, {50, {0x00, 0x00, 0xC0, 0x3F, 0x00}}};
    for (const Kind& kind : kinds) {
        for (const uint8_t cot : {uint8_t{6}, uint8_t{8}}) {
            for (const bool select : {false, true}) {
                SCOPED_TRACE("type " + std::to_string(kind.type) + " cause " + std::to_string(cot) +
                             (select ? " select" : " execute"));
                Asdu element = kind.element;
                // For both types the select bit sits in the last octet: 0x01 of the command
                // becomes 0x81, the qualifier 0x00 of the set-point becomes 0x80.
                if (select) element.back() |= 0x80;
                EXPECT_EQ(Receive(slave, Build(kind.type, 1, cot, 1, {Ioa(600, element)})), 1);
                const Asdu sent = SentOfType(master, kind.type);
                // Six header octets and two of the object address come before the element. The
                // check has to stop the test here, since an empty answer would make the accesses
                // below run past its end.
                ASSERT_EQ(sent.size(), 8u + element.size());
                // The mask leaves the cause alone and drops the two top bits, negative and test.
                EXPECT_EQ(sent[2] & 0x3F, cot);
                EXPECT_EQ(sent[6] | sent[7] << 8, 600);
                EXPECT_EQ(Asdu(sent.begin() + 8, sent.end()), element);
            }
        }
    }
}

TEST_F(RelayTest, ObjectsThatNoLongerFitGoOnInFurtherAsdusAndQueuedOnesLeaveInParts) {
    CIecStack& master = Side("m", P::PROTOCOL_IEC104_MASTER, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, kPartner);
    // 24 short floats with CP24 (10 octets each) become 36 with CP56 (14 each): two ASDUs.
    std::vector<Asdu> objects;
    for (uint16_t i = 0; i < 24; ++i) objects.push_back(Ioa(200 + i, {static_cast<uint8_t>(i), 0, 0x80, 0x3F, 0, 0, 0, 1}));
    EXPECT_EQ(Receive(master, Build(14, 24, 3, 5, objects)), 1);
    // As received the ASDU has 6 + 24 x 10 = 246 octets. With long tags it would have 6 + 24 x 14
    // = 342, more than the 249 a 104 ASDU may have, so the objects are spread over two.
    ASSERT_EQ(DefaultQueue(slave).size(), 2u);
    // next runs on across both ASDUs, so a lost, doubled or reordered object at the split shows
    // up. It ends at 200 + 24 = 224.
    uint32_t next = 200;
    for (const auto& asdu : DefaultQueue(slave)) {
        EXPECT_EQ(asdu->GetTypeId(), C101Data::M_ME_TF_1);
        for (uint32_t i = 0; i < asdu->GetObjectCount(); ++i) EXPECT_EQ(asdu->GetObjectAddress(i), next++);
    }
    EXPECT_EQ(next, 224u);
    DefaultQueue(slave).clear();

    // A queued ASDU of one-octet object addresses: 120 single points do not fit one ASDU of this
    // station (two-octet addresses) and leave over two send steps.
    auto wide = std::make_unique<C101Data>();
    // The 1 before the last argument is the length of an object address, where the other tests
    // pass 2. With one octet the 120 points take 120 x 2 = 240 octets; with this station's two
    // they need 360 and no longer fit.
    wide->SetHeader(1, false, true, 3, 5, 2, 1, 0);
    for (uint32_t i = 0; i < 120; ++i) wide->AddObject(i + 1, 0, i % 2, -1, -1, -1, -1, -1, -1, -1, false, false);
    DefaultQueue(slave).push_back(std::move(wide));
    const Asdu part1 = Sent(slave);
    ASSERT_FALSE(part1.empty());
    // An ASDU sent in part stays at the front of its queue until its last object has left, so the
    // size is still 1 after the first step.
    EXPECT_EQ(DefaultQueue(slave).size(), 1u);
    const uint8_t count1 = part1[1];
    EXPECT_EQ(count1, 80);
    const Asdu part2 = Sent(slave);
    ASSERT_FALSE(part2.empty());
    EXPECT_EQ(part2[1], 120 - count1);
    // The addresses run from 1 to 120. The first part has 80 objects, 1 to 80, in 6 + 80 x 3 = 246
    // octets; the second starts at 81 and has the other 40.
    EXPECT_EQ(part2[6], count1 + 1);  // continues with the first object not yet sent
    EXPECT_TRUE(DefaultQueue(slave).empty());
}

TEST_F(RelayTest, TheHundredAndFirstAsduPushesTheOldestOutAndIsCounted) {
    LogCapture log;
    // The registry is shared by the whole process, so counts left by earlier tests have to go
    // before the exact value 1 can be expected below.
    MetricsRegistry::Instance().Reset();
    CIecStack& master = Side("m", P::PROTOCOL_IEC104_MASTER, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, kPartner);
    // Object addresses 0 to 100 tell the ASDUs apart. When the 101st arrives the one with address
    // 0 is dropped, which leaves address 1 at the front and 100 waiting.
    for (uint16_t i = 0; i < 101; ++i) Receive(master, Build(1, 1, 3, 5, {Ioa(i, {0x01})}));
    ASSERT_EQ(DefaultQueue(slave).size(), 100u);
    EXPECT_EQ(DefaultQueue(slave).front()->GetObjectAddress(0), 1u);
    EXPECT_EQ(MetricsRegistry::Get("iec_relay_asdus_dropped_total"), 1u);
    EXPECT_EQ(log.Count("full: 1 oldest ASDU(s) dropped"), 1u);
}

TEST_F(RelayTest, TheClassFilterOfLinkTranslate) {
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1);
    auto& layer = Layer(slave);
    struct Case {
        uint8_t type;
        uint32_t dataClass;
        bool sent;
    };
    // The measured values 9 and 11 go out for class 2, and the others (45, 100, 101 and the single
    // point 1) for class 1. A 9 also passes with class 0, but not with class 3.
    const Case cases[] = {{9, 0, true},  {9, 1, false},  {9, 2, true},   {45, 1, true}, {45, 2, false},
                          {100, 1, true}, {101, 1, true}, {11, 2, true},  {9, 3, false}, {1, 1, true}};
    for (const Case& c : cases) {
        CIecDataLayer::DataQueue queue;
        auto asdu = std::make_unique<C101Data>();
        asdu->SetHeader(c.type, false, true, 3, 9, 2, 2, 0);
        asdu->AddObject(7, 0, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
        queue.push_back(std::move(asdu));
        // An ASDU sent by an earlier case would still be in the send buffer and make the IsEmpty
        // check below fail for a case that is held back.
        layer.SendData().Clear();
        EXPECT_EQ(layer.LinkTranslate(queue, c.dataClass), c.sent) << int(c.type) << " class " << c.dataClass;
        // An ASDU of the wrong class stays in the queue, so it is still there when its own class
        // is asked for.
        EXPECT_EQ(queue.empty(), c.sent);
        EXPECT_EQ(layer.SendData().IsEmpty(), !c.sent);
        if (c.sent) { EXPECT_EQ(layer.SendData().GetAsduAddress(), 9u); }  // the address it carries
    }
}

TEST_F(RelayTest, QueuesPerCommonAddressAreServedInTurn) {
    Side("m5", P::PROTOCOL_IEC104_MASTER, true, 5);
    Side("m7", P::PROTOCOL_IEC104_MASTER, true, 7);
    CIecStack& slave =
        Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, R"(<LinkTranslation><p v="m5"/><p v="m7"/></LinkTranslation>)");
    auto& layer = Layer(slave);
    // Filled as 5, 5, 7, 7, one address after the other, so that the order 5, 7, 5, 7 below can
    // only come from taking turns and not from the order of arrival.
    for (uint32_t address : {5u, 7u}) {
        for (int i = 0; i < 2; ++i) {
            auto asdu = std::make_unique<C101Data>();
            asdu->SetHeader(1, false, true, 3, address, 2, 2, 0);
            asdu->AddObject(1, 0, 1, -1, -1, -1, -1, -1, -1, -1, false, false);
            layer.GetDataQueue(address).push_back(std::move(asdu));
        }
    }
    std::vector<uint8_t> order;
    for (int i = 0; i < 4; ++i) {
        const Asdu asdu = Sent(slave);
        ASSERT_FALSE(asdu.empty());
        // Octet 4 is the low octet of the common address. These ASDUs leave with the address of
        // their queue, 5 or 7, not with the station's own 1.
        order.push_back(asdu[4]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{5, 7, 5, 7}));
}

TEST_F(RelayTest, TheOutstationsEndOfAnInterrogationIsThePartnersOwn) {
    CIecStack& master = Side("m", P::PROTOCOL_IEC104_MASTER, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, kPartner);
    // A U frame of four control octets: 0x07 is STARTDT act.
    Exchange(slave, {0x68, 4, 0x07, 0, 0, 0});  // the control centre's link is up
    // An interrogated value, then the outstation's end: the value leaves first.
    EXPECT_EQ(Receive(master, Build(1, 1, 20, 5, {Ioa(100, {0x01})})), 1);
    EXPECT_EQ(Receive(master, Build(100, 1, 10, 5, {Ioa(0, {20})})), 1);
    // Only the value waits in the queue. The outstation's termination is not queued behind it, and
    // the one that leaves below is made by the partner, after the value and with its common
    // address 1.
    EXPECT_EQ(DefaultQueue(slave).size(), 1u);
    EXPECT_EQ(Sent(slave), (Asdu{1, 1, 20, 0, 1, 0, 100, 0, 0x01}));
    EXPECT_EQ(Sent(slave), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 20}));
}

TEST_F(RelayTest, RedirectionGoesToTheGatewayOrAnIoBoardOnly) {
    LogCapture log;
    CIecStack& board = Side("b", P::PROTOCOL_IEC104_MASTER, true, 9, R"(<Params><p n="ioboard" v="1"/></Params>)", "", 4);
    // Device 6 exists but has no ioboard parameter, while 77 below exists nowhere. Both are
    // answered with 0, but the log gives a different reason for each.
    Side("o", P::PROTOCOL_IEC104_MASTER, true, 8, "", "", 6);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1);
    auto& layer = Layer(slave);
    struct Case {
        uint16_t device;
        uint8_t answer;
        // Compared as a bare address, so it has to be the address of the base class part that the
        // layer points to. That is why the gateway is cast to GatewayIface below.
        void* target;
    };
    // The order of the cases matters. The first chooses the board, and the two refused requests
    // have to leave that choice as it is. The last one goes back to the gateway. Its answer is 0
    // as well, the same as a refusal, so only the target tells them apart.
    const Case cases[] = {{4, 4, &ProtocolOf(board)},
                          {6, 0, &ProtocolOf(board)},
                          {77, 0, &ProtocolOf(board)},
                          {0, 0, static_cast<GatewayIface*>(&gateway)}};
    for (const Case& c : cases) {
        EXPECT_EQ(Receive(slave, Build(128, 1, 6, 1, {Ioa(0, {static_cast<uint8_t>(c.device & 0xFF),
                                                                static_cast<uint8_t>(c.device >> 8), 0, 0, 0})})),
                  1);
        // A refusal also comes as cause 7, without the negative bit. The control centre sees it by
        // the device number in the answer: 4 when the board was taken, 0 otherwise.
        EXPECT_EQ(SentOfType(slave, 128), (Asdu{128, 1, 7, 0, 1, 0, 0, 0, c.answer, 0, 0, 0, 0})) << c.device;
        EXPECT_EQ(layer.GetTranslationTarget(), c.target) << c.device;
    }
    // Each refusal names the control centre.
    EXPECT_EQ(log.Count("WARN Redirection request for device 6 from the control centre of 104 S 7 refused (answered "
                        "0): it serves no I/O board"),
              1u);
    EXPECT_EQ(log.Count("WARN Redirection request for device 77 from the control centre of 104 S 7 refused (answered "
                        "0): device doesn't exist"),
              1u);
}

// A control centre's station (s) redirected to the I/O board's controlling station (b).
class BoardTest : public RelayTest {
protected:
    void Build2(const std::string& slaveExtra = "<RemoteReset>1</RemoteReset>") {
        // The board has to exist before the request below, because its device number 4 is looked
        // up in the gateway when the request arrives.
        board_ = &Side("b", P::PROTOCOL_IEC104_MASTER, true, 9, R"(<Params><p n="ioboard" v="1"/></Params>)", "", 4);
        slave_ = &Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, slaveExtra);
        // The board's setup would go first: there is none to send (no objects).
        Receive(*slave_, ::Build(128, 1, 6, 1, {Ioa(0, {4, 0, 0, 0, 0})}));
        // Takes the confirmation out of the way, and shows that the redirection worked before a
        // test builds on it.
        EXPECT_EQ(SentOfType(*slave_, 128), (Asdu{128, 1, 7, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0}));
    }
    // Both point into sides. A test that clears sides has to call Build2 again before it uses
    // them.
    CIecStack* board_ = nullptr;
    CIecStack* slave_ = nullptr;
};

TEST_F(BoardTest, TheBoardsSetupIsReadBackBlockByBlock) {
    Build2();
    // Group 16: confirmed, then one read request for the board's station.
    EXPECT_EQ(Receive(*slave_, ::Build(100, 1, 6, 1, {Ioa(0, {36})})), 1);
    EXPECT_EQ(SentOfType(*slave_, 100), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 36}));
    Sent(*slave_);
    EXPECT_EQ(gateway.retranslation.Size(&ProtocolOf(*board_)), 1u);
    // An interrogation qualifier is 20 plus the group, so group 16 is 36, and group 15, used
    // further down, is 35. The request leaves with the board's common address 9, not the 1 the
    // control centre used.
    EXPECT_EQ(SentOfType(*board_, 100), (Asdu{100, 1, 6, 0, 9, 0, 0, 0, 36}));
    EXPECT_TRUE(Layer(*board_).IsRetranslationPending());
    // The board answers with a sequence at 100..102.
    EXPECT_EQ(Receive(*board_, ::Build(110, 0x83, 36, 9, {{100, 0, 0x34, 0x12, 0, 0x01, 0, 0, 0xFF, 0xFF, 0}})), 1);
    // Setup data is counted in octets, two for each object address. The block at 100 to 102 covers
    // octets 200 to 205, so its index is 200 and its end 206.
    EXPECT_EQ(Layer(*board_).GetSetupDataEnd(), 206u);
    {
        auto payload = gateway.retranslation.Take(&ProtocolOf(*slave_));
        ASSERT_TRUE(payload);
        auto& data = dynamic_cast<Retranslation2::SetupDataTemplate<4>&>(*payload);
        EXPECT_EQ(data.GetIndex(), 200u);
        EXPECT_EQ(Asdu(data.Bytes().begin(), data.Bytes().end()), (Asdu{0x34, 0x12, 0x01, 0x00, 0xFF, 0xFF}));
        // Take removed the payload from the queue, so it is put back for the slave to send below.
        // release() gives up the ownership; otherwise the pointer would delete the payload at the
        // end of this block.
        gateway.retranslation.Put(&ProtocolOf(*slave_), payload.release());
    }
    // The control centre gets it with cause 36; the next request is dropped by the board's lock.
    EXPECT_EQ(SentOfType(*slave_, 110),
              (Asdu{110, 0x83, 36, 0, 1, 0, 100, 0, 0x34, 0x12, 96, 0x01, 0x00, 96, 0xFF, 0xFF, 96}));
    // Three values of two octets each have been read. The position counts these octets and not the
    // addresses, so it is 6 and not 206.
    EXPECT_EQ(Layer(*slave_).GetSetupReadPosition(), 6u);
    Sent(*slave_);
    EXPECT_EQ(gateway.retranslation.Size(&ProtocolOf(*board_)), 1u);
    Sent(*board_);
    EXPECT_EQ(gateway.retranslation.Size(&ProtocolOf(*board_)), 0u);
    // The board ends its interrogation: the closing object at 103, then the termination.
    EXPECT_EQ(Receive(*board_, ::Build(100, 1, 10, 9, {Ioa(0, {36})})), 1);
    EXPECT_FALSE(Layer(*board_).IsRetranslationPending());
    // The closing object takes the first address after the data: the end 206 divided by 2 is 103.
    // It has the value 0 and comes ahead of the termination, which tells the control centre that
    // no block follows.
    EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 0x81, 36, 0, 1, 0, 103, 0, 0, 0, 96}));
    EXPECT_EQ(SentOfType(*slave_, 100), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 36}));
}

TEST_F(BoardTest, AReadRequestWithinFiveSecondsOfSetupDataIsDroppedALaterOneGoesOut) {
    Build2();
    // Puts one read request from the slave into the board's queue and returns the interrogation
    // the board sends for it, or an empty ASDU if the board dropped it.
    auto request = [&]() {
        auto* r = new Retranslation2::ReadSetup<2>(0, 128);
        r->SetSource(&ProtocolOf(*slave_));
        gateway.retranslation.Put(&ProtocolOf(*board_), r);
        return SentOfType(*board_, 100);
    };
    EXPECT_EQ(request(), (Asdu{100, 1, 6, 0, 9, 0, 0, 0, 35}));
    Receive(*board_, ::Build(110, 0x81, 35, 9, {{10, 0, 0x01, 0x02, 0}}));
    now += bpt::milliseconds(4900);
    EXPECT_TRUE(request().empty());
    // 4.9 s + 0.2 s is 5.1 s since the setup data arrived, just past the limit, while the request
    // above came just before it.
    now += bpt::milliseconds(200);
    EXPECT_EQ(request(), (Asdu{100, 1, 6, 0, 9, 0, 0, 0, 35}));
    // Sending a request does not restart the time: after 5 s without data both go out.
    EXPECT_EQ(request(), (Asdu{100, 1, 6, 0, 9, 0, 0, 0, 35}));
}

TEST_F(BoardTest, ASetupWriteReachesTheBoardAndItsConfirmationComesBack) {
    Build2();
    // Two objects at 40: the first value is kept.
    EXPECT_EQ(Receive(*slave_, ::Build(110, 3, 6, 1, {Ioa(40, {0x11, 0x00, 0}), Ioa(40, {0x22, 0, 0}), Ioa(41, {5, 0, 0})})),
              1);
    // The count falls from 3 to 2 because the second value for address 40, 0x22, is left out. The
    // values keep their octets, but the last octet of each object leaves as 96 instead of the 0
    // received.
    EXPECT_EQ(SentOfType(*board_, 110), (Asdu{110, 2, 6, 0, 9, 0, 40, 0, 0x11, 0, 96, 41, 0, 5, 0, 96}));
    // The write makes the slave the board's target, which is how the confirmation received below
    // finds its way back to the control centre.
    EXPECT_EQ(Layer(*board_).GetTranslationTarget(), &ProtocolOf(*slave_));
    EXPECT_EQ(Receive(*board_, ::Build(110, 2, 7, 9, {Ioa(40, {0x11, 0, 0}), Ioa(41, {5, 0, 0})})), 1);
    EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 2, 7, 0, 1, 0, 40, 0, 0x11, 0, 96, 41, 0, 5, 0, 96}));
    // A sequence confirmed comes back as one.
    EXPECT_EQ(Receive(*board_, ::Build(110, 0x82, 7, 9, {{50, 0, 1, 0, 0, 2, 0, 0}})), 1);
    // The sequence bit is kept: 0x82 with the single address 50 stands for objects 50 and 51.
    EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 0x82, 7, 0, 1, 0, 50, 0, 1, 0, 96, 2, 0, 96}));
}

TEST_F(BoardTest, WritesAndResetsWithoutAnIoBoardChosenAreRefused) {
    Build2("");
    // Device 0 takes the redirection away from the board that Build2 chose and back to the
    // gateway.
    Receive(*slave_, ::Build(128, 1, 6, 1, {Ioa(0, {0, 0, 0, 0, 0})}));
    SentOfType(*slave_, 128);
    EXPECT_EQ(Receive(*slave_, ::Build(110, 1, 6, 1, {Ioa(40, {0x11, 0x00, 0})})), 1);
    // 71 is cause 7 plus 64, the negative bit. The object goes back as it came, with 0 in its last
    // octet and not the 96 of a relayed write.
    EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 1, 71, 0, 1, 0, 40, 0, 0x11, 0, 0}));
    EXPECT_EQ(gateway.retranslation.Size(&gateway), 0u);
}

TEST_F(BoardTest, AResetProcessCommandReachesTheBoardOnlyWithRemoteReset) {
    struct Case {
        std::string extra;
        uint16_t device;
        uint8_t qualifier;
        uint8_t answer;       // the cause the control centre gets
        bool toBoard;         // C_RP sent to the board
        bool toGateway;       // a reset record for the gateway
    };
    // Without RemoteReset even a chosen board gets nothing. With it the board receives the
    // qualifier unchanged, here 3. With the gateway as target 3 and 101 are refused and 1 is
    // accepted, so the qualifier alone decides there.
    const Case cases[] = {
        {"", 4, 1, 71, false, false},
        {"<RemoteReset>1</RemoteReset>", 4, 3, 7, true, false},
        {"<RemoteReset>1</RemoteReset>", 0, 3, 71, false, false},
        {"<RemoteReset>1</RemoteReset>", 0, 101, 71, false, false},
        {"<RemoteReset>1</RemoteReset>", 0, 1, 7, false, true},
    };
    for (const Case& c : cases) {
        Build2(c.extra);
        Receive(*slave_, ::Build(128, 1, 6, 1, {Ioa(0, {static_cast<uint8_t>(c.device), 0, 0, 0, 0})}));
        SentOfType(*slave_, 128);
        EXPECT_EQ(Receive(*slave_, ::Build(105, 1, 6, 1, {Ioa(0, {c.qualifier})})), 1);
        EXPECT_EQ(SentOfType(*slave_, 105), (Asdu{105, 1, c.answer, 0, 1, 0, 0, 0, c.qualifier})) << int(c.qualifier);
        // SentOfType gives an empty ASDU when the board has nothing of this type to send, which is
        // what a refused case expects.
        const Asdu toBoard = SentOfType(*board_, 105);
        EXPECT_EQ(toBoard, c.toBoard ? (Asdu{105, 1, 6, 0, 9, 0, 0, 0, c.qualifier}) : Asdu{}) << int(c.qualifier);
        EXPECT_EQ(gateway.retranslation.Size(&gateway), c.toGateway ? 1u : 0u);
        gateway.known.clear();
        gateway.devices.clear();
        sides.clear();
        gateway.retranslation.TakeExpired();
        // The gateway and its queues outlive the stations of a case. Without emptying its queue a
        // reset record would be counted again by a case added after it.
        while (gateway.retranslation.Take(&gateway)) {
        }
    }
}

TEST_F(BoardTest, GroupFourteenReadsTheGatewaysLogOnlyWithRemoteLogRead) {
    for (const bool allowed : {false, true}) {
        Build2(allowed ? "<RemoteLogRead>1</RemoteLogRead>" : "");
        Receive(*slave_, ::Build(128, 1, 6, 1, {Ioa(0, {0, 0, 0, 0, 0})}));
        SentOfType(*slave_, 128);
        EXPECT_EQ(Receive(*slave_, ::Build(100, 1, 6, 1, {Ioa(0, {34})})), 1);
        EXPECT_EQ(SentOfType(*slave_, 100), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 34}));
        if (!allowed) {
            // Nobody would answer: the group ends at once, empty.
            EXPECT_EQ(SentOfType(*slave_, 100), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 34}));
            EXPECT_EQ(gateway.retranslation.Size(&gateway), 0u);
        } else {
            // The send step is run for its effect: it puts the slave's read request into the
            // gateway's queue. The test then plays the gateway, taking the request and putting the
            // answer back.
            Sent(*slave_);
            auto request = gateway.retranslation.Take(&gateway);
            ASSERT_TRUE(request);
            EXPECT_EQ(dynamic_cast<Retranslation2::ReadSetup<9>&>(*request).GetCount(), 128u);
            auto* answer = new Retranslation2::SetupDataTemplate<10>(0);
            answer->AppendByte('a');
            answer->AppendByte('b');
            answer->SetSource(&gateway);
            gateway.retranslation.Put(&ProtocolOf(*slave_), answer);
            // Two octets of the log fill one object: 'a' and 'b' at octets 0 and 1 become address
            // 0, and the last octet repeats the qualifier 34.
            EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 0x81, 34, 0, 1, 0, 0, 0, 'a', 'b', 34}));
            Sent(*slave_);
            request = gateway.retranslation.Take(&gateway);
            ASSERT_TRUE(request);
            // The next request starts behind the two octets received so far.
            EXPECT_EQ(dynamic_cast<Retranslation2::ReadSetup<9>&>(*request).GetIndex(), 2u);
            // An answer without octets ends the log. Index 2 gives the closing object the address
            // 2 / 2 = 1, and the termination follows it.
            auto* last = new Retranslation2::SetupDataTemplate<10>(2);
            last->SetSource(&gateway);
            gateway.retranslation.Put(&ProtocolOf(*slave_), last);
            EXPECT_EQ(SentOfType(*slave_, 110), (Asdu{110, 0x81, 34, 0, 1, 0, 1, 0, 0, 0, 34}));
            EXPECT_EQ(SentOfType(*slave_, 100), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 34}));
        }
        gateway.known.clear();
        gateway.devices.clear();
        sides.clear();
    }
}

TEST_F(RelayTest, TheIoBoardsSetupFromTheProtocolsInputsAndOutputs) {
    LogCapture log;
    const std::string objects =
        R"(<Object id="d7" type="DI"><Address>7</Address><SubType>Double</SubType><Chatter times="3"/><Filter class="Sink"/></Object>)"
        R"(<Object id="d8" type="DI"><Address>8</Address><Debounce tolerant="20" intolerant="x"/><Chatter times="2" baseTime="-1" lockOutMult="4"/><Filter class="Sink"/></Object>)"
        R"(<Object id="o1" type="DO"><Address>101</Address><SubType>Pulse</SubType><IFR>1</IFR><Filter class="Sink"/></Object>)"
        R"(<Object id="o2" type="DO"><Address>102</Address><Pulse length="00:00:02" count="3"/><Filter class="Sink"/></Object>)"
        R"(<Object id="o3" type="DO"><Address>103</Address><Pulse length="00:01:10" count="2"/><Filter class="Sink"/></Object>)"
        R"(<Object id="o4" type="DO"><Address>104</Address><Filter class="Sink"/></Object>)";
    // Each input gives six commands, at a base plus its address. For DI 7: 10007 is 1 for Double,
    // 11007 and 12007 are the tolerant and intolerant debounce times (5 when not given), 13007 the
    // chatter times 3, 14007 the base time 500. DI 8 shows bad values replaced by the defaults:
    // intolerant "x" becomes 5 and baseTime -1 becomes 500, while tolerant 20 is kept.
    CIecStack& board = Side("b", P::PROTOCOL_IEC104_MASTER, true, 9, R"(<Params><p n="ioboard" v="1"/></Params>)", objects);
    auto& layer = Layer(board);
    layer.GenerateIoBoardSetup();
    struct Expected {
        uint8_t type;
        uint32_t address;
        uint32_t value;  // SCO of a single command, the set-point's value
    };
    // Outputs count from address 101, so 102 is DO 2. Output n has two single commands at 20000 +
    // 2n - 1 and 20000 + 2n, for DO 2 these are 20003 and 20004, then the pulse count at 16000 + n
    // and the length in ms at 17000 + n. DO 1, of SubType Pulse, has 1 in the first command and
    // gets no count or length. DO 3 asks for 70 s, which is cut to 65535, and DO 4 without a Pulse
    // element gets 1 and 1500.
    const Expected expected[] = {
        {45, 10007, 1}, {48, 11007, 5},  {48, 12007, 5},    {48, 13007, 3},   {48, 14007, 500}, {48, 15007, 1},
        {45, 10008, 0}, {48, 11008, 20}, {48, 12008, 5},    {48, 13008, 2},   {48, 14008, 500}, {48, 15008, 1},
        {45, 20001, 1}, {45, 20002, 1},  {45, 20003, 0},    {45, 20004, 0},   {48, 16002, 3},   {48, 17002, 2000},
        {45, 20005, 0}, {45, 20006, 0},  {48, 16003, 2},    {48, 17003, 65535}, {45, 20007, 0}, {45, 20008, 0},
        {48, 16004, 1}, {48, 17004, 1500}};
    const auto& queue = layer.IoBoardSetupQueue();
    ASSERT_EQ(queue.size(), std::size(expected));
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const C101Data& asdu = queue[i];
        EXPECT_EQ(asdu.GetRawTypeId(), expected[i].type) << i;
        EXPECT_EQ(asdu.GetCot(), 6u);
        EXPECT_EQ(asdu.GetAsduAddress(), 9u);
        EXPECT_EQ(asdu.GetObjectAddress(0), expected[i].address) << i;
        // A single command has no separate value: its state is in the octet that is read as the
        // quality. A set-point has a value of its own.
        const uint32_t value = expected[i].type == 45 ? asdu.GetObjectQuality(0) : asdu.GetObjectValue(0);
        EXPECT_EQ(value, expected[i].value) << i;
    }
    EXPECT_EQ(log.Count("Configure DI 7 - double, filter debounce: tolerant 5ms intolerant: 5ms | chatter times: 3 base: 500ms x 1"), 1u);
    EXPECT_EQ(log.Count("Pulse length 70000 ms of DO 3 above 65535 ms: 65535 ms sent"), 1u);
    EXPECT_EQ(log.Count("Configure DO 2 - count: 3 length: 2000 ms"), 1u);
    // The board's end of initialisation makes it again; unsent ones go.
    Sent(board);
    EXPECT_EQ(layer.IoBoardSetupQueue().size(), std::size(expected) - 1);
    Receive(board, Build(70, 1, 4, 9, {Ioa(0, {0})}));
    const Asdu again = Sent(board);
    ASSERT_GE(again.size(), 8u);
    // 10007 is 0x2717, sent as 17 27: 23 + 256 x 39.
    EXPECT_EQ(again[6] + 256 * again[7], 10007);  // from the start again
    // One less than the full list again: the setup was made anew and its first command sent. Had
    // the unsent ones been kept, the queue would hold nearly twice as many.
    EXPECT_EQ(layer.IoBoardSetupQueue().size(), std::size(expected) - 1);
}

TEST_F(RelayTest, TheBoardIsWokenUpInWholeMinutesRoundedToTheNearest) {
    CIecStack& board = Side("b", P::PROTOCOL_IEC104_MASTER, true, 9, R"(<Params><p n="ioboard" v="1"/></Params>)");
    ASSERT_EQ(gateway.powerEvents.size(), 1u);
    // 1829 s are 30.48 minutes and give 30; 1830 s are exactly 30.5 and give 31, so a half is
    // rounded up.
    for (const auto& [seconds, minutes] : {std::pair<int, uint8_t>{1829, 30}, {1830, 31}}) {
        gateway.powerEvents[0](now + bpt::seconds(seconds));
        // The address BA 0B is 0x0BBA, 3002, and the minutes are its value. The power-off below
        // goes to B9 0B, 3001.
        EXPECT_EQ(SentOfType(board, 48), (Asdu{48, 1, 6, 0, 9, 0, 0xBA, 0x0B, minutes, 0, 0})) << seconds;
        // Not battery-powered: the power-off follows, with the gateway's power-off reset.
        EXPECT_EQ(SentOfType(board, 45), (Asdu{45, 1, 6, 0, 9, 0, 0xB9, 0x0B, 1}));
    }
    // One reset for each of the two passes.
    EXPECT_EQ(gateway.resets.size(), 2u);
}

TEST_F(RelayTest, ABalancedStationRelaysThirtyShortTaggedPointsAsTwoAsdusOfType30) {
    CIecStack& balanced = Side("b", P::PROTOCOL_IEC101_B, true, 5);
    CIecStack& slave = Side("s", P::PROTOCOL_IEC104_SLAVE, false, 1, R"(<Translation target="b"/>)");
    // M_SP_TA_1 of the balanced layout (one-octet cause, two-octet common and object addresses).
    Asdu asdu{2, 30, 3, 5, 0};
    // The header has only five octets, as there is no originator: type, count, cause, then the
    // common address 5. Each object is 10 + i as its address, the state ON and a CP24 tag of i ms
    // in minute 9, 6 octets in all. With a long tag it takes 10, so the 30 objects alone need 300
    // octets and do not fit one ASDU.
    for (uint8_t i = 0; i < 30; ++i) asdu.insert(asdu.end(), {static_cast<uint8_t>(10 + i), 0, 1, i, 0, 9});
    EXPECT_EQ(Receive(balanced, asdu), 1);
    ASSERT_EQ(DefaultQueue(slave).size(), 2u);
    uint32_t next = 10;
    for (const auto& relayed : DefaultQueue(slave)) {
        EXPECT_EQ(relayed->GetTypeId(), C101Data::M_SP_TB_1);
        // The queued ASDUs keep the layout of the station they came from. The originator octet is
        // added when the 104 station sends them.
        EXPECT_FALSE(relayed->HasOriginator());
        EXPECT_EQ(relayed->GetAsduAddress(), 5u);
        for (uint32_t i = 0; i < relayed->GetObjectCount(); ++i) EXPECT_EQ(relayed->GetObjectAddress(i), next++);
    }
    EXPECT_EQ(next, 40u);
    // The 104 station sends both with its own layout and common address.
    std::size_t objects = 0;
    for (int i = 0; i < 2; ++i) {
        const Asdu sent = Sent(slave);
        ASSERT_GE(sent.size(), 6u);
        EXPECT_EQ(sent[0], 30);
        // With the originator at octet 3 the common address starts at octet 4. In the balanced
        // layout octet 4 would be its high octet, so a 1 here also shows that the layout was
        // changed.
        EXPECT_EQ(sent[4], 1);
        // The octet is the plain count, as the objects are not sent as a sequence; a sequence bit
        // would add 128 and spoil the sum of 30.
        objects += sent[1];
    }
    EXPECT_EQ(objects, 30u);
}

}  // namespace
