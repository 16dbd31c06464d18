// The controlling stations (104 and unbalanced 101 masters): the outstation's monitor data as
// input records, the routing of its ASDUs, the answers to its test and reset-process commands,
// its end of initialisation, and the station and counter interrogations sent to it with their
// retries and time-out.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "LinePeer.h"
#include "StationFixture.h"
#include "iec60870/CIecLinkLayer.h"
#include "port/PortSetup.h"
#include "protocol/Clock.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;

class ControllingTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // A controlling station (104 or unbalanced 101) whose master tables read di0 at IOA 100,
    // ai0 at IOA 200 and cn0 at IOA 300; the queues drained.
    CIecStack& Master(P::EProtocol type = P::PROTOCOL_IEC104_MASTER, const std::string& protocolExtra = "") {
        Setup(type, true);
        CIecStack& stack = Built(Registered(Make("p", protocolExtra)));
        Configure(stack, 0, di, 100, 0, 8);
        Configure(stack, 1, ai, 200, 0, 16);
        Configure(stack, 2, cn, 300, 0, 8);
        return stack;
    }
    static uint32_t Word(const CEventQueue::CEvent& e, std::size_t at) {
        return protocol::GetLe32(e.GetData() + at);
    }
};

// An ASDU of the 104 layout (originator, two-octet common and object addresses) with one object.
Asdu Monitor(uint8_t type, uint8_t cot, uint16_t ioa, const Asdu& element, uint16_t common = 1) {
    Asdu asdu{type, 1, cot, 0, static_cast<uint8_t>(common & 0xFF), static_cast<uint8_t>(common >> 8),
              static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8)};
    asdu.insert(asdu.end(), element.begin(), element.end());
    return asdu;
}

TEST_F(ControllingTest, MonitorDataBecomeInputRecordsWithTheirFlags) {
    CIecStack& stack = Master();
    ToCore(stack);
    struct Case {
        Asdu asdu;
        uint32_t code;
        uint32_t status;  // the record's status word
        double value;     // analog and counter records
    };
    const Case cases[] = {
        {Monitor(1, 3, 100, {0x01}), 6000, 0x32, 0},        // SP on, spontaneous
        {Monitor(1, 20, 100, {0x80}), 6000, 0x59, 0},       // SP off, invalid, interrogated
        {Monitor(3, 5, 100, {0x03}), 6000, 0x03, 0},        // DP indeterminate, requested
        {Monitor(3, 3, 100, {0x42}), 6000, 0x26, 0},        // DP on, not topical
        {Monitor(5, 3, 200, {0xC5, 0x00}), 6001, 0x25, -59},  // VTI -59, transient
        {Monitor(5, 20, 200, {0x3F, 0x01}), 6001, 0x43, 63},  // VTI 63, OV
        {Monitor(9, 3, 200, {0x00, 0x80, 0x00}), 6001, 0x21, -1.0},
        {Monitor(9, 3, 200, {0xFF, 0x7F, 0x00}), 6001, 0x21, 1.0},
        {Monitor(9, 3, 200, {0x00, 0x40, 0x00}), 6001, 0x21, double(16384.0f / 32767.0f)},
        {Monitor(11, 3, 200, {0xFE, 0xFF, 0x80}), 6001, 0x30, -2.0},  // SVA -2, invalid
        {Monitor(13, 20, 200, {0x00, 0x00, 0xC8, 0x42, 0x40}), 6001, 0x48, 100.0},  // float, NT
        {Monitor(15, 3, 300, {0x39, 0x30, 0x00, 0x00, 0xA3}), 6002, 0x15, 12345},   // BCR IV CY, SQ 3
        {Monitor(15, 37, 300, {0xFF, 0xFF, 0xFF, 0xFF, 0x41}), 6002, 0x08, -1},     // CA; COT 37 no flag
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Receive(stack, c.asdu), 1);
        const auto records = ToCore(stack);
        ASSERT_EQ(records.size(), 1u) << int(c.asdu[0]);
        const CEventQueue::CEvent& r = records[0];
        EXPECT_EQ(static_cast<uint32_t>(r.GetCode()), c.code);
        if (c.code == 6000) {
            EXPECT_EQ(Word(r, 4), di);
            EXPECT_EQ(Word(r, 8), c.status) << int(c.asdu[0]) << " " << int(c.asdu[8]);
        } else if (c.code == 6001) {
            const auto a = protToCore::SEventAnalogInput::Decode(r.GetData(), r.GetLength());
            EXPECT_EQ(a.objectId, ai);
            EXPECT_EQ(a.StatusWord(), c.status) << int(c.asdu[0]) << " " << int(c.asdu[8]);
            EXPECT_EQ(a.value, c.value) << int(c.asdu[0]);
        } else {
            const auto n = protToCore::SEventCounterInput::Decode(r.GetData(), r.GetLength());
            EXPECT_EQ(n.objectId, cn);
            EXPECT_EQ(n.StatusWord(), c.status);
            EXPECT_EQ(n.value, static_cast<int32_t>(c.value));
        }
    }
}

TEST_F(ControllingTest, ObjectsOutsideTheTableAreSkippedAndTimeTagsReadInTheProtocolsZone) {
    CIecStack& stack = Master();
    ToCore(stack);
    // Three measured values, the second at an address no object has.
    const Asdu three = {11, 3, 3, 0, 1, 0, 200, 0, 5, 0, 0, 201, 0, 6, 0, 0, 200, 0, 7, 0, 0};
    EXPECT_EQ(Receive(stack, three), 1);
    const auto values = ToCore(stack);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(protToCore::SEventAnalogInput::Decode(values[0].GetData(), 24).value, 5.0);
    EXPECT_EQ(protToCore::SEventAnalogInput::Decode(values[1].GetData(), 24).value, 7.0);

    // M_SP_TB_1 at 2025-07-01 12:30:15.250 CEST (SU set) is 10:30:15.250 UTC, summer time.
    const Asdu tag = {0x92, 0x3B, 30, 12 | 0x80, 1, 7, 25};
    EXPECT_EQ(Receive(stack, Monitor(30, 3, 100, [&] {
                  Asdu e{0x01};
                  e.insert(e.end(), tag.begin(), tag.end());
                  return e;
              }())),
              1);
    auto timed = ToCore(stack);
    ASSERT_EQ(timed.size(), 1u);
    ASSERT_EQ(timed[0].GetCode(), 10000);
    auto r = protToCore::SEventDigitalInputWithTimetag::Decode(timed[0].GetData(), timed[0].GetLength());
    EXPECT_EQ(protocol::TimeTagToPtime(r.time), bpt::time_from_string("2025-07-01 10:30:15.250"));
    EXPECT_EQ(r.summerTime, 1);
    EXPECT_FALSE(r.timeInvalid);
    EXPECT_EQ(r.event.StatusWord(), 0x32u);
    // In winter, with the invalid bit of the tag: 2025-01-15 10:00:00.000 CET is 09:00 UTC.
    EXPECT_EQ(Receive(stack, Monitor(30, 3, 100, {0x00, 0x00, 0x00, 0x80, 10, 15, 1, 25})), 1);
    timed = ToCore(stack);
    ASSERT_EQ(timed.size(), 1u);
    r = protToCore::SEventDigitalInputWithTimetag::Decode(timed[0].GetData(), timed[0].GetLength());
    EXPECT_EQ(protocol::TimeTagToPtime(r.time), bpt::time_from_string("2025-01-15 09:00:00"));
    EXPECT_EQ(r.summerTime, 0);
    EXPECT_TRUE(r.timeInvalid);
    EXPECT_EQ(r.event.StatusWord(), 0x31u);  // off, single point, spontaneous
}

TEST_F(ControllingTest, ForeignAddressesAreRefusedAndBroadcastIsOwn) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master();
    ToCore(stack);
    EXPECT_EQ(Receive(stack, Monitor(1, 3, 100, {0x01}, 7)), 0);
    EXPECT_EQ(log.Count("WARN Refused M_SP_NA_1 of IOA 100 (cause 3) from the outstation of "), 1u);
    EXPECT_EQ(log.Count("its common address 7 is neither this station's (1) nor a linked one"), 1u);
    EXPECT_TRUE(ToCore(stack).empty());
    for (uint16_t broadcast : {uint16_t{255}, uint16_t{65535}}) {
        EXPECT_EQ(Receive(stack, Monitor(1, 3, 100, {0x01}, broadcast)), 1);
        EXPECT_EQ(ToCore(stack).size(), 1u) << broadcast;
    }
    // A bitstring is ignored; an unknown type refused without an answer.
    EXPECT_EQ(Receive(stack, Monitor(7, 3, 100, {1, 2, 3, 4, 0})), 1);
    EXPECT_EQ(Receive(stack, Monitor(99, 3, 100, {1})), 0);
    EXPECT_TRUE(ToCore(stack).empty());
}

TEST_F(ControllingTest, TestAndResetCommandsOfTheOutstationAndAnswersToItsOwn) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master(P::PROTOCOL_IEC104_MASTER, "<RemoteReset>1</RemoteReset>");
    ToCore(stack);
    CIecStationLayer& layer = Layer(stack);
    layer.ResponseQueue().clear();
    // The outstation's test command, whatever its common address: answered with its pattern.
    EXPECT_EQ(Receive(stack, Monitor(104, 6, 0, {0xAA, 0x55}, 255)), 1);
    ASSERT_EQ(layer.ResponseQueue().size(), 1u);
    const C101Data& answer = layer.ResponseQueue().front();
    EXPECT_EQ(answer.GetRawTypeId(), 104);
    EXPECT_EQ(answer.GetCot(), 7);
    EXPECT_EQ(answer.GetAsduAddress(), 1u);
    EXPECT_EQ(answer.GetObjectAddress(0), 0u);
    EXPECT_EQ(answer.GetObjectValue(0), 0x55AAu);
    layer.ResponseQueue().clear();
    // Confirmations, terminations and refusals of the station's own commands end there:
    // nothing is answered, nothing reset (the P/N bit set or not).
    for (uint8_t cause : {uint8_t{7}, uint8_t{10}, uint8_t{0x47}, uint8_t{44}, uint8_t{0x2D | 0x40}, uint8_t{47}}) {
        EXPECT_EQ(Receive(stack, Monitor(105, cause, 0, {1})), 1);
        EXPECT_EQ(Receive(stack, Monitor(104, cause, 0, {0xAA, 0x55})), 1);
        EXPECT_EQ(Receive(stack, Monitor(107, cause, 0, {0xAA, 0x55, 0, 0, 0, 10, 15, 1, 25})), 1);
    }
    EXPECT_TRUE(layer.ResponseQueue().empty());
    EXPECT_EQ(Sent(stack).at(0), 100);  // only the constructor's interrogation
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(gateway.retranslation.Size(static_cast<GatewayIface*>(&gateway)), 0u);
    // A reset the outstation starts follows the controlled stations' rule: QRP 1 with
    // <RemoteReset> is confirmed; QRP 3 is refused.
    EXPECT_EQ(Receive(stack, Monitor(105, 6, 0, {1})), 1);
    ASSERT_EQ(layer.ResponseQueue().size(), 1u);
    EXPECT_EQ(layer.ResponseQueue().front().GetCot(), 7);
    layer.ResponseQueue().clear();
    EXPECT_EQ(Receive(stack, Monitor(105, 6, 0, {3})), 1);
    const Asdu refused = Sent(stack);
    ASSERT_GE(refused.size(), 3u);
    EXPECT_EQ(refused[0], 105);
    EXPECT_EQ(refused[2], 71);
}

TEST_F(ControllingTest, EndOfInitialisationInterrogatesUnlessStopOnConnect) {
    struct Case {
        P::EProtocol type;
        const char* stop;
        bool reset;
    };
    const Case cases[] = {
        {P::PROTOCOL_IEC104_MASTER, "<StopOnConnect>true</StopOnConnect>", true},
        {P::PROTOCOL_IEC104_MASTER, "<StopOnConnect>1</StopOnConnect>", true},
        {P::PROTOCOL_IEC104_MASTER, "<StopOnConnect>TRUE</StopOnConnect>", false},
        {P::PROTOCOL_IEC104_MASTER, "<StopOnConnect>yes</StopOnConnect>", false},
        {P::PROTOCOL_IEC104_MASTER, "", false},
        {P::PROTOCOL_IEC101_UB_MASTER, "<StopOnConnect>true</StopOnConnect>", false},  // 104 only
    };
    for (const Case& c : cases) {
        gateway.resets.clear();
        CIecStack& stack = Master(c.type, c.stop);
        CIecStationLayer& layer = Layer(stack);
        Sent(stack);  // the constructor's interrogation
        EXPECT_FALSE(layer.IsGiRequested());
        Asdu endOfInitialisation = Monitor(70, 4, 0, {0});
        if (c.type == P::PROTOCOL_IEC101_UB_MASTER) endOfInitialisation.erase(endOfInitialisation.begin() + 3);
        EXPECT_EQ(Receive(stack, endOfInitialisation), 1);
        EXPECT_EQ(gateway.resets.size(), c.reset ? 1u : 0u) << c.stop;
        if (c.reset) {
            EXPECT_EQ(static_cast<int>(gateway.resets.at(0)), 1);
        }
        EXPECT_EQ(layer.IsGiRequested(), !c.reset) << c.stop;
        channel.reset();
        protocols.clear();
    }
}

TEST_F(ControllingTest, TheInterrogationIsSentRetriedAfterARefusalAndGivenUpAfterThreeTries) {
    LogCapture log("Gateway.iec");
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("protocol.iec.gi-timeout", uint32_t{30});
    CIecStack& stack = Master();
    CIecStationLayer& layer = Layer(stack);
    const Asdu gi = {100, 1, 6, 0, 1, 0, 0, 0, 20};
    EXPECT_EQ(Sent(stack), gi);  // the constructor's refresh
    EXPECT_EQ(ToCore(stack).size(), 0u);
    // A request while it runs waits for its answer.
    layer.RequestGI();
    EXPECT_FALSE(layer.IsGiRequested());
    // Refused (negative confirmation): sent again 5 s later, not before.
    EXPECT_EQ(Receive(stack, {100, 1, 0x47, 0, 1, 0, 0, 0, 20}), 1);
    // A request while the retry waits is served by the retry, not sent at once.
    layer.RequestGI();
    EXPECT_FALSE(layer.IsGiRequested());
    EXPECT_TRUE(Sent(stack).empty());
    now += bpt::seconds(4);
    EXPECT_TRUE(Sent(stack).empty());
    now += bpt::seconds(2);
    EXPECT_EQ(Sent(stack), gi);
    // Refused with an unknown cause of transmission (46 with P/N): the third try.
    EXPECT_EQ(Receive(stack, {100, 1, 0x40 | 46, 0, 1, 0, 0, 0, 20}), 1);
    now += bpt::seconds(6);
    EXPECT_EQ(Sent(stack), gi);
    EXPECT_EQ(layer.GetGiTries(), 3u);
    // Never ended: given up with an ERROR after the third try; no fourth interrogation.
    now += bpt::seconds(31);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(log.Count("ERROR GI not ended within 30 s: not ended after 3 tries"), 1u);
    now += bpt::seconds(60);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(log.Count("sent again"), 2u);
    // The protocol is not initialised; a new request starts again with a first try, and its
    // termination reports the protocol initialised once.
    EXPECT_TRUE(ToCore(stack).empty());
    layer.RequestGI();
    EXPECT_EQ(Sent(stack), gi);
    EXPECT_EQ(layer.GetGiTries(), 1u);
    EXPECT_EQ(Receive(stack, {100, 1, 7, 0, 1, 0, 0, 0, 20}), 1);
    EXPECT_EQ(Receive(stack, {100, 1, 10, 0, 1, 0, 0, 0, 20}), 1);
    EXPECT_EQ(Receive(stack, {100, 1, 10, 0, 1, 0, 0, 0, 20}), 1);
    const auto records = ToCore(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetCode(), 5000);
    EXPECT_EQ(layer.GetGiTries(), 0u);
    now += bpt::seconds(120);
    EXPECT_TRUE(Sent(stack).empty());
    // A group interrogation refused is not retried.
    EXPECT_EQ(Receive(stack, {100, 1, 0x47, 0, 1, 0, 0, 0, 21}), 1);
    now += bpt::seconds(10);
    EXPECT_TRUE(Sent(stack).empty());
}

TEST_F(ControllingTest, RefreshRecordsOfTheCore) {
    LogCapture log("Gateway.iec");
    {
        // 104: a counter refresh sends C_CI QCC 5; with "DontGi" a station refresh sends nothing.
        CIecStack& stack = Master(P::PROTOCOL_IEC104_MASTER, "<DontGi>true</DontGi>");
        EXPECT_TRUE(Sent(stack).empty());
        EXPECT_EQ(log.Count("[Master] Do not send GI"), 1u);
        Put(stack, coreToProt::SEventRefreshAllValues{});
        coreToProt::SEventRefreshAllValues counters;
        const auto bytes = counters.Encode();
        iec_put_event(&stack, coreToProt::RefreshCounterValues, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(Sent(stack), (Asdu{101, 1, 6, 0, 1, 0, 0, 0, 5}));
        EXPECT_EQ(log.Count("[Master] Do not send GI"), 2u);
        channel.reset();
        protocols.clear();
    }
    {
        // 101: no counter interrogation; "yes" is no "DontGi".
        CIecStack& stack = Master(P::PROTOCOL_IEC101_UB_MASTER, "<DontGi>yes</DontGi>");
        EXPECT_EQ(Sent(stack).at(0), 100);
        coreToProt::SEventRefreshAllValues counters;
        const auto bytes = counters.Encode();
        iec_put_event(&stack, coreToProt::RefreshCounterValues, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_TRUE(Sent(stack).empty());
        EXPECT_EQ(log.Count("procSendData unknown event code 103"), 1u);
        channel.reset();
        protocols.clear();
    }
    {
        // Without master objects a refresh reports the protocol initialised once, no C_IC.
        Setup(P::PROTOCOL_IEC104_MASTER, true);
        CIecStack& stack = StackOf(Registered(Make()));
        EXPECT_TRUE(Sent(stack).empty());
        Put(stack, coreToProt::SEventRefreshAllValues{});
        EXPECT_TRUE(Sent(stack).empty());
        const auto records = ToCore(stack);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].GetCode(), 5000);
    }
}

TEST_F(ControllingTest, ItsOwnInterrogationIsAnsweredWithCIcAndWalksEveryInput) {
    CIecStack& stack = Master();
    Sent(stack);
    Configure(stack, 10, di, 1000, 1, 12);
    Configure(stack, 11, ai, 2000, 1, 20);
    Configure(stack, 12, cn, 3000, 0, 8);
    Put(stack, coreToProt::SEventGatewayInitialized{});
    EXPECT_EQ(Sent(stack).at(0), 70);  // the end of initialisation of its own objects
    ToCore(stack);
    EXPECT_EQ(Receive(stack, {101 - 1, 1, 6, 0, 1, 0, 0, 0, 5}), 1);
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 5}));
    // The walk asks the core for each input's state; the answers leave with cause 5's qualifier
    // as their cause, then the termination.
    std::vector<uint32_t> kinds;
    std::vector<std::pair<uint8_t, uint8_t>> sent;  // type, cause
    for (int step = 0; step < 30 && (sent.empty() || sent.back().first != 100); ++step) {
        for (const auto& r : ToCore(stack)) {
            if (r.GetCode() != static_cast<int32_t>(protToCore::PollInputStatus)) continue;
            const auto poll = protToCore::SEventPollInputStatus::Decode(r.GetData(), r.GetLength());
            kinds.push_back(poll.objectKind);
            if (poll.objectKind == 0) {
                coreToProt::SEventDigitalInputStatus status;
                status.index = poll.objectId;
                status.state = 2;
                Put(stack, status);
            } else if (poll.objectKind == 1) {
                coreToProt::SEventAnalogInputStatus status;
                status.index = poll.objectId;
                status.value = 1.5f;
                Put(stack, status);
            } else {
                coreToProt::SEventCounterInputStatus status;
                status.index = poll.objectId;
                status.value = 42;
                Put(stack, status);
            }
        }
        const Asdu asdu = Sent(stack);
        if (!asdu.empty()) sent.emplace_back(asdu[0], asdu[2]);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), std::make_pair(uint8_t{100}, uint8_t{10}));
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(ControllingTest, ClockOfTheOutstationAndTheLineCorrection) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00.100");
    protocol::SetClock([&now] { return now; });
    CIecStack& stack = Master(P::PROTOCOL_IEC101_UB_MASTER);
    CIecStationLayer& layer = Layer(stack);
    Sent(stack);
    // 9600 baud 8N1, one-octet common address, two-octet object address: 21 ms.
    libcpp::Configuration::SerialPortConfTemplate serial;
    serial.SetBaudrate(9600);
    serial.SetDataBits(8);
    serial.SetStopBits(1);
    serial.SetParity(Gateway::Port::SerialPortSetup::ParityNone);
    EXPECT_EQ(iec60870::TimeSyncCorrectionMs(1, 2, 8, 1, false, 9600, 0), 21u);
    layer.ComputeTimeSyncCorrection(&serial, 3);
    EXPECT_EQ(layer.GetTimeSyncCorrectionMs(), 22u + 3);  // this layer's common address has two octets
    // The core's request, built as the link sends it (once the line is up and its next exchange
    // is the user data): C_CS in the protocol's local time plus the correction.
    LinePeer peer(PeerKind::Unbalanced, stack.GetParams().block.linkAddress, stack.GetParams().block.linkAddressLength);
    ASSERT_TRUE(BringUpTheLine(stack, peer));
    coreToProt::SEventSendTimesync sync;
    sync.send = 1;
    Put(stack, sync);
    EXPECT_TRUE(Sent(stack).empty());
    std::vector<uint8_t> toStack;
    for (int i = 0; i < 20 && layer.SendData().GetRawTypeId() != 103; ++i) LineCycle(stack, peer, toStack);
    const C101Data& command = layer.SendData();
    ASSERT_EQ(command.GetRawTypeId(), 103);
    EXPECT_EQ(command.GetCot(), 6);
    int8_t y, mo, d, h, mi, s;
    int16_t ms;
    bool iv;
    command.GetObjectTimeTag(0, y, mo, d, h, mi, s, ms, iv);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(ms, 100 + static_cast<int>(layer.GetTimeSyncCorrectionMs()));
}

}  // namespace

namespace {

TEST_F(ControllingTest, LinkedLayersForgetEachOtherBeforeEitherIsDestroyed) {
    // A 104 controlled station "cc" in a channel of its own.
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    const std::unique_ptr<CSetupProtocol> ccSetup = std::move(setup);
    XmlConfig::XMLNodeExt ccChannelNode(R"(<Channel comment="cc" logger="cc"><Device/></Channel>)");
    CChannel ccChannel(&gateway, nullptr, ccChannelNode);
    XmlConfig::XMLNodeExt ccDevice(
        R"(<Device><Protocol comment="cc"><Type isMaster="0">IEC104</Type></Protocol><Objects/></Device>)");
    auto cc = std::make_unique<CProtocolIec>(&ccChannel, ccSetup.get(), ccDevice);
    cc->SetId("cc");
    gateway.known.push_back(cc.get());
    CIecLinkLayer& ccLink = StackOf(*cc).GetLinkLayer();

    // Paired by "Translation": destroying the master leaves the station without its partner.
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CIecStack& paired = StackOf(Registered(Make("p", R"(<Translation target="cc"/>)")));
    EXPECT_EQ(ccLink.GetLinkTarget(), &paired.GetLinkLayer());
    EXPECT_EQ(paired.GetLinkLayer().GetLinkTarget(), &ccLink);
    channel.reset();
    protocols.clear();
    EXPECT_EQ(ccLink.GetLinkTarget(), nullptr);

    // A "LinkTranslation" target destroyed first leaves the master without it.
    CIecStack& relay = StackOf(Registered(Make("p", R"(<LinkTranslation><p v="cc"/></LinkTranslation>)")));
    auto& layer = dynamic_cast<CIecStationLayer&>(relay.GetDataLayer());
    ASSERT_EQ(layer.TranslationTargets().size(), 1u);
    EXPECT_EQ(ccLink.GetLinkTarget(), &relay.GetLinkLayer());
    gateway.known.clear();
    cc.reset();
    EXPECT_TRUE(layer.TranslationTargets().empty());
}

}  // namespace
