// The stack behind the adapter: what the creator makes of a parameter block (sizes, the 104
// timers, the flags each link kind leaves, the layers chosen), the entry points (records out,
// records in, object records), and the data-layer base (options, interrogation and relay
// queues, command registration from the setup, retranslation, the queues' JSON state).
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "DoOutputs.h"
#include "StackFixture.h"
#include "iec60870/C101Data.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"
#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/Iec103CliDataLayer.h"
#include "iec60870/Iec103SrvDataLayer.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ByteImage.h"
#include "protocol/Clock.h"
#include "protocol/Events.h"
#include "protocol/ProtocolHandles.h"
#include "support/LogCapture.h"

using lumox::test::LogCapture;
using lumox::test::StackFixture;
using protocol::iec::ParameterBlock;

namespace {

using Events = CEventQueue::CEvent;

// Adds two helpers to the fixture: one makes a stack straight from a parameter block, so a test
// can choose link and data kinds without setup objects; the other turns the data layer into a name
// that can be compared as text.
class StackTest : public StackFixture {
protected:
    // The stack a block makes for the protocol p, as the creator returns it.
    std::unique_ptr<CIecStack> Create(CProtocolIec& p, ParameterBlock block) {
        // The creator looks the protocol up by handle and makes no stack for an unknown one, so
        // the handle of the protocol in use is filled in here. The block is a copy; the caller's
        // own stays as it was.
        block.protocolHandle = p.GetHandle();
        const auto image = block.Encode();
        // The cast gives null both for a refused block and for a stack of another class, so a
        // caller that can't rule these out must check before dereferencing. The unique_ptr takes
        // over the raw pointer.
        auto* stack = dynamic_cast<CIecStack*>(iec60870::CreateStack(image.data(), 72));
        return std::unique_ptr<CIecStack>(stack);
    }
    // The class name of a stack's data layer, built or stand-in.
    static std::string LayerName(CIecStack& stack) {
        // The 101 and 104 data layers share one class and differ by role, so the name comes from
        // the role record. The 103 layers are classes of their own and are tried one by one below.
        if (auto* station = dynamic_cast<iec60870::CIecStationLayer*>(&stack.GetDataLayer())) {
            return station->Role().className;
        }
        if (dynamic_cast<iec60870::CIec103CliDataLayer*>(&stack.GetDataLayer())) return "CIec103CliDataLayer";
        if (dynamic_cast<iec60870::CIec103SrvDataLayer*>(&stack.GetDataLayer())) return "CIec103SrvDataLayer";
        // A layer that matches nothing yields a name no test expects, so the comparison fails with
        // a readable text.
        return "unknown";
    }
};

TEST_F(StackTest, OnlyA72ByteBlockWithAKnownProtocolMakesAStack) {
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Make();
    ParameterBlock block;
    block.protocolHandle = p.GetHandle();
    block.dataLayerKind = 7;  // not listed: the 101 unbalanced controlling station
    // Encoded once with a valid handle: the refusals at 71 and 73 bytes can then come from the
    // length alone, as the same image passes at 72.
    const auto image = block.Encode();
    EXPECT_EQ(iec_create(image.data(), 71), nullptr);
    EXPECT_EQ(iec_create(image.data(), 73), nullptr);
    IecStack* stack = iec_create(image.data(), 72);
    ASSERT_NE(stack, nullptr);
    // A cast to a reference throws std::bad_cast on a mismatch, so the test stops here and does
    // not go on with a wrong stack.
    auto& made = dynamic_cast<CIecStack&>(*stack);
    EXPECT_EQ(LayerName(made), "CIec101UbCliDataLayer");
    // The link kind was left at its default and yields the slave link, while the data layer is the
    // controlling station: the two kinds are chosen independently, and no check couples them.
    EXPECT_NE(dynamic_cast<CIec101UBLinkLayerSlave*>(&made.GetLinkLayer()), nullptr);
    EXPECT_EQ(made.GetDataLayer().GetProtocol(), &p);
    // This stack came from iec_create as a raw pointer with no smart pointer around it, so it has
    // to be handed back by hand.
    iec_destroy(stack);

    LogCapture log("Gateway.Iec60870");
    // 0xFFFFFFF0 is 4294967280, the decimal number expected in the log line. The length is right
    // this time, so only the handle can cause the refusal.
    block.protocolHandle = 0xFFFFFFF0u;
    const auto orphan = block.Encode();
    EXPECT_EQ(iec_create(orphan.data(), 72), nullptr);
    EXPECT_EQ(log.Count("ERROR IEC stack not made: protocol handle 4294967280 names no protocol"), 1u);
}

TEST_F(StackTest, TheAdapterGetsAStackOfEachKindWithItsLayers) {
    // One protocol type with what the adapter should build for it. The predicate is needed beside
    // the type name because different link classes can report the same name, as "101 UB Slave"
    // does for both 101 and 103.
    struct Case {
        P::EProtocol type;
        bool master;
        const char* link;  // the link's type name
        const char* data;
        std::function<bool(CIecLinkLayer&)> isLink;
    };
    // Turns the result of a dynamic_cast into a bool; a generic lambda, since each row casts to a
    // different class.
    auto is = [](auto* layer) { return layer != nullptr; };
    const Case cases[] = {
        {P::PROTOCOL_IEC101_UB_SLAVE, false, "101 UB Slave", "CIec101UbSrvDataLayer",
         [&](CIecLinkLayer& l) { return is(dynamic_cast<CIec101UBLinkLayerSlave*>(&l)); }},
        {P::PROTOCOL_IEC101_UB_MASTER, true, "101 UB Master", "CIec101UbCliDataLayer",
         [&](CIecLinkLayer& l) {
             // The 101 and 103 masters use the same link class and the same type name, so only the
             // mode flag separates this row from the 103 one.
             auto* m = dynamic_cast<CIec101UBLinkLayerMaster*>(&l);
             return m != nullptr && !m->Is103Mode();
         }},
        {P::PROTOCOL_IEC101_B, true, "", "CIec101BalDataLayer",
         [&](CIecLinkLayer& l) { return is(dynamic_cast<CIec101BalancedLinkLayer*>(&l)); }},
        {P::PROTOCOL_IEC103_MASTER, true, "101 UB Master", "CIec103CliDataLayer",
         [&](CIecLinkLayer& l) {
             auto* m = dynamic_cast<CIec101UBLinkLayerMaster*>(&l);
             return m != nullptr && m->Is103Mode();
         }},
        {P::PROTOCOL_IEC104_SLAVE, false, "CIec104LinkLayer", "CIec104SrvDataLayer",
         [&](CIecLinkLayer& l) { return is(dynamic_cast<CIec104LinkLayer*>(&l)); }},
        {P::PROTOCOL_IEC104_MASTER, true, "CIec104LinkLayer", "CIec104CliDataLayer",
         [&](CIecLinkLayer& l) { return is(dynamic_cast<CIec104LinkLayer*>(&l)); }},
        {P::PROTOCOL_IEC103_SLAVE, false, "101 UB Slave", "CIec103SrvDataLayer",
         [&](CIecLinkLayer& l) { return is(dynamic_cast<CIec103LinkLayerServer*>(&l)); }},
    };
    for (const Case& c : cases) {
        // Made anew in each round, before Make, so that it sees the messages of this stack's
        // construction and counts them for this case only.
        LogCapture log("Gateway.iec");
        // Must precede Make, which reads the role from the setup and passes its raw pointer to the
        // protocol.
        Setup(c.type, c.master);
        CProtocolIec& p = Make();
        CIecStack& stack = StackOf(p);
        EXPECT_EQ(LayerName(stack), c.data);
        // The pointer the adapter holds as its stack and the one it gives as its IEC data layer
        // are the same; the library's actual data layer is reached through IecDataLayerOf.
        EXPECT_EQ(p.GetIecDataLayer(), p.GetStack());
        EXPECT_EQ(IecDataLayerOf(&p), &stack.GetDataLayer());
        EXPECT_EQ(stack.GetDataLayer().GetAsduAddress(), 1);
        EXPECT_EQ(stack.GetLinkLayer().GetTypeName(), c.link);
        EXPECT_TRUE(c.isLink(stack.GetLinkLayer())) << c.data;
        // Every link and data layer is built: none says it does not communicate.
        EXPECT_EQ(log.Count("does not communicate"), 0u) << c.data;
        // The protocol was given a raw pointer to the setup object, which the next Setup replaces.
        // Channel and protocol therefore go first, in the order TearDown uses.
        channel.reset();
        protocols.clear();
    }
    // Reuses the nodes left by the last Make. A protocol that is not an IEC one, and a null
    // pointer, both have to give null from the lookup, not a failed cast or a crash.
    CChannel otherChannel(&gateway, nullptr, channelNode);
    lumox::test::RecordingProtocol other(&otherChannel, nullptr, device);
    EXPECT_EQ(IecDataLayerOf(&other), nullptr);
    EXPECT_EQ(IecDataLayerOf(nullptr), nullptr);
}

// Needs no fixture: the derivation works on the block and the two numbers passed in, without a
// protocol or the settings.
TEST(Iec104Timers, WorkedOutFromTheBlock) {
    struct Case {
        bool explicitTimers;
        uint16_t removeTime;
        uint32_t responseMs;
        uint32_t t1, t2, t3;  // seconds, explicit timers
        uint32_t expectT1, expectT2, expectT3, expectW, expectK;
    };
    // Without explicit timers, t3 is the remove time in seconds and t2 its half in whole seconds:
    // 21 gives 21 / 2 = 10, so 10000 ms and not 10500. t1 is the response time when it lies
    // between them, as 15000 does. Otherwise the expected value is the midpoint: 1500 is below
    // 10000, so (10000 + 20000) / 2 = 15000; with a remove time of 0 all three are 0.
    const Case cases[] = {
        {false, 20, 1500, 0, 0, 0, 15000, 10000, 20000, 8, 12},   // t1 not above t2
        {false, 21, 15000, 0, 0, 0, 15000, 10000, 21000, 8, 12},  // seconds halved before scaling
        {true, 20, 1500, 30, 10, 20, 15000, 10000, 20000, 3, 4},  // t1 not below t3
        {true, 20, 1500, 15, 10, 20, 15000, 10000, 20000, 3, 4},
        {false, 0, 500, 0, 0, 0, 0, 0, 0, 8, 12},
    };
    for (const Case& c : cases) {
        ParameterBlock b;
        b.explicitIec104Timers = c.explicitTimers;
        b.timeoutRemoveTime = c.removeTime;
        b.pollingTimeoutMs = c.responseMs;
        b.t1 = c.t1;
        b.t2 = c.t2;
        b.t3 = c.t3;
        // Set in all rows but expected only where the timers are explicit. The other rows must
        // show 8 and 12, the last two arguments of the call, which tells the two sources apart.
        b.w = 3;
        b.k = 4;
        const iec60870::Iec104Timers t = iec60870::DeriveIec104Timers(b, 8, 12);
        EXPECT_EQ(t.t1, c.expectT1) << c.removeTime << " " << c.responseMs;
        EXPECT_EQ(t.t2, c.expectT2) << c.removeTime << " " << c.responseMs;
        EXPECT_EQ(t.t3, c.expectT3) << c.removeTime << " " << c.responseMs;
        EXPECT_EQ(t.w, c.expectW);
        EXPECT_EQ(t.k, c.expectK);
    }
}

TEST_F(StackTest, TheTimersAreLoggedWithTheSettingsWAndK) {
    // Has to exist before Make, because the timers are logged while the stack is being created.
    LogCapture log("Gateway.iec");
    // Setup copies this value into the general configuration, so a change after that call would
    // have no effect on the block.
    pollingTimeoutMs = 1500;
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CProtocolIec& p = Make();
    EXPECT_EQ(log.Count("INFO  t1: 15000 t2: 10000 t3: 20000 w: 8 k: 12"), 1u);
    EXPECT_EQ(StackOf(p).GetParams().timers.t1, 15000u);

    // Changed after the first stack was made. The second one logs k as 5 while w is still the 8
    // from SetUp, so the settings are read at each creation and not kept from the first.
    Gateway::System::Settings::Instance().Set("protocol.iec104.k", uint32_t{5});
    ParameterBlock b;
    // Half of 40 s gives t2 = 20000 and the whole gives t3 = 40000. The response time of 25000
    // lies between them and is therefore kept as t1.
    b.timeoutRemoveTime = 40;
    b.pollingTimeoutMs = 25000;
    b.linkKind = 21;
    auto stack = Create(p, b);
    EXPECT_EQ(log.Count("INFO  t1: 25000 t2: 20000 t3: 40000 w: 8 k: 5"), 1u);
}

TEST_F(StackTest, EachLinkKindLeavesItsDataLayerFlags) {
    Setup(P::PROTOCOL_IEC101_B, true);
    // The two-octet cause of transmission makes an originator address possible at all. With it in
    // place, a false in the originator column below is the doing of the link or data kind.
    CProtocolIec& two = Make("p", "<Address><CauseOfTransmissionLength>2</CauseOfTransmissionLength></Address>");
    struct Case {
        uint32_t link;
        uint32_t data;
        bool timeTypeUp, timeSyncForwarding, originator;
    };
    // Both flags are requested in each row, so a false means the creator cleared it: link kind 0
    // clears only the forwarding, 20 and 21 clear both. The two rows of link kind 1 differ only in
    // the data kind, which is what takes the originator away. The unlisted 77 ends up like 1000.
    const Case cases[] = {
        {0, 1, true, false, true},
        {1, 0, true, true, true},
        {1, 2, true, true, false},  // 103 master: never an originator
        {10, 5, true, true, true},
        {20, 4, false, false, true},
        {21, 3, false, false, true},
        {1000, 1000, false, false, false},
        {77, 1000, false, false, false},
    };
    for (const Case& c : cases) {
        ParameterBlock b;
        b.linkKind = c.link;
        b.dataLayerKind = c.data;
        b.timeTypeUp = true;
        b.timeSyncForwarding = true;
        auto stack = Create(two, b);
        ASSERT_NE(stack, nullptr);
        const iec60870::SStackParams& given = stack->GetParams();
        EXPECT_EQ(given.block.timeTypeUp, c.timeTypeUp) << c.link;
        EXPECT_EQ(given.block.timeSyncForwarding, c.timeSyncForwarding) << c.link;
        EXPECT_EQ(given.hasOriginatorAddress, c.originator) << c.link;
    }

    // Only the text 2 means an originator.
    for (const char* text : {"1", "x", "", "02"}) {
        // Ends the life of the protocol from the round before, and in the first round of the one
        // the reference "two" names, which must not be used from here on.
        channel.reset();
        protocols.clear();
        CProtocolIec& p = Make("p", std::string("<Address><CauseOfTransmissionLength>") + text +
                                        "</CauseOfTransmissionLength></Address>");
        ParameterBlock b;
        // A link kind that keeps the originator, as its row above shows, so the result depends on
        // the text alone.
        b.linkKind = 10;
        // Of the four texts only "02" is expected to give an originator: the leading zero does not
        // matter, while 1, a non-number and an empty element leave it off.
        EXPECT_EQ(Create(p, b)->GetParams().hasOriginatorAddress, std::string(text) == "02") << text;
    }
}

TEST_F(StackTest, ARecordTooLongForTheCoresBufferIsDroppedLoggedAndCounted) {
    LogCapture log("Gateway.iec");
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Make();
    CIecStack& stack = StackOf(p);
    // Encodes to 12 bytes, more than the buffer of 8 offered below. The event pushed after it is
    // exactly 8 bytes long and shows that the limit itself still fits.
    protToCore::SEventAcknowledge ack;
    ack.objectId = 1;
    stack.GetOutputEvents().PushRecord(ack);
    stack.GetOutputEvents().Push(Events(7, std::vector<uint8_t>(8, 1)));
    uint8_t buffer[8];
    // The fill pattern and the length of 99 are markers: if they are unchanged after the call, a
    // dropped record has written neither data nor length.
    std::memset(buffer, 0xAA, sizeof buffer);
    uint32_t length = 99;
    // A dropped record and an empty queue both return 0, as the last call of this test shows. A
    // caller can't tell them apart by the result; the counter and the log can.
    EXPECT_EQ(iec_get_event(&stack, buffer, &length, 8), 0);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(stack.GetDroppedRecordCount(), 1u);
    EXPECT_EQ(log.Count("ERROR Record 51 of 12 bytes dropped: the core's buffer holds 8"), 1u);
    // The oversized record was removed, not left at the front, so the next call reaches the one
    // behind it. Otherwise it would block the queue for good.
    EXPECT_EQ(iec_get_event(&stack, buffer, &length, 8), 7);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(iec_get_event(&stack, buffer, &length, 8), 0);
}

TEST_F(StackTest, RecordsFromTheCoreAreCopiedInPriorityOrder) {
    Setup(P::PROTOCOL_IEC101_B, true);
    CProtocolIec& p = Make();
    CIecStack& stack = StackOf(p);
    uint8_t record[12] = {};
    // Put in first but expected second, so the order below can't come from the order of arrival.
    iec_put_event(&stack, 1000, record, 12);
    // Changed after the first record was handed over, which must still read as twelve zeros. The
    // next call passes only 4 bytes, so this byte at index 4 must not show up there either.
    record[4] = 9;
    iec_put_event(&stack, 50, record, 4);
    std::memset(record, 0xFF, sizeof record);  // the caller's buffer is free again
    // By priority: the gateway's initialisation, the value, then the station's own refresh
    // request of its start.
    std::vector<int32_t> codes;
    Events front;
    // Front copies the event without removing it, so the Pop at the end of each round is what lets
    // the loop finish.
    while (stack.GetInputEvents().Front(front)) {
        codes.push_back(front.GetCode());
        if (front.GetCode() == 50) { EXPECT_EQ(front.GetBytes(), (std::vector<uint8_t>{0, 0, 0, 0})); }
        if (front.GetCode() == 1000) { EXPECT_EQ(front.GetBytes(), std::vector<uint8_t>(12, 0)); }
        stack.GetInputEvents().Pop();
    }
    EXPECT_EQ(codes, (std::vector<int32_t>{50, 1000, 102}));
}

TEST_F(StackTest, ObjectRecordsFillTheirTables) {
    LogCapture log("Gateway.iec");
    Setup(P::PROTOCOL_IEC101_B, true);
    CProtocolIec& p = Make();
    CIecStack& stack = StackOf(p);
    // Builds the part common to the object records: id in bytes 0 to 3 and address in bytes 4 to
    // 7, little-endian, with the rest zero for the caller to fill.
    auto record = [](uint32_t id, uint32_t address, std::size_t size) {
        std::vector<uint8_t> r(size, 0);
        protocol::PutLe32(r.data(), id);
        protocol::PutLe32(r.data() + 4, address);
        return r;
    };
    auto configure = [&](uint32_t kind, const std::vector<uint8_t>& r) {
        iec_configure_object(&stack, kind, r.data(), static_cast<uint32_t>(r.size()));
    };
    auto single = record(1, 100, 12);
    // Bit 0 selects the double command and bit 1 select before operate. The value 1 gives type 46
    // with select 0; the value 2 further down gives type 45 with select 1.
    single[8] = 1;  // double command, direct execute
    configure(3, single);
    auto selected = record(2, 101, 12);
    selected[8] = 2;  // single command, select before operate
    configure(3, selected);
    // The number 2 in the top byte is part of the 32-bit address and must come back unchanged from
    // the table, not cut to the lower three bytes.
    auto ai = record(3, 102 | (2u << 24), 16);
    protocol::PutFloatLe(ai.data() + 8, -10.0f);
    protocol::PutFloatLe(ai.data() + 12, 10.0f);
    configure(1, ai);
    auto slaveDi = record(4, 200, 12);
    slaveDi[8] = 5;  // no point kind
    configure(10, slaveDi);
    // The long form of the slave analog record: format in byte 8, then two words at offsets 12 and
    // 16, which end exactly at byte 20.
    auto slaveAi = record(5, 201, 20);
    slaveAi[8] = 3;
    protocol::PutLe32(slaveAi.data() + 12, 11);
    protocol::PutLe32(slaveAi.data() + 16, 22);
    configure(11, slaveAi);
    configure(11, record(6, 202, 16));  // a slave AI record of 16 bytes
    configure(4, record(7, 203, 8));    // no such kind
    // Eight bytes, id and address only, are enough for these kinds. Ids and addresses are derived
    // from the kind so that they don't collide with those above.
    for (uint32_t kind : {0u, 2u}) configure(kind, record(10 + kind, 300 + kind, 8));
    for (uint32_t kind : {12u, 13u, 14u}) configure(kind, record(10 + kind, 300 + kind, 8));

    CConfigurationEngine& master = stack.GetMasterObjects();
    CConfigurationEngine& slave = stack.GetSlaveObjects();
    // Master side: two of kind 3 and one each of kinds 0, 1 and 2. Slave side: one each of kinds
    // 10 to 14. The refused records are in neither count.
    EXPECT_EQ(master.getObjectCount(), 5u);
    EXPECT_EQ(slave.getObjectCount(), 5u);
    SDoConf doConf;
    master.DigitalOutputs().getObjectConf(static_cast<uint32_t>(master.DigitalOutputs().searchObjectById(1)), doConf);
    EXPECT_EQ(doConf.commandTypeId, 46);
    EXPECT_EQ(doConf.selectBeforeOperate, 0);
    master.DigitalOutputs().getObjectConf(static_cast<uint32_t>(master.DigitalOutputs().searchObjectByAddress(101)),
                                          doConf);
    EXPECT_EQ(doConf.commandTypeId, 45);
    EXPECT_EQ(doConf.selectBeforeOperate, 1);
    SAiConf aiConf;
    master.AnalogInputs().getObjectConf(0, aiConf);
    EXPECT_EQ(aiConf.RawMin(), -10.0f);
    EXPECT_EQ(aiConf.RawMax(), 10.0f);
    EXPECT_EQ(master.AnalogInputs().getObjectAddress(0), 102u | (2u << 24));
    SDiConf diConf;
    slave.DigitalInputs().getObjectConf(0, diConf);
    // The format byte 5 is no valid point kind; the object is still accepted, with kind 0 in its
    // place.
    EXPECT_EQ(diConf.pointKind, 0u);
    slave.AnalogInputs().getObjectConf(0, aiConf);
    EXPECT_EQ(aiConf.words[0], 11u);
    EXPECT_EQ(aiConf.words[1], 22u);
    EXPECT_EQ(aiConf.ValueFormat(), 3u);
    // The 16-byte record left no entry behind: a refusal happens before the table is touched.
    EXPECT_EQ(slave.AnalogInputs().getObjectCount(), 1u);

    EXPECT_EQ(stack.GetRefusedObjectCount(), 2u);
    EXPECT_EQ(log.Count("ERROR Object record of kind 11 refused: 16 bytes, not 20"), 1u);
    EXPECT_EQ(log.Count("ERROR Object record of unknown kind 4 refused"), 1u);
}

TEST_F(StackTest, OptionsComeFromTheCommentAndTheElementDecides) {
    // One protocol with its comment, an optional extra element and the two options expected. An
    // option counts when its word appears among others in the comment; an element of the same
    // option can then turn it off.
    struct Case {
        bool master;
        const char* comment;
        const char* extra;
        bool forceNoTime;
        bool dropActTerm;
    };
    // Once the comment has named the option, both "0" and an empty element switch it off, while
    // "true" leaves it on.
    const Case cases[] = {
        {false, "feeder force-no-time srv-drop-act-term-resp", "", true, true},
        {false, "force-no-time", "<ForceNoTime>0</ForceNoTime>", false, false},
        {false, "force-no-time", "<ForceNoTime/>", false, false},
        {false, "force-no-time", "<ForceNoTime>true</ForceNoTime>", true, false},
        {false, "plain", "<ForceNoTime>1</ForceNoTime>", false, false},  // the element alone switches nothing
        {true, "force-no-time", "", false, false},                        // masters never
    };
    for (const Case& c : cases) {
        Setup(c.master ? P::PROTOCOL_IEC104_MASTER : P::PROTOCOL_IEC104_SLAVE, c.master);
        CProtocolIec& p = Make(c.comment, c.extra);
        // Refers to memory inside the stack, so it is valid only until the protocol is cleared at
        // the end of the round.
        const CIecDataLayer::Options& o = StackOf(p).GetDataLayer().GetOptions();
        EXPECT_EQ(o.forceNoTime, c.forceNoTime) << c.comment << c.extra;
        EXPECT_EQ(o.srvDropActTermResp, c.dropActTerm) << c.comment << c.extra;
        EXPECT_FALSE(o.abbNullResp);
        channel.reset();
        protocols.clear();
    }
    Setup(P::PROTOCOL_IEC103_MASTER, true);
    // These options are accepted on a master, the one with the srv- prefix included, so the prefix
    // does not tie an option to the controlled side.
    CProtocolIec& p = Make("cli-add-act-term-resp srv-ao-raw-orig-value abb-null-resp", "<AbbNullResp>1</AbbNullResp>");
    const CIecDataLayer::Options& o = StackOf(p).GetDataLayer().GetOptions();
    EXPECT_TRUE(o.cliAddActTermResp && o.srvAoRawOrigValue && o.abbNullResp);
}

TEST_F(StackTest, InterrogationAndRelayQueues) {
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CIecDataLayer& layer = StackOf(Make()).GetDataLayer();
    // With nothing queued the cause is 20, the general station interrogation.
    EXPECT_EQ(layer.GetInterrogationCot(), 20);
    layer.QueueInterrogation(21, 0, 0);
    layer.QueueInterrogation(CIecDataLayer::SInterrogationStatus{36, 2, CIecDataLayer::INTERROGATION_SENDING_DATA});
    // The entry queued first decides the cause; the one with 36 waits behind it.
    EXPECT_EQ(layer.GetInterrogationCot(), 21);
    EXPECT_EQ(layer.GetInterrogationCount(), 2u);

    // GetDataQueue returns a reference to the live queue, so the lock must be held as long as it
    // is used. The mutex is recursive: code on this thread may take it again.
    std::lock_guard<std::recursive_mutex> lock(layer.GetDataQueueMutex());
    // The number passed does not select a queue here: 0, 1234 and 77 all reach the same one, which
    // is why the record pushed through 0 is counted under 77.
    EXPECT_EQ(&layer.GetDataQueue(0), &layer.GetDataQueue(1234));
    layer.GetDataQueue(0).push_back(std::make_unique<C101Data>());
    EXPECT_EQ(layer.GetDataQueueLength(0), 1u);
    EXPECT_EQ(layer.GetSystemInterface().GetDataQueueLength(77), 1u);
    EXPECT_EQ(layer.GetSystemInterface().GetDataLayer(), &layer);
}

TEST_F(StackTest, TheLinkAsksForItsNextCycleThroughItsOwner) {
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CProtocolIec& p = Make();
    CIecStack& stack = StackOf(p);
    Gateway::LinkLayerToSystemInterface* system = stack.GetLinkLayer().GetSystemInterface();
    ASSERT_EQ(system, &stack.GetDataLayer().GetSystemInterface());
    // Taken before the request, so the bounds below hold however long the calls take.
    const auto before = protocol::UtcNow();
    // A wish for 5 s is cut short: the wake-up must fall at least 20 ms and less than 5 s after
    // the start, so a slow link can't keep the protocol asleep.
    system->RequestNextCycle(boost::posix_time::seconds(5));
    ASSERT_TRUE(p.HasRequestedDelay());
    // Despite its name the result is a point in time and not a duration, hence the comparison with
    // clock values. Taking it also clears the way for the next request.
    const auto wake = p.TakeRequestedDelay();
    EXPECT_GE(wake, before + boost::posix_time::milliseconds(20));
    EXPECT_LT(wake, before + boost::posix_time::seconds(5));
    // Sooner when the link asks for it; at once for 0.
    system->RequestNextCycle(boost::posix_time::milliseconds(0));
    EXPECT_LE(p.TakeRequestedDelay(), protocol::UtcNow());
    const auto asked = protocol::UtcNow();
    system->RequestNextCycle(boost::posix_time::milliseconds(5));
    const auto soon = p.TakeRequestedDelay();
    // A wish shorter than 20 ms is kept as it is and not raised to that value.
    EXPECT_GE(soon, asked + boost::posix_time::milliseconds(5));
    EXPECT_LT(soon, asked + boost::posix_time::milliseconds(20));
    EXPECT_EQ(system->GetPortCount(), 1u);
    EXPECT_FALSE(system->IsCommunicationLost());
}

TEST_F(StackTest, EachDigitalOutputIsRegisteredUnderItsOwnLinksAddress) {
    LogCapture log("Gateway.iec");
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    lumox::test::DoOutputs setupOutputs(5);
    const auto& outputs = setupOutputs.outputs;
    auto* links = new CSetupMasterObjects();
    // The address combines both numbers: 19 * 256 + 160 = 5024, with the function code in the low
    // byte.
    links->addDigitalOutput(outputs[4], 5024, 0, false, false, "5024");  // fnCode 160, infoNr 19
    // The numeric address is 0 and the text is "-5". The lookup below finds the output under -5,
    // so the text is what counts.
    links->addDigitalOutput(outputs[0], 0, 0, false, false, "-5");
    links->addDigitalOutput(outputs[2], 7, 0, true, false, "7/8");
    links->addDigitalOutput(outputs[1], 7, 0, true, false, "7/8/9");
    links->addDigitalOutput(outputs[3], 12, 0, false, false, "12a");
    // Commands are registered while the stack is made, so the links must be in the setup before
    // Make runs.
    setup->AddConf(links);
    CIecDataLayer& layer = StackOf(Make()).GetDataLayer();
    Gateway::MasterControlStateContainer& states = layer.MasterCommandStates();
    using S = Gateway::MasterControlStateContainer;
    // Five links, three commands: the single addresses 5024 and -5 and the pair 7/8. The texts
    // "7/8/9" and "12a" are skipped whole; no leading part such as 7 or 12 is used.
    EXPECT_EQ(states.GetCommandCount(), 3u);
    const auto key = [&](int i) { return setupOutputs.Key(i); };
    EXPECT_EQ(states.SetState(true, S::ACTIVATION, key(4)), 1);
    EXPECT_EQ(states.CheckState(S::ACTIVATION, 5024), key(4));
    EXPECT_EQ(states.SetState(true, S::SELECT, key(0)), 1);
    EXPECT_EQ(states.CheckState(S::SELECT, -5), key(0));
    // The return value is the number of commands changed. 0 here says that a pair is not found
    // among the single addresses, and the state is left alone.
    EXPECT_EQ(states.SetState(true, S::SELECT, key(2)), 0);  // a pair: the address-list table
    EXPECT_EQ(states.SetStateAddresses(true, S::SELECT, key(2)), 1);
    // Either address of a pair leads to the output; 8 is the second one.
    EXPECT_EQ(states.CheckStateAddresses(S::SELECT, 8), key(2));
    EXPECT_FALSE(states.HasCommand(key(1)));
    EXPECT_FALSE(states.HasCommand(key(3)));
    EXPECT_EQ(log.Count("\"7/8/9\" of digital output " + std::to_string(key(1)) + ": skipped"), 1u);
    EXPECT_EQ(log.Count("\"12a\" of digital output " + std::to_string(key(3)) + ": skipped"), 1u);
    // The controlling station's "on" and "off" addresses, from the pair's own link record.
    const auto& pairs = dynamic_cast<iec60870::CIecStationLayer&>(layer).DoOnOffAddresses();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.at(static_cast<uint32_t>(key(2))), std::make_pair(7, 8));

    // A controlled station registers nothing.
    channel.reset();
    // Also destroys the layer, so the references taken from it above are dead after this line.
    protocols.clear();
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    EXPECT_EQ(StackOf(Make()).GetDataLayer().MasterCommandStates().GetCommandCount(), 0u);
}

TEST_F(StackTest, PayloadsGoToTheTranslationTargetsQueueWithTheirSource) {
    LogCapture log("Gateway.iec");
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Make();
    CIecDataLayer& layer = StackOf(p).GetDataLayer();
    // The store finds its queue by raw address. Casting to the base class first matters, because a
    // base subobject may lie at another address than the whole object; the same cast is needed
    // wherever this key is built.
    EXPECT_EQ(layer.GetTranslationTarget(), static_cast<void*>(static_cast<GatewayIface*>(&gateway)));
    layer.Retranslate(new Retranslation2::ResetCommand(1));
    auto taken = gateway.retranslation.Take(static_cast<GatewayIface*>(&gateway));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->GetType(), 1u);
    EXPECT_EQ(taken->GetSource(), static_cast<void*>(static_cast<CProtocol*>(&p)));
    EXPECT_EQ(log.Count("DEBUG To: "), 1u);
    EXPECT_EQ(log.Count(" data: Reset command: 1"), 1u);

    // A target that is no protocol with a station layer would never take it: dropped.
    int other = 0;
    // The address of a plain int stands for a target that is no protocol, so the layer has to
    // recognise it by comparing pointers and must not look into it.
    layer.TranslationTarget(&other);
    EXPECT_EQ(log.Count("DEBUG Translation target set to "), 1u);
    EXPECT_FALSE(layer.Retranslate(new Retranslation2::ReadSetup<3>(0, 128)));
    EXPECT_EQ(gateway.retranslation.Size(&other), 0u);
    EXPECT_EQ(log.Count("WARN Dropped Read setup type: 3 index: 0 count: 128: the target takes no I/O-board payloads"), 1u);
    // The refused payload was not sent to the gateway as a substitute, and the one taken earlier
    // is gone from the store.
    EXPECT_FALSE(gateway.retranslation.HasRecords(static_cast<GatewayIface*>(&gateway)));
}

TEST_F(StackTest, TheQueuesStateIsReadWholeOrNotAtAll) {
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CIecStack& stack = StackOf(Make());
    CIecDataLayer& layer = stack.GetDataLayer();
    // Without the refresh and the initialisation report the station queues when it is made.
    stack.GetInputEvents().Clear();
    stack.GetOutputEvents().Clear();
    stack.GetInputEvents().Push(Events(50, nullptr, 0));
    protToCore::SEventDigitalInput di;
    // Gives the twelve bytes expected below: the id 3 in bytes 4 to 7 and 50 in byte 8, which is
    // the state 2 plus 16 and 32 for the two arguments that are true.
    di.Set(3, 2, false, false, true, true, false);
    stack.GetOutputEvents().PushRecord(di);
    const nlohmann::json state = layer.EventsToJson();
    EXPECT_EQ(state.dump(),
              R"({"InputEvents":{"eventList":[{"mEventBuffer":[],"mEventCode":50}]},)"
              R"("OutputEvents":{"eventList":[{"mEventBuffer":[0,0,0,0,3,0,0,0,50,0,0,0],"mEventCode":6000}]}})");

    // Members that are not objects leave their queue alone.
    stack.GetInputEvents().Clear();
    // An array and a null are passed over without an exception. The output queue therefore keeps
    // the one record it had.
    layer.EventsFromJson(nlohmann::json{{"InputEvents", nlohmann::json::array()}, {"OutputEvents", nullptr}});
    EXPECT_EQ(stack.GetInputEvents().Size(), 0u);
    EXPECT_EQ(stack.GetOutputEvents().Size(), 1u);

    // A fault in OutputEvents keeps InputEvents from being replaced too.
    nlohmann::json faulty = state;
    // 300 does not fit into a byte. The rest of the document stays valid, so this one number is
    // the only reason for the failure.
    faulty["OutputEvents"]["eventList"][0]["mEventBuffer"][0] = 300;
    EXPECT_ANY_THROW(layer.EventsFromJson(faulty));
    // The document holds one input event, so a size of 0 proves it was not applied: both queues
    // are read completely before either is replaced.
    EXPECT_EQ(stack.GetInputEvents().Size(), 0u);
    EXPECT_EQ(stack.GetOutputEvents().Size(), 1u);

    // Both queues are empty now, so the equality below can only come from the state just read in.
    stack.GetOutputEvents().Clear();
    layer.EventsFromJson(state);
    EXPECT_EQ(layer.EventsToJson(), state);
}

}  // namespace
