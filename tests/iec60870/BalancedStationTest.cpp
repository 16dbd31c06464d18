// The balanced 101 station (CIec101BalDataLayer): controlling and controlled station on one
// line. Its link state on the status input, the routing of the peer's ASDUs, its monitor data,
// interrogations both ways, clock synchronisation both ways and the line correction.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "DoOutputs.h"
#include "LinePeer.h"
#include "LinkClock.h"
#include "StationFixture.h"
#include "iec60870/CIec101BalDataLayer.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/IecTimeTags.h"
#include "port/PortSetup.h"
#include "protocol/Clock.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using iec60870::CIec101BalDataLayer;

class BalancedTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // The balanced station (the master of its pair unless told otherwise): its outstation's di0
    // at IOA 100, ai0 at 200 and cn0 at 300; its own di0 served at IOA 1000. One-octet cause,
    // two-octet common (1) and object addresses. shortTags: the setup's short time tags.
    // forwarding: every clock request of the core is carried out.
    CIecStack& Balanced(const std::string& protocolExtra = "", bool master = true, bool shortTags = false,
                        bool forwarding = true) {
        setup = std::make_unique<CSetupProtocol>(P::PROTOCOL_IEC101_B, 1, master, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 2, forwarding, shortTags, 0, false, pollingTimeoutMs, 30, 15, 10,
                                             20, 8, 12, false));
        if (links != nullptr) setup->AddConf(links);
        links = nullptr;
        CIecStack& stack = Built(Registered(Make("p", protocolExtra)));
        Configure(stack, 0, di, 100, 0, 8);
        Configure(stack, 1, ai, 200, 0, 16);
        Configure(stack, 2, cn, 300, 0, 8);
        Configure(stack, 10, di, 1000, 1, 12);
        return stack;
    }
    static CIec101BalDataLayer& LayerOf(CIecStack& stack) { return dynamic_cast<CIec101BalDataLayer&>(stack.GetDataLayer()); }
    static std::size_t CountCode(const std::vector<CEventQueue::CEvent>& records, int32_t code) {
        std::size_t n = 0;
        for (const auto& r : records) n += r.GetCode() == code ? 1 : 0;
        return n;
    }
    // Answers every status poll of the core with a state (digital inputs: on).
    void AnswerPolls(CIecStack& stack, const std::vector<CEventQueue::CEvent>& records, std::size_t& polls) {
        for (const auto& r : records) {
            if (r.GetCode() != static_cast<int32_t>(protToCore::PollInputStatus)) continue;
            const auto poll = protToCore::SEventPollInputStatus::Decode(r.GetData(), r.GetLength());
            ++polls;
            coreToProt::SEventDigitalInputStatus status;
            status.index = poll.objectId;
            status.state = 2;
            Put(stack, status);
        }
    }
    // One cycle of the stack, as the channel runs it.
    static void Cycle(CIecStack& stack) {
        uint8_t tx[512];
        uint32_t length = 0;
        iec_process(&stack, nullptr, 0, tx, &length, sizeof tx, 0, 1);
    }

    CSetupMasterObjects* links = nullptr;
};

// An ASDU of the balanced layout (one-octet cause, two-octet common and object addresses).
Asdu Frame(uint8_t type, uint8_t cot, uint16_t ioa, const Asdu& element, uint16_t common = 1) {
    Asdu asdu{type, 1, cot, static_cast<uint8_t>(common & 0xFF), static_cast<uint8_t>(common >> 8),
              static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8)};
    asdu.insert(asdu.end(), element.begin(), element.end());
    return asdu;
}

const Asdu kGi = {100, 1, 6, 1, 0, 0, 0, 20};

TEST_F(BalancedTest, TheLinkStateIsWrittenWhenItChangesAndAConnectedLineIsInterrogated) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Balanced();
    CIec101BalDataLayer& layer = LayerOf(stack);
    EXPECT_EQ(layer.GetLastCommunicationState(), 255);
    EXPECT_EQ(Sent(stack), kGi);  // the constructor's refresh
    EXPECT_EQ(Receive(stack, Frame(100, 10, 0, {20})), 1);
    EXPECT_EQ(CountCode(ToCore(stack), 5000), 1);
    // The first observation always writes the status input; the same state again writes nothing.
    Cycle(stack);
    EXPECT_EQ(layer.GetLastCommunicationState(), 0);
    EXPECT_EQ(log.Count("StatusDi: no connection"), 1u);
    Cycle(stack);
    EXPECT_EQ(log.Count("StatusDi: no connection"), 1u);
    EXPECT_FALSE(layer.IsGiRequested());
    // The line comes up: written once, and the outstation is interrogated.
    stack.GetLinkLayer().CommunicationOk();
    Cycle(stack);
    EXPECT_EQ(layer.GetLastCommunicationState(), 1);
    EXPECT_EQ(log.Count("StatusDi: connected"), 1u);
    EXPECT_TRUE(layer.IsGiRequested());
    Cycle(stack);
    EXPECT_EQ(log.Count("StatusDi: connected"), 1u);
}

TEST_F(BalancedTest, AStationThatIsNotTheMasterReportsItselfInitialisedAndNeverInterrogates) {
    CIecStack& stack = Balanced("", false);
    EXPECT_EQ(CountCode(ToCore(stack), 5000), 1);
    EXPECT_TRUE(Sent(stack).empty());
    LayerOf(stack).RequestGI();
    EXPECT_FALSE(LayerOf(stack).IsGiRequested());
    EXPECT_EQ(Receive(stack, Frame(70, 4, 0, {0})), 1);
    EXPECT_FALSE(LayerOf(stack).IsGiRequested());
}

TEST_F(BalancedTest, TheOutstationsAsdusByCommonAddressAndType) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Balanced("<RemoteReset>1</RemoteReset>");
    CIec101BalDataLayer& layer = LayerOf(stack);
    Sent(stack);
    ToCore(stack);
    // Monitor data to its own, the broadcast and a foreign common address.
    struct Case {
        uint16_t common;
        int32_t taken;
        std::size_t records;
    };
    for (const Case& c : {Case{1, 1, 1}, Case{255, 1, 1}, Case{65535, 1, 1}, Case{7, 0, 0}}) {
        EXPECT_EQ(Receive(stack, Frame(1, 3, 100, {0x01}, c.common)), c.taken) << c.common;
        EXPECT_EQ(ToCore(stack).size(), c.records) << c.common;
    }
    EXPECT_EQ(log.Count("WARN Refused M_SP_NA_1 of IOA 100 (cause 3) from the outstation of "), 1u);
    EXPECT_EQ(log.Count("its common address 7 is neither this station's (1) nor a linked one"), 1u);
    // The test command is confirmed with cause 7, IOA 0 and its pattern.
    layer.ResponseQueue().clear();
    EXPECT_EQ(Receive(stack, Frame(104, 6, 0, {0xAA, 0x55})), 1);
    ASSERT_EQ(layer.ResponseQueue().size(), 1u);
    EXPECT_EQ(Sent(stack), Frame(104, 7, 0, {0xAA, 0x55}));
    // A reset process: QRP 1 and 2 with <RemoteReset> confirmed; QRP 3 and cause 7 refused.
    struct Reset {
        uint8_t cot;
        uint8_t qrp;
        uint8_t answer;
    };
    for (const Reset& r : {Reset{6, 1, 7}, Reset{6, 2, 7}, Reset{6, 3, 0x47}}) {
        EXPECT_EQ(Receive(stack, Frame(105, r.cot, 0, {r.qrp})), 1);
        EXPECT_EQ(Sent(stack), Frame(105, r.answer, 0, {r.qrp})) << int(r.qrp);
    }
    // The outstation's confirmation of a reset is the answer to the station's own: nothing sent.
    EXPECT_EQ(Receive(stack, Frame(105, 7, 0, {1})), 1);
    EXPECT_TRUE(Sent(stack).empty());
    // An unknown type is refused; an end of initialisation interrogates again.
    EXPECT_EQ(Receive(stack, Frame(99, 3, 100, {1})), 0);
    EXPECT_EQ(Receive(stack, Frame(100, 10, 0, {20})), 1);
    EXPECT_EQ(Receive(stack, Frame(70, 4, 0, {0})), 1);
    EXPECT_EQ(log.Count("Remote device initialized"), 1u);
    EXPECT_EQ(Sent(stack), kGi);
}

TEST_F(BalancedTest, TheOutstationsValuesBecomeRecordsAndShortTagsTakeTheDateOfItsClockMessage) {
    bpt::ptime now = bpt::time_from_string("2024-03-07 15:00:00");
    protocol::SetClock([&now] { return now; });
    CIecStack& stack = Balanced();
    Sent(stack);
    ToCore(stack);
    // M_SP_TA_1 (three-octet tag 20:30.500) before any clock message: the protocol's local date
    // and hour (CET: 16 h on 2024-03-07).
    const Asdu shortTag = Frame(2, 3, 100, {0x01, 0x84, 0x4F, 20});
    EXPECT_EQ(Receive(stack, shortTag), 1);
    auto records = ToCore(stack);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].GetCode(), 10000);
    auto r = protToCore::SEventDigitalInputWithTimetag::Decode(records[0].GetData(), records[0].GetLength());
    EXPECT_EQ(protocol::TimeTagToPtime(r.time), bpt::time_from_string("2024-03-07 15:20:20.356"));
    // The outstation's spontaneous clock message of 2024-03-05 10:15 (local): afterwards short
    // tags have that date and hour, whatever the local clock says.
    EXPECT_EQ(Receive(stack, Frame(103, 3, 0, {0x00, 0x00, 15, 10, 5, 3, 24})), 1);
    EXPECT_TRUE(ToCore(stack).empty());
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(Receive(stack, shortTag), 1);
    records = ToCore(stack);
    ASSERT_EQ(records.size(), 1u);
    r = protToCore::SEventDigitalInputWithTimetag::Decode(records[0].GetData(), records[0].GetLength());
    EXPECT_EQ(protocol::TimeTagToPtime(r.time), bpt::time_from_string("2024-03-05 09:20:20.356"));
    EXPECT_FALSE(r.timeInvalid);
    // M_IT_NA_1 and M_ME_NB_1 (scaled -200) of a group interrogation: neither flag.
    EXPECT_EQ(Receive(stack, Frame(11, 21, 200, {0x38, 0xFF, 0x00})), 1);
    EXPECT_EQ(Receive(stack, Frame(15, 3, 300, {0x39, 0x30, 0, 0, 0x20})), 1);
    records = ToCore(stack);
    ASSERT_EQ(records.size(), 2u);
    const auto a = protToCore::SEventAnalogInput::Decode(records[0].GetData(), records[0].GetLength());
    EXPECT_EQ(a.value, -200.0f);
    EXPECT_EQ(a.StatusWord(), 0u);
    const auto n = protToCore::SEventCounterInput::Decode(records[1].GetData(), records[1].GetLength());
    EXPECT_EQ(n.value, 12345);
    EXPECT_TRUE(n.carry);
}

TEST_F(BalancedTest, ThePeersInterrogationIsAnsweredInBatchesOfThirty) {
    for (int i = 1; i < 65; ++i) {
        extraObjects += R"(<Object id="dx)" + std::to_string(i) +
                        R"(" type="DI"><Filter class="Sink"/><Buffer id="dx)" + std::to_string(i) + R"(_buf"/></Object>)";
    }
    CIecStack& stack = Balanced();
    const auto& inputs = stack.GetDataLayer().GetProtocol()->GetProtocolAccess()->GetDigitalInputs();
    ASSERT_EQ(inputs.size(), 65u);
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        Configure(stack, 10, inputs[i]->GetIndex(), static_cast<uint32_t>(1000 + i), 1, 12);
    }
    Sent(stack);
    ToCore(stack);
    CIec101BalDataLayer& layer = LayerOf(stack);
    // Before the gateway is initialised: refused at once, nothing queued.
    EXPECT_EQ(Receive(stack, kGi), 1);
    EXPECT_EQ(layer.GetInterrogationCount(), 0u);
    EXPECT_EQ(Sent(stack), Frame(100, 0x47, 0, {20}));
    Put(stack, coreToProt::SEventGatewayInitialized{});
    EXPECT_EQ(Sent(stack), Frame(70, 4, 0, {0}));
    // After it: confirmed, the core asked for 30, 30 and 5 states, each batch once the answers
    // of the one before have left; then the termination.
    EXPECT_EQ(Receive(stack, kGi), 1);
    EXPECT_EQ(Sent(stack), Frame(100, 7, 0, {20}));
    std::vector<std::size_t> batches;
    std::size_t values = 0;
    Asdu last;
    for (int step = 0; step < 200 && !(last.size() > 2 && last[0] == 100); ++step) {
        std::size_t polls = 0;
        AnswerPolls(stack, ToCore(stack), polls);
        if (polls > 0) batches.push_back(polls);
        last = Sent(stack);
        if (!last.empty() && last[0] == 1) {
            EXPECT_EQ(last[2], 20);
            values += last[1] & 0x7F;
        }
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{30, 30, 5}));
    EXPECT_EQ(values, 65u);
    EXPECT_EQ(last, Frame(100, 10, 0, {20}));
    EXPECT_EQ(layer.GetInterrogationCount(), 0u);
    // A second activation while one runs restarts it: one entry, confirmed again.
    EXPECT_EQ(Receive(stack, kGi), 1);
    EXPECT_EQ(Receive(stack, kGi), 1);
    EXPECT_EQ(layer.GetInterrogationCount(), 1u);
    EXPECT_EQ(Sent(stack), Frame(100, 7, 0, {20}));
}

TEST_F(BalancedTest, ClockSynchronisationBothWays) {
    LogCapture log("Gateway.iec");
    bpt::ptime now = bpt::time_from_string("2025-07-01 08:00:00.100");
    protocol::SetClock([&now] { return now; });
    CIecStack& stack = Balanced();
    CIec101BalDataLayer& layer = LayerOf(stack);
    Sent(stack);
    ToCore(stack);
    // 9600 bit/s, 8 data bits, 1 stop bit, even parity, one-octet addresses: 22 ms.
    EXPECT_EQ(iec60870::TimeSyncCorrectionMs(1, 1, 8, 1, true, 9600, 0), 22u);
    libcpp::Configuration::SerialPortConfTemplate serial;
    serial.SetBaudrate(9600);
    serial.SetDataBits(8);
    serial.SetStopBits(1);
    serial.SetParity(Gateway::Port::SerialPortSetup::ParityEven);
    layer.ComputeTimeSyncCorrection(&serial, 0);
    // This station's common and object addresses have two octets: 22 x 11 x 1000 / 9600.
    EXPECT_EQ(layer.GetTimeSyncCorrectionMs(), 25u);
    EXPECT_EQ(log.Count("Timesync correction set to: 25 ms"), 1u);
    // The core's request, once the line is up (a command is built as the link sends it): the
    // time in the protocol's zone (CEST: 10 h) plus the correction.
    LinePeer peer(PeerKind::Balanced, stack.GetParams().block.linkAddress, stack.GetParams().block.linkAddressLength);
    ASSERT_TRUE(BringUpTheLine(stack, peer));
    coreToProt::SEventSendTimesync sync;
    sync.send = 1;
    Put(stack, sync);
    Cycle(stack);  // the request is taken
    Cycle(stack);  // the command is built
    const C101Data& command = layer.SendData();
    ASSERT_EQ(command.GetRawTypeId(), 103);
    EXPECT_EQ(command.GetCot(), 6);
    int8_t y, mo, d, h, mi, s;
    int16_t ms;
    bool iv;
    command.GetObjectTimeTag(0, y, mo, d, h, mi, s, ms, iv);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(ms, 100 + 25);
    layer.SendData().Clear();
    // The peer's command: the time to the core and the confirmation (cause 7).
    EXPECT_EQ(Receive(stack, Frame(103, 6, 0, {0x10, 0x27, 30, 9, 1, 7, 25})), 1);
    auto records = ToCore(stack);
    ASSERT_EQ(CountCode(records, 101), 1u);
    const auto time = protToCore::SEventTimesync::Decode(records[0].GetData(), records[0].GetLength());
    EXPECT_EQ(time.time, bpt::time_from_string("2025-07-01 07:30:10"));
    Asdu confirmation = Sent(stack);
    ASSERT_GE(confirmation.size(), 3u);
    EXPECT_EQ(confirmation[0], 103);
    EXPECT_EQ(confirmation[2], 7);
    // Month 13 and a local time the zone skips: refused (cause 7 with P/N), nothing to the core.
    for (const Asdu& bad : {Frame(103, 6, 0, {0, 0, 0, 9, 1, 13, 25}), Frame(103, 6, 0, {0, 0, 30, 2, 30, 3, 25})}) {
        EXPECT_EQ(Receive(stack, bad), 1);
        EXPECT_TRUE(ToCore(stack).empty());
        confirmation = Sent(stack);
        ASSERT_GE(confirmation.size(), 3u);
        EXPECT_EQ(confirmation[2], 0x47);
    }
}

// The confirmation of the peer's clock synchronisation is an answer, not a clock message of this
// station: when the line loses its frame, it reaches the peer once the link is up again (sent
// once more after the link's reset), with the command's time as it came, milliseconds and day of
// week included.
TEST_F(BalancedTest, AClockSynchronisationsConfirmationIsRepeatedWithTheCommandsTime) {
    LinkClock clock;
    CIecStack& stack = Balanced();
    LinePeer peer(PeerKind::Balanced, stack.GetParams().block.linkAddress, stack.GetParams().block.linkAddressLength);
    ASSERT_TRUE(BringUpTheLine(stack, peer));
    const std::size_t before = peer.Received().size();
    const Asdu command = Frame(103, 6, 0, {0x2A, 0x76, 15, 10, 15 | 0x60, 1, 25});
    EXPECT_EQ(Receive(stack, command), 1);
    const uint32_t asduAt = 5 + stack.GetParams().block.linkAddressLength;
    int lost = 0;
    std::vector<uint8_t> toStack;
    for (int i = 0; i < 500 && peer.Received().size() == before; ++i) {
        LineCycle(stack, peer, toStack, true, true, [&](const uint8_t* bytes, uint32_t length) {
            const bool sync = length > asduAt && bytes[0] == 0x68 && bytes[asduAt] == 103;
            if (!sync || lost > 0) return false;
            ++lost;
            return true;
        });
        stack.GetOutputEvents().Clear();
        clock.Advance(10);
    }
    EXPECT_EQ(lost, 1);
    ASSERT_EQ(peer.Received().size(), before + 1);
    Asdu confirmation = command;
    confirmation[2] = 7;
    EXPECT_EQ(peer.Received().back(), confirmation);
}

TEST_F(BalancedTest, AClockRequestWithoutItsFlagNeedsForwarding) {
    for (const bool forwarding : {false, true}) {
        CIecStack& stack = Balanced("", true, false, forwarding);
        Sent(stack);
        LinePeer peer(PeerKind::Balanced, stack.GetParams().block.linkAddress,
                      stack.GetParams().block.linkAddressLength);
        ASSERT_TRUE(BringUpTheLine(stack, peer));
        const auto syncs = [&peer] {
            return std::count_if(peer.Received().begin(), peer.Received().end(),
                                 [](const std::vector<uint8_t>& asdu) { return !asdu.empty() && asdu[0] == 103; });
        };
        coreToProt::SEventSendTimesync sync;
        sync.send = 0;
        Put(stack, sync);
        ASSERT_TRUE(BringUpTheLine(stack, peer));
        EXPECT_EQ(syncs(), forwarding ? 1 : 0);
        sync.send = 1;
        Put(stack, sync);
        ASSERT_TRUE(BringUpTheLine(stack, peer));
        EXPECT_EQ(syncs(), forwarding ? 2 : 1);
        channel.reset();
        protocols.clear();
    }
}

TEST_F(BalancedTest, AClockSynchronisationThatCannotBeBuiltStaysPending) {
    LogCapture log("Gateway.iec");
    bpt::ptime now(bpt::not_a_date_time);
    CIecStack& stack = Balanced();
    CIec101BalDataLayer& layer = LayerOf(stack);
    Sent(stack);
    LinePeer peer(PeerKind::Balanced, stack.GetParams().block.linkAddress, stack.GetParams().block.linkAddressLength);
    ASSERT_TRUE(BringUpTheLine(stack, peer));
    EXPECT_EQ(Receive(stack, Frame(100, 10, 0, {20})), 1);  // the interrogation ended
    protocol::SetClock([&now] { return now; });
    coreToProt::SEventSendTimesync sync;
    sync.send = 1;
    Put(stack, sync);
    Cycle(stack);
    Cycle(stack);
    Cycle(stack);
    EXPECT_TRUE(layer.SendData().IsEmpty());
    EXPECT_EQ(log.Count("ERROR Clock synchronisation not sent"), 1u);
    now = bpt::time_from_string("2025-01-15 09:00:00");
    Cycle(stack);
    EXPECT_EQ(layer.SendData().GetRawTypeId(), 103);
}

TEST_F(BalancedTest, EventsWithShortTagsArePrecededByAClockMessageOfTheirHour) {
    CIecStack& stack = Balanced("", true, true);
    Sent(stack);
    Put(stack, coreToProt::SEventGatewayInitialized{});
    EXPECT_EQ(Sent(stack).at(0), 70);
    // 10:59 and 11:00 local (CET, one hour ahead of UTC).
    Put(stack, DigitalAt(di, 2, "2025-01-15 09:59:30"));
    Put(stack, DigitalAt(di, 1, "2025-01-15 10:00:00"));
    std::vector<Asdu> sent;
    for (Asdu a = Sent(stack); !a.empty(); a = Sent(stack)) sent.push_back(a);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], Frame(103, 3, 0, {0, 0, 0, 10, 15, 1, 25}));
    EXPECT_EQ(sent[1][0], 2);  // M_SP_TA_1
    EXPECT_EQ(sent[2], Frame(103, 3, 0, {0, 0, 0, 11, 15, 1, 25}));
    EXPECT_EQ(sent[3][0], 2);
}

TEST_F(BalancedTest, CommunicationReturningWhileThePeersInterrogationIsAnsweredRequestsNone) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Balanced();
    CIec101BalDataLayer& layer = LayerOf(stack);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Frame(100, 10, 0, {20})), 1);
    Put(stack, coreToProt::SEventGatewayInitialized{});
    Sent(stack);
    Cycle(stack);
    EXPECT_EQ(Receive(stack, kGi), 1);
    Sent(stack);  // the confirmation; the answer runs
    stack.GetLinkLayer().CommunicationOk();
    Cycle(stack);
    EXPECT_EQ(layer.GetLastCommunicationState(), 1);
    EXPECT_EQ(log.Count("WARN GI already in progress"), 1u);
    EXPECT_FALSE(layer.IsGiRequested());
}

TEST_F(BalancedTest, TheIoBoardOptionConnectsThePowerManagerAndABatterySessionEndsAfterTheAnswer) {
    auto& settings = Gateway::System::Settings::Instance();
    const TempDir battery;
    settings.Set("ordercode.batterypowered.path", boost::any(battery.Write("battery_powered", "")));
    settings.Set("protocol.session.max-length", boost::any(std::string("00:30:00")));
    struct Case {
        const char* extra;
        bool master;
        std::size_t callbacks;
        bool battery;
    };
    const Case cases[] = {
        {"", false, 0, true},
        {R"(<Params><p n="ioboard" v="1"/></Params>)", false, 1, true},
        {"", true, 0, false},  // the master of the pair runs no battery session
    };
    for (const Case& c : cases) {
        gateway.powerEvents.clear();
        gateway.resets.clear();
        CIecStack& stack = Balanced(c.extra, c.master);
        CIec101BalDataLayer& layer = LayerOf(stack);
        EXPECT_EQ(gateway.powerEvents.size(), c.callbacks) << c.extra;
        EXPECT_EQ(layer.IsBatteryPowered(), c.battery) << c.master;
        Put(stack, coreToProt::SEventGatewayInitialized{});
        for (Asdu a = Sent(stack); !a.empty(); a = Sent(stack)) {
        }
        // The peer's interrogation answered to its end: a battery session ends with reset 202.
        EXPECT_EQ(Receive(stack, kGi), 1);
        for (int i = 0; i < 20; ++i) {
            std::size_t polls = 0;
            AnswerPolls(stack, ToCore(stack), polls);
            Sent(stack);
        }
        EXPECT_EQ(layer.GetInterrogationCount(), 0u);
        ASSERT_EQ(gateway.resets.size(), c.battery ? 1u : 0u);
        if (c.battery) {
            EXPECT_EQ(static_cast<int>(gateway.resets[0]), 202);
        }
        channel.reset();
        protocols.clear();
    }
    settings.Set("ordercode.batterypowered.path", boost::any(battery.Path() / "none"));
}

TEST_F(BalancedTest, OnAndOffAddressesComeFromEachOutputsOwnLinkRecord) {
    DoOutputs setupOutputs(3);
    links = new CSetupMasterObjects();
    links->addDigitalOutput(setupOutputs.outputs[0], 12, 0, false, false, "12/13");
    links->addDigitalOutput(setupOutputs.outputs[1], 12, 0, false, false, "12");
    links->addDigitalOutput(setupOutputs.outputs[2], 1, 0, false, false, "1/2/3");
    CIecStack& stack = Balanced();
    const auto& pairs = LayerOf(stack).DoOnOffAddresses();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.at(static_cast<uint32_t>(setupOutputs.Key(0))), std::make_pair(12, 13));
}

}  // namespace
