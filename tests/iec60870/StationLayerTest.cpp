// The 104 and unbalanced 101 controlled stations driven through their stack: records from the
// core in, ASDUs out, with the zone pinned.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "StationFixture.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/C101Data.h"
#include "iec60870/IecStationLayer.h"
#include "port/StandDown.h"
#include "database/DataAcknowledgement.h"
#include "database/Events.h"
#include "protocol/ByteImage.h"
#include "protocol/Events.h"
#include "protocol/TimeTag.h"
#include "protocol/UnconfirmedEvents.h"
#include "runtime/ValueStore.h"
#include "support/BufferDouble.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace lumox::test;
using iec60870::CIecStationLayer;
namespace bpt = boost::posix_time;
using Asdu = std::vector<uint8_t>;

TEST_F(StationTest, EndOfInitialisationCauseFollowsTheFlagFiles) {
    CIecStack& stack = Station104();
    Drain(stack);
    const auto dir = iec60870::IecFlagDirectory(flags.Path().string(), protocols.back()->GetProtocolIdString());
    for (uint8_t expected : {0, 1}) {
        Put(stack, coreToProt::SEventGatewayInitialized{});
        Collect(stack, asdus.size() + 1);
        const Asdu& asdu = asdus.back();
        ASSERT_EQ(asdu.size(), 9u);
        EXPECT_EQ(asdu[0], 70);
        EXPECT_EQ(asdu[2], 4);
        EXPECT_EQ(asdu[8], expected);
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/power_on"));
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    std::filesystem::create_symlink(flags / "elsewhere", dir + "/remote");
    Put(stack, coreToProt::SEventGatewayInitialized{});
    Collect(stack, asdus.size() + 1);
    EXPECT_EQ(asdus.back()[8], 2);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/remote")));
}

TEST_F(StationTest, EventsGoOutWithLongTimeTagsAndSuOfTheZone) {
    CIecStack& stack = Station104();
    Drain(stack);
    // Summer in the zone; the record's source byte says nothing of it.
    Put(stack, DigitalAt(di, 2, "2024-07-01 10:00:00.250"));
    Put(stack, DigitalAt(di, 1, "2024-07-01 10:00:01.000"));
    Collect(stack, 1);
    const Asdu& asdu = asdus[0];
    // M_SP_TB_1, two objects, spontaneous, originator 0, common address 1; IOAs of two octets.
    ASSERT_EQ(asdu.size(), 6u + 2 * (2 + 1 + 7));
    EXPECT_EQ(Asdu(asdu.begin(), asdu.begin() + 6), (Asdu{30, 2, 3, 0, 1, 0}));
    EXPECT_EQ(Asdu(asdu.begin() + 6, asdu.begin() + 16), (Asdu{100, 0, 0x01, 0xFA, 0x00, 0x00, 12 | 0x80, 1, 7, 24}));
    EXPECT_EQ(Asdu(asdu.begin() + 16, asdu.end()), (Asdu{100, 0, 0x00, 0xE8, 0x03, 0x00, 12 | 0x80, 1, 7, 24}));
    EXPECT_EQ(stack.GetDataLayer().GetInputEvents()->Size(), 0u);
}

TEST_F(StationTest, CounterEventsGoOutAsIntegratedTotalsWithTheirSequenceNumbers) {
    CIecStack& stack = Station104();
    Drain(stack);
    for (int32_t value : {5, -7}) {
        coreToProt::SEventCounterInput r;
        r.index = cn;
        r.value = value;
        Put(stack, r);
        Collect(stack, asdus.size() + 1);
    }
    // M_IT_NA_1, spontaneous, IOA 300, BCR with sequence numbers 0 and 1.
    EXPECT_EQ(asdus[0], (Asdu{15, 1, 3, 0, 1, 0, 0x2C, 1, 5, 0, 0, 0, 0}));
    EXPECT_EQ(asdus[1], (Asdu{15, 1, 3, 0, 1, 0, 0x2C, 1, 0xF9, 0xFF, 0xFF, 0xFF, 1}));
    // Delivery acknowledges each value to the core.
    Collect(stack, asdus.size());
    std::size_t acks = 0;
    CEventQueue::CEvent event;
    for (std::size_t i = 0; stack.GetOutputEvents().At(i, event); ++i) {
        if (event.GetCode() == static_cast<int32_t>(protToCore::Acknowledge)) ++acks;
    }
    EXPECT_GE(acks, 1u);
}

TEST_F(StationTest, ScaledValuesClampAndARecordWithoutItsObjectIsDropped) {
    CIecStack& stack = Station104(3);
    Drain(stack);
    // A second analog object is in the table but not in the protocol: its record is dropped with
    // a WARN and does not block the queue.
    LogCapture log("Gateway.iec");
    Configure(stack, 11, 900, 201, 3, 20);
    for (uint32_t id : {ai, 900u}) {
        coreToProt::SEventAnalogInput r;
        r.index = id;
        r.value = 40000.4f;
        Put(stack, r);
    }
    Collect(stack, 1);
    // M_ME_NB_1, clamped with OV.
    EXPECT_EQ(asdus[0], (Asdu{11, 1, 3, 0, 1, 0, 200, 0, 0xFF, 0x7F, 0x01}));
    EXPECT_EQ(stack.GetInputEvents().Size(), 0u);
    EXPECT_GE(log.Count("WARN procEvent_analogInputEvent: no analog input of index 900"), 1u);
}

TEST_F(StationTest, TranslationToAProtocolWithoutIecStackIsAnErrorAndPairsNothing) {
    // A Modbus-like protocol of id "mb" and an IEC station of id "iec" the gateway knows.
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    XmlConfig::XMLNodeExt plainNode(R"(<Device><Protocol comment="plain"/></Device>)");
    XmlConfig::XMLNodeExt plainChannelNode(R"(<Channel comment="plain" logger="plain"><Device/></Channel>)");
    CChannel plainChannel(&gateway, nullptr, plainChannelNode);
    RecordingProtocol plain(&plainChannel, nullptr, plainNode);
    plain.SetId("mb");
    gateway.known.push_back(&plain);
    LogCapture log;
    CProtocolIec& p = Registered(Make("p", R"(<Translation target="mb"/>)"));
    CIecStack& stack = StackOf(p);
    EXPECT_EQ(stack.GetLinkLayer().GetLinkTarget(), nullptr);
    EXPECT_GE(log.Count("ERROR Translation to mb skipped: protocol mb has no IEC 60870-5 stack"), 1u);
    // On TCP/IP the clock frame's time on the line is not known: no correction.
    EXPECT_GE(log.Count("Cannot get serial port settings, using default time correction."), 1u);
    EXPECT_EQ(dynamic_cast<CIecStationLayer&>(stack.GetDataLayer()).GetTimeSyncCorrectionMs(), 0u);
    gateway.known.clear();
}

TEST_F(StationTest, UnbalancedStationAnswersClassPollsByClass) {
    Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
    CProtocolIec& p = Registered(Make());
    CIecStack& stack = StackOf(p);
    auto* access = p.GetProtocolAccess();
    ai = access->GetAnalogInputs().at(0)->GetIndex();
    di = access->GetDigitalInputs().at(0)->GetIndex();
    Configure(stack, 10, di, 100, 1, 12);
    Configure(stack, 11, ai, 200, 1, 20);
    Drain(stack);
    auto& layer = dynamic_cast<CIecStationLayer&>(stack.GetDataLayer());
    coreToProt::SEventAnalogInput analog;
    analog.index = ai;
    analog.value = 1.5f;
    Put(stack, analog);
    // Nothing leaves without a class poll.
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());
    EXPECT_FALSE(layer.IsData(1));
    EXPECT_TRUE(layer.IsData(2));
    EXPECT_THROW(layer.RequestData(1), std::runtime_error);
    layer.RequestData(2);
    EXPECT_TRUE(layer.IsClassRequested(2));
    layer.general_procSendData();
    ASSERT_FALSE(layer.SendData().IsEmpty());
    EXPECT_EQ(layer.SendData().GetRawTypeId(), 13);
    EXPECT_EQ(layer.SendData().GetCot(), 3);
    // A class 1 value met by a class 2 poll waits for class 1.
    layer.SendData().Clear();
    coreToProt::SEventDigitalInput digital;
    digital.index = di;
    digital.state = 2;
    Put(stack, digital);
    Put(stack, analog);
    EXPECT_TRUE(layer.IsData(1));
    layer.RequestData(1);
    layer.general_procSendData();
    EXPECT_EQ(layer.SendData().GetRawTypeId(), 1);
    EXPECT_TRUE(layer.SendData().IsClass1Data());
    EXPECT_TRUE(layer.IsData(1));  // the buffered ASDU is class 1
    EXPECT_FALSE(layer.IsData(2));
}

// A unit that stands by hands what it sent and the control centre did not acknowledge to its
// partner unit, and marks its buffered values not topical: when it serves again, the next
// connection gets nothing of an ASDU prepared before the stand-down, whatever its cause, also
// when the connection was lost before the stand-down, and the core hears no acknowledgement of
// its values. An ordinary loss of the connection keeps a prepared event for the next one (sent
// once, not topical as every value held over to a new connection, then acknowledged) and drops a
// prepared answer.
TEST_F(StationTest, AStandDownDropsThePreparedAsduAndALostConnectionKeepsOnlyAPreparedEvent) {
    enum class ELoss { Lost, StandDown, LostThenStandDown };
    struct Case {
        const char* name;
        ELoss loss;
        bool event;  // a spontaneous value, else an interrogated one
        bool kept;
    };
    const Case cases[] = {
        {"connection lost, spontaneous value", ELoss::Lost, true, true},
        {"connection lost, interrogated value", ELoss::Lost, false, false},
        {"stand-down, spontaneous value", ELoss::StandDown, true, false},
        {"stand-down, interrogated value", ELoss::StandDown, false, false},
        {"lost, then stand-down, spontaneous value", ELoss::LostThenStandDown, true, false},
        {"lost, then stand-down, interrogated value", ELoss::LostThenStandDown, false, false},
    };
    connectionPort = true;
    CIecStack& stack = Station104(3);
    CIecStationLayer& layer = Layer(stack);
    auto& protocol = static_cast<CProtocolIec&>(*protocols.back());
    Drain(stack);
    LogCapture log("Gateway.iec");
    // A control centre connects, starts data transfer and acknowledges what it gets.
    const auto connect = [&] {
        port->SetConnected(true);
        protocol.NotePortConnection(0, port->StartConnection());
        uFrames.clear();
        asdus.clear();
        received = acknowledged = 0;
        Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
        EXPECT_EQ(uFrames, std::vector<uint8_t>{0x0B});
        for (int i = 0; i < 20; ++i) AcknowledgingExchange(stack);
    };
    const int rounds = 5;
    uint32_t value = 1000;
    // The stand-down of a unit that stands by (even rounds) and of one that takes over, whose
    // ports of its standing by switch off (odd rounds): the same drops, each told as what it is.
    for (int round = 0; round < rounds; ++round) {
        Gateway::System::ValueStore::Set("isGatewayStandingBy", round % 2 == 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            connect();
            ToCore(stack);
            ++value;
            if (c.event) {
                coreToProt::SEventAnalogInput r;
                r.index = ai;
                r.value = static_cast<float>(value);
                Put(stack, r);
                layer.general_procSendData();
            } else {
                layer.SendData().SetHeader(C101Data::M_ME_NB_1, false, false, 20, 1, 2, 2, 0);
                layer.SendData().AddObject(200, value, 0, -1, -1, -1, -1, -1, -1, -1, false, false);
            }
            ASSERT_FALSE(layer.SendData().IsEmpty());
            const Asdu made(layer.SendData().GetBuffer(), layer.SendData().GetBuffer() + layer.SendData().GetLength());
            ASSERT_EQ(made.at(2), c.event ? 3 : 20);
            // What the next connection may get of it: the value, not topical.
            Asdu prepared = made;
            const auto& header = layer.Header();
            ASSERT_TRUE(iec60870::MarkResentValuesNotTopical(prepared.data(), static_cast<uint32_t>(prepared.size()),
                                                             header.originator ? 2 : 1, header.asduAddressLength,
                                                             header.objectAddressLength));
            if (c.event) ASSERT_NE(prepared, made);

            port->SetConnected(false);
            if (c.loss == ELoss::LostThenStandDown) {
                Exchange(stack, {}, false);
                Exchange(stack, {}, false);
            }
            if (c.loss != ELoss::Lost) Gateway::Port::NoteStandDown(port.get());
            Exchange(stack, {}, false);
            Exchange(stack, {}, false);
            if (c.loss != ELoss::Lost) {
                EXPECT_TRUE(layer.SendData().IsEmpty());
                EXPECT_TRUE(layer.UnAckedEvents().empty());
            }

            connect();
            EXPECT_EQ(std::count(asdus.begin(), asdus.end(), prepared), c.kept ? 1 : 0);
            if (c.loss != ELoss::Lost) {
                EXPECT_TRUE(asdus.empty());
            }
            std::size_t acknowledgements = 0;
            for (const auto& record : ToCore(stack)) {
                if (record.GetCode() != static_cast<int32_t>(protToCore::Acknowledge)) continue;
                const auto ack = protToCore::SEventAcknowledge::Decode(record.GetData(), record.GetLength());
                if (ack.objectId == ai) ++acknowledgements;
            }
            EXPECT_EQ(acknowledgements, c.event && c.kept ? 1u : 0u);
        }
    }
    Gateway::System::ValueStore::Set("isGatewayStandingBy", false);
    const std::size_t standingBy = (rounds + 1) / 2, takingOver = rounds / 2;
    EXPECT_EQ(log.Count("Stood down: 0 queued answers, 0 interrogations and the prepared ASDU dropped"),
              3 * standingBy);
    EXPECT_EQ(log.Count("Stood down: "), 4 * standingBy);
    EXPECT_EQ(log.Count("Took over: 0 queued answers, 0 interrogations and the prepared ASDU of before dropped"),
              3 * takingOver);
    EXPECT_EQ(log.Count("Took over: "), 4 * takingOver);
}


// Events the station sent before its connection was lost wait in the link for the next one. The
// partner unit's centre acknowledged some of them meanwhile (the core marks them erased): the
// next connection does not get those again, an ASDU that carried another event too goes without
// them, and the core waits for the acknowledgement of what went only. Many rounds, the erased
// event first, last or alone in its ASDU.
TEST_F(StationTest, EventsErasedWhileTheirFramesWaitForTheNextConnectionAreNotSentAgain) {
    connectionPort = true;
    CIecStack& stack = Station104(3);
    auto& protocol = static_cast<CProtocolIec&>(*protocols.back());
    Gateway::Protocol::UnconfirmedEvents& waiting = protocol.Unconfirmed();
    Drain(stack);
    LogCapture log("Gateway.iec");
    BufferDouble buffer("AI_erased_buf");
    const auto connect = [&](bool acknowledging) {
        port->SetConnected(true);
        protocol.NotePortConnection(0, port->StartConnection());
        uFrames.clear();
        asdus.clear();
        received = acknowledged = 0;
        Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
        EXPECT_EQ(uFrames, std::vector<uint8_t>{0x0B});
        for (int i = 0; i < 20; ++i) acknowledging ? AcknowledgingExchange(stack) : Exchange(stack);
    };
    // The values of an ASDU of scaled values at IOA 200, in order.
    const auto valuesOf = [](const Asdu& asdu) {
        std::vector<float> values;
        // The fixture's header: two octets of cause, two of common address, two of object address.
        const std::size_t head = 6, size = 2 + 2 + 1;
        if (asdu.size() < head || asdu[0] != C101Data::M_ME_NB_1) return values;
        for (std::size_t at = head; at + size <= asdu.size(); at += size) {
            EXPECT_EQ(asdu[at], 200);
            values.push_back(static_cast<float>(static_cast<int16_t>(asdu[at + 2] | asdu[at + 3] << 8)));
        }
        EXPECT_EQ((asdu.size() - head) % size, 0u);
        EXPECT_EQ(asdu[1] & 0x7F, values.size());
        return values;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<float>> asdus;  // the events of each ASDU sent before the loss
        std::vector<float> erased;
        std::vector<float> again;  // what the next connection gets
    };
    const std::vector<Case> cases = {
        {"alone in its ASDU", {{1}, {2, 3}}, {1}, {2, 3}},
        {"first of two", {{1}, {2, 3}}, {2}, {1, 3}},
        {"last of two", {{1}, {2, 3}}, {3}, {1, 2}},
        {"all of them", {{1}, {2, 3}}, {1, 2, 3}, {}},
        {"none", {{1}, {2, 3}}, {}, {1, 2, 3}},
        {"one of three", {{1, 2, 3}}, {2}, {1, 3}},
    };
    uint64_t id = 0;
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            connect(true);
            ToCore(stack);
            std::map<float, uint64_t> ids;
            std::size_t sent = 0;
            for (const auto& values : c.asdus) {
                for (float value : values) {
                    coreToProt::SEventAnalogInput r;
                    r.index = ai;
                    r.value = value + 10 * round;
                    Put(stack, r);
                    ids[value] = ++id;
                    waiting.Add(protToCore::AnalogInputKind, ai, &buffer,
                                boost::make_shared<Gateway::Value::DataAcknowledgement>(
                                    Gateway::Value::MakeAnalogEvent(value, 0, bpt::not_a_date_time), id));
                }
                sent += 1;
                for (int i = 0; i < 10 && asdus.size() < sent; ++i) Exchange(stack);
                ASSERT_EQ(asdus.size(), sent);
                std::vector<float> expected;
                for (float value : values) expected.push_back(value + 10 * round);
                ASSERT_EQ(valuesOf(asdus.back()), expected) << ::testing::PrintToString(asdus.back());
            }
            // The connection is lost before the centre acknowledged any; the partner's centre
            // acknowledges the erased ones.
            port->SetConnected(false);
            for (int i = 0; i < 3; ++i) Exchange(stack, {}, false);
            for (float value : c.erased) EXPECT_TRUE(waiting.MarkErased(&buffer, ids[value]));
            for (int i = 0; i < 3; ++i) Exchange(stack, {}, false);
            EXPECT_FALSE(waiting.HasErased());
            EXPECT_EQ(waiting.Of(&buffer).size(), ids.size() - c.erased.size());

            connect(false);
            std::vector<float> again;
            for (const Asdu& asdu : asdus)
                for (float value : valuesOf(asdu)) again.push_back(value - 10 * round);
            EXPECT_EQ(again, c.again);
            // The centre acknowledges: the core hears of what went, once each.
            ToCore(stack);
            for (int i = 0; i < 5; ++i) AcknowledgingExchange(stack);
            std::size_t acknowledgements = 0;
            for (const auto& record : ToCore(stack)) {
                if (record.GetCode() != static_cast<int32_t>(protToCore::Acknowledge)) continue;
                const auto ack = protToCore::SEventAcknowledge::Decode(record.GetData(), record.GetLength());
                if (ack.objectId == ai) {
                    ++acknowledgements;
                    waiting.Acknowledge(ack.objectKind, ack.objectId);
                }
            }
            EXPECT_EQ(acknowledgements, c.again.size());
            EXPECT_EQ(waiting.Size(), 0u);
            port->SetConnected(false);
            for (int i = 0; i < 3; ++i) Exchange(stack, {}, false);
        }
    }
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

}  // namespace
