// The 103 controlling station and the 103 device driven through their stacks: received ASDUs in,
// records for the core and ASDUs to send out, with the zone pinned.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "StackFixture.h"
#include "database/Bitmask.h"
#include "iec60870/C103Data.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/ConfigurationTable.h"
#include "iec60870/EventQueue.h"
#include "iec60870/Iec103CliDataLayer.h"
#include "iec60870/Iec103SrvDataLayer.h"
#include "port/PortSetup.h"
#include "protocol/Events.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using iec60870::CIec103CliDataLayer;
using iec60870::CIec103SrvDataLayer;
using lumox::test::HexBytes;
using lumox::test::HexOf;
namespace bpt = boost::posix_time;
using Bits = Gateway::Value::Bitmask;

class Iec103Test : public StackFixture {
protected:
    // The protocol of one serial port: common address 1 in one octet, the objects of the device
    // (addresses as FUN and INF) with buffers.
    CIecStack& Make103(bool master, const std::string& protocolExtra = "", uint32_t asduAddress = 1,
                       bool tables = true, const std::string& comment = "relay") {
        setup = std::make_unique<CSetupProtocol>(master ? P::PROTOCOL_IEC103_MASTER : P::PROTOCOL_IEC103_SLAVE, 1,
                                                 master, 0);
        setup->AddConf(new CSetupGeneralConf(7, 1, asduAddress, 2, false, false, 0, false, 500, 30, 15, 10, 20, 8,
                                             12, false));
        setupChannel.SetTimeSyncCorrectionMs(5);
        channelNode = XmlConfig::XMLNodeExt(R"(<Channel comment="relay" logger="relay"><Device/></Channel>)");
        channel = std::make_unique<CChannel>(&gateway, &setupChannel, channelNode);
        channel->AddPort(std::make_shared<SerialTestPort>());
        const std::string xml =
            "<Device><Protocol comment=\"" + comment + "\"><Type isMaster=\"" + std::string(master ? "1" : "0") +
            "\">IEC103</Type>" + protocolExtra +
            "</Protocol><Objects>"
            R"(<Object id="DI_trip" type="DI"><Address fnCode="128" infoNr="16"/><SubType>Double</SubType><Filter class="Sink"/><Buffer id="DI_trip_buf"/></Object>)"
            R"(<Object id="DI_alarm" type="DI"><Address fnCode="128" infoNr="17"/><SubType>Double</SubType><Filter class="Sink"/><Buffer id="DI_alarm_buf"/></Object>)"
            R"(<Object id="AI_current" type="AI"><Address fnCode="128" infoNr="148"/><Filter class="Sink"/><Buffer id="AI_current_buf"/></Object>)"
            R"(<Object id="CN_trips" type="CN"><Address fnCode="128" infoNr="32"/><Filter class="Sink"/><Buffer id="CN_trips_buf"/></Object>)"
            R"(<Object id="DO_breaker" type="DO"><Address fnCode="128" infoNr="20"/><SubType>Double</SubType><Filter class="Sink"/><Buffer id="DO_breaker_buf"/></Object>)"
            R"(<Object id="DO_reset" type="DO_P139"><Address fnCode="160" infoNr="19"/><SubType pulse="Persistent output">Single</SubType><Filter class="Sink"/><Buffer id="DO_reset_buf"/></Object>)"
            R"(<Object id="DO_switch" type="DO_P139"><Address fnCode="160" infoNr="21"/><SubType pulse="Inherited">Double</SubType><Filter class="Sink"/><Buffer id="DO_switch_buf"/></Object>)"
            R"(<Object id="DO_interlocked" type="DO" comment="interlocked breaker"><Address fnCode="128" infoNr="22"/><SubType exec="Select">Double</SubType><Filter class="Sink"/><Buffer id="DO_interlocked_buf"/></Object>)"
            "</Objects></Device>";
        device = XmlConfig::XMLNodeExt(xml.c_str());
        protocols.push_back(std::make_unique<CProtocolIec>(channel.get(), setup.get(), device));
        protocol = static_cast<CProtocolIec*>(protocols.back().get());
        protocol->SetId("relay");
        protocol->ConfigureProtocolNode();
        protocol->Register();
        protocol->SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        channel->CancelTask();
        CIecStack& stack = StackOf(*protocol);
        auto* access = protocol->GetProtocolAccess();
        for (auto* o : access->GetDigitalInputs()) ids[o->GetId()] = o->GetIndex();
        for (auto* o : access->GetAnalogInputs()) ids[o->GetId()] = o->GetIndex();
        for (auto* o : access->GetCounters()) ids[o->GetId()] = o->GetIndex();
        for (auto* o : access->GetDigitalOutputs()) ids[o->GetId()] = o->GetIndex();
        if (master && tables) {
            Configure(stack, 0, ids["DI_trip"], 0x1080, 0, 8);
            Configure(stack, 1, ids["AI_current"], 0x01009480, 0, 16);  // the second measurand of INF 148
            Configure(stack, 2, ids["CN_trips"], 0x2080, 0, 8);
            Configure(stack, 3, ids["DO_breaker"], 0x1480, 1, 12);
            Configure(stack, 3, ids["DO_reset"], 0x13A0, 0, 12);
            Configure(stack, 3, ids["DO_switch"], 0x15A0, 1, 12);
            for (const char* id : {"DO_breaker", "DO_reset", "DO_switch"}) {
                const uint32_t address = id == std::string("DO_breaker") ? 0x1480 : id == std::string("DO_reset") ? 0x13A0 : 0x15A0;
                stack.GetDataLayer().MasterCommandStates().AddCommand(static_cast<int32_t>(ids[id]),
                                                                      static_cast<int32_t>(address));
            }
        }
        return stack;
    }
    CIec103CliDataLayer& Master(CIecStack& stack) { return dynamic_cast<CIec103CliDataLayer&>(stack.GetDataLayer()); }
    CIec103SrvDataLayer& Device(CIecStack& stack) { return dynamic_cast<CIec103SrvDataLayer&>(stack.GetDataLayer()); }

    // The received ASDU through the layer's dispatch.
    template <class Layer>
    int32_t Receive(Layer& layer, const std::string& hex) {
        const auto bytes = HexBytes(hex);
        std::memcpy(layer.ReceivedData().GetBuffer(), bytes.data(), bytes.size());
        layer.ReceivedData().Init(static_cast<uint32_t>(bytes.size()), 1);
        return layer.general_procReceivedData();
    }
    // The records the layer put for the core, oldest first; the queue is emptied.
    static std::vector<CEventQueue::CEvent> Records(CIecStack& stack, bool withPolls = false) {
        std::vector<CEventQueue::CEvent> records;
        CEventQueue::CEvent event;
        while (stack.GetOutputEvents().Front(event)) {
            stack.GetOutputEvents().Pop();
            if (withPolls || event.GetCode() != protToCore::PollEvents) records.push_back(event);
        }
        return records;
    }
    template <class Record>
    static Record As(const CEventQueue::CEvent& event) {
        return Record::Decode(event.GetData(), event.GetLength());
    }
    // The send steps of the start: the refresh record, then the interrogation it asks for.
    static std::string Start(CIec103CliDataLayer& layer) {
        layer.general_procSendData();
        EXPECT_TRUE(layer.SendData().IsEmpty());
        layer.general_procSendData();
        const std::string gi = Sent(layer);
        layer.SendData().Clear();
        return gi;
    }
    static std::string Sent(iec60870::CIec103DataLayer& layer) {
        return HexOf(layer.SendData().GetBuffer(), layer.SendData().GetLength());
    }
    void PushDi(const std::string& id, uint32_t value, uint32_t bits, const char* utc) {
        buffers.at(id + "_buf")->Push(
            boost::make_shared<Gateway::Value::DigitalInputEvent>(value, bits, bpt::time_from_string(utc)));
    }

    CSetupChannel setupChannel{5, 20, 30, false, -1, false};
    CProtocolIec* protocol = nullptr;
    std::map<std::string, uint32_t> ids;
};

// ---- controlling station ----

TEST_F(Iec103Test, MasterInterrogatesAtStartAndIsInitialisedByTheEndOnly) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    EXPECT_EQ(Start(layer), "07 81 09 01 FF 00 00");
    EXPECT_EQ(layer.GetGiTries(), 1u);
    // The end with COT 9 does not end it; COT 10 does, once.
    EXPECT_EQ(Receive(layer, "08 81 09 01 FF 00 00"), 1);
    EXPECT_TRUE(Records(stack).empty());
    EXPECT_EQ(Receive(layer, "08 81 0A 01 FF 00 00"), 1);
    EXPECT_EQ(Receive(layer, "08 81 0A 01 FF 00 00"), 1);
    const auto records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetCode(), protToCore::ProtocolInitialized);
    EXPECT_EQ(layer.GetGiTries(), 0u);
    // Another common address and an unknown type are refused.
    EXPECT_EQ(Receive(layer, "08 81 0A 02 FF 00 00"), 0);
    EXPECT_EQ(Receive(layer, "05 81 0A 01 FF 00 00"), 0);
    EXPECT_EQ(Receive(layer, "07 81 09 01 FF 00 00"), 0);
}

TEST_F(Iec103Test, MasterWithoutObjectsOrWithDontGiSendsNoInterrogation) {
    {
        CIecStack& stack = Make103(true, "<DontGi>true</DontGi>");
        LogCapture log;
        Master(stack).general_procSendData();
        EXPECT_TRUE(Master(stack).SendData().IsEmpty());
        EXPECT_EQ(log.Count("[Master] Do not send GI"), 1u);
        EXPECT_TRUE(Records(stack).empty());
    }
}

TEST_F(Iec103Test, AnInterrogationNeverEndedIsSentThreeTimesThenGivenUp) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    auto now = std::chrono::steady_clock::now();
    layer.SetClock([&now] { return now; });
    LogCapture log;
    // One send step after each step of the clock; what it built is taken as delivered.
    auto step = [&](int seconds) {
        now += std::chrono::seconds(seconds);
        layer.general_procSendData();
        const std::string sent = Sent(layer);
        layer.SendData().Clear();
        return sent;
    };
    const std::string gi = "07 81 09 01 FF 00 00";
    EXPECT_EQ(Start(layer), gi);
    EXPECT_EQ(step(29), "");
    EXPECT_EQ(step(1), gi);
    EXPECT_EQ(step(30), gi);
    EXPECT_EQ(log.Count("GI not ended within 30 s: sent again"), 2u);
    EXPECT_EQ(step(30), "");
    EXPECT_EQ(log.CountExactly("GI not ended after 3 tries: the next GI waits for a request or a reconnection",
                               "ERROR"),
              1u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(step(30), "");
    // The next request starts again; an ended interrogation is not repeated.
    layer.RequestGI();
    EXPECT_EQ(step(0), gi);
    EXPECT_EQ(Receive(layer, "08 81 0A 01 FF 00 00"), 1);
    EXPECT_EQ(step(60), "");
    EXPECT_EQ(log.Count("sent again"), 2u);
}

// At start the protocol's first refresh can come after the layer's own interrogation went out:
// the device is not interrogated twice, and the count of tries starts from the running one.
TEST_F(Iec103Test, ARequestWhileAnInterrogationRunsIsAnsweredByIt) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    auto now = std::chrono::steady_clock::now();
    layer.SetClock([&now] { return now; });
    LogCapture log;
    auto step = [&](int seconds) {
        now += std::chrono::seconds(seconds);
        layer.general_procSendData();
        const std::string sent = Sent(layer);
        layer.SendData().Clear();
        return sent;
    };
    const std::string gi = "07 81 09 01 FF 00 00";
    EXPECT_EQ(Start(layer), gi);
    now += std::chrono::seconds(1);
    layer.RequestGI();
    EXPECT_FALSE(layer.IsGiRequested());
    EXPECT_EQ(step(0), "");
    EXPECT_EQ(step(28), "");
    EXPECT_EQ(step(1), gi);  // 30 s after the first
    // A request during the last try gives it its tries again.
    EXPECT_EQ(step(30), gi);
    EXPECT_EQ(layer.GetGiTries(), 3u);
    layer.RequestGI();
    EXPECT_EQ(step(30), gi);
    EXPECT_EQ(step(30), gi);
    EXPECT_EQ(step(30), "");
    EXPECT_EQ(log.Count("sent again"), 4u);
    EXPECT_EQ(log.Count("GI not ended after 3 tries"), 1u);
    // Once given up, a request interrogates at once.
    layer.RequestGI();
    EXPECT_EQ(step(0), gi);
}

TEST_F(Iec103Test, MeasurandsBecomeNormalisedValuesWithTheirFlags) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    Records(stack);
    LogCapture log("IEC103Data");
    struct Case {
        uint16_t word;
        double value;
        bool overflow;
        bool invalid;
        bool warned;
    };
    const Case cases[] = {
        {0x7FF8, 32760.0 / 32767, false, false, false},
        {0x8000, -1.0, false, false, true},
        {static_cast<uint16_t>(-30004), -30004.0 / 32768, false, false, true},
        {0x0001, 0.0, true, false, false},
        {0x1002, 4096.0 / 32767, false, true, false},
    };
    for (const Case& c : cases) {
        log.Clear();
        // Measurands II, a sequence from INF 148: the configured object is the second.
        const uint8_t word[2] = {static_cast<uint8_t>(c.word), static_cast<uint8_t>(c.word >> 8)};
        EXPECT_EQ(Receive(layer, "09 82 02 01 80 94 00 00 " + HexOf(word, 2)), 1);
        const auto records = Records(stack);
        ASSERT_EQ(records.size(), 1u) << c.word;
        ASSERT_EQ(records[0].GetCode(), protToCore::AnalogInput);
        const auto r = As<protToCore::SEventAnalogInput>(records[0]);
        EXPECT_EQ(r.objectId, ids["AI_current"]);
        EXPECT_NEAR(r.value, c.value, 1e-6) << c.word;
        EXPECT_EQ(r.overflow, c.overflow) << c.word;
        EXPECT_EQ(r.invalid, c.invalid) << c.word;
        EXPECT_TRUE(r.normalized);
        EXPECT_FALSE(r.spontaneous);
        EXPECT_EQ(log.Count(" 09 82 02 01 80 94"), c.warned ? 1u : 0u) << c.word;
    }
    // An ASDU that counts more measurands than it carries is refused whole.
    EXPECT_EQ(Receive(layer, "09 84 02 01 80 94 00 00 F8 7F"), 0);
    EXPECT_TRUE(Records(stack).empty());
}

TEST_F(Iec103Test, MessagesCarryTheirTimeExceptWhenInterrogated) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    Records(stack);
    // Interrogated: no time, the interrogated flag.
    EXPECT_EQ(Receive(layer, "01 81 09 01 80 10 02 5F EA 05 0A 00"), 1);
    auto records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].GetCode(), protToCore::DigitalInput);
    auto plain = As<protToCore::SEventDigitalInput>(records[0]);
    EXPECT_EQ(plain.objectId, ids["DI_trip"]);
    EXPECT_EQ(plain.state, 2);
    EXPECT_TRUE(plain.interrogated);
    EXPECT_FALSE(plain.spontaneous);

    // After the device's clock synchronisation the date comes from it: 16 Dec 2024 10:05:59.999
    // in CET is 09:05:59.999 UTC.
    EXPECT_EQ(Receive(layer, "06 81 08 01 FF 00 10 27 00 17 10 0C 18"), 1);
    EXPECT_TRUE(Records(stack).empty());
    EXPECT_EQ(Receive(layer, "01 82 01 01 80 10 01 5F EA 05 0A 00 80 55 02 5F EA 05 0A 00"), 1);
    records = Records(stack);
    ASSERT_EQ(records.size(), 1u);  // INF 85 is not configured
    ASSERT_EQ(records[0].GetCode(), protToCore::DigitalInputWithTimetag);
    auto timed = As<protToCore::SEventDigitalInputWithTimetag>(records[0]);
    EXPECT_EQ(timed.event.state, 1);
    EXPECT_TRUE(timed.event.spontaneous);
    EXPECT_FALSE(timed.timeInvalid);
    EXPECT_EQ(protocol::TimeTagToPtime(timed.time), bpt::time_from_string("2024-12-16 09:05:59.999"));

    // A confirmation cause without a pending command is not an input.
    EXPECT_EQ(Receive(layer, "01 81 14 01 80 10 02 5F EA 05 0A 00"), 1);
    EXPECT_TRUE(Records(stack).empty());
}

TEST_F(Iec103Test, MessagesBeforeAnyClockSynchronisationTakeTheLocalDate) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    Records(stack);
    const boost::gregorian::date before = protocol->LocalNow().date();
    // 00:00:00.000 of the device's day.
    EXPECT_EQ(Receive(layer, "01 81 01 01 80 10 02 00 00 00 00 00"), 1);
    const boost::gregorian::date after = protocol->LocalNow().date();
    const auto records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    const auto timed = As<protToCore::SEventDigitalInputWithTimetag>(records[0]);
    EXPECT_FALSE(timed.timeInvalid);
    const bpt::ptime at = protocol::TimeTagToPtime(timed.time);
    const bpt::time_duration midnight = bpt::hours(0);
    EXPECT_TRUE(at == protocol->LocalToUtc(before, midnight) || at == protocol->LocalToUtc(after, midnight))
        << bpt::to_simple_string(at);
}

TEST_F(Iec103Test, MasterWithoutObjectsIsInitialisedAtOnce) {
    CIecStack& stack = Make103(true, "", 1, false);
    CIec103CliDataLayer& layer = Master(stack);
    layer.general_procSendData();
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());
    EXPECT_FALSE(layer.IsGiRequested());
    const auto records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetCode(), protToCore::ProtocolInitialized);
}

TEST_F(Iec103Test, CountersKeepTheirLowTwentyNineBits) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    Records(stack);
    struct Case {
        const char* value;
        int32_t expected;
    };
    const Case cases[] = {{"E8 03 00 E0", 1000}, {"FF FF FF FF", -1}, {"FF FF FF 0F", 0x0FFFFFFF}, {"00 00 00 10", -0x10000000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Receive(layer, std::string("CD 81 01 01 80 20 ") + c.value + " 5F EA 05 0A"), 1);
        const auto records = Records(stack);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_EQ(records[0].GetCode(), protToCore::CounterInputWithTimetag);
        EXPECT_EQ(As<protToCore::SEventCounterInputWithTimetag>(records[0]).event.value, c.expected) << c.value;
    }
}

TEST_F(Iec103Test, ClockSynchronisationCarriesTheLineTime) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    // 22 characters of 11 bits at 9600 baud: 24 ms, and the channel's 5 ms.
    EXPECT_EQ(layer.GetTimeSyncCorrectionMs(), 24 + 5);
    Start(layer);
    Put(stack, coreToProt::SEventSendTimesync{});
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());  // the next cycle sends it
    const bpt::ptime before = protocol->LocalNow();
    layer.sendData_TimesyncCommand();
    const C103Data& sync = layer.SendData();
    ASSERT_EQ(sync.GetTypeId(), C103Data::TIME_SYNCHRONISATION) << Sent(layer);
    EXPECT_EQ(sync.GetCot(), 8);
    EXPECT_EQ(sync.GetObjectAddress(0), 255u);
    int8_t y, mo, d, h, mi, s;
    int16_t ms;
    ASSERT_EQ(sync.GetObjectTimeTag(0, y, mo, d, h, mi, s, ms), 7u);
    const bpt::ptime sent(boost::gregorian::date(2000 + y, mo, d),
                          bpt::hours(h) + bpt::minutes(mi) + bpt::seconds(s) + bpt::milliseconds(ms));
    EXPECT_GE(sent - before, bpt::milliseconds(28));  // the time goes out in whole milliseconds
    EXPECT_LT(sent - before, bpt::seconds(5));
}

TEST_F(Iec103Test, CommandsGoOutOnlyForKnownObjectsAndTheirConfirmationsReturn) {
    CIecStack& stack = Make103(true);
    CIec103CliDataLayer& layer = Master(stack);
    Start(layer);
    Records(stack);
    struct Case {
        const char* id;
        uint8_t state;
        uint8_t qualifier;
        const char* asdu;
    };
    const Case cases[] = {
        {"DO_breaker", 2, 0, "14 81 14 01 80 14 02 00"},  // general command, DCO on, RII 0
        {"DO_reset", 2, 0, "2D 81 14 01 A0 13 0D"},       // single command on, persistent output
        {"DO_reset", 1, 0, "2D 81 14 01 A0 13 0C"},
        {"DO_switch", 1, 2, "2E 81 14 01 A0 15 09"},      // double command, the command's own qualifier
    };
    for (const Case& c : cases) {
        coreToProt::SEventDigitalOutputCommand command;
        command.index = ids[c.id];
        command.state = c.state;
        command.select = false;
        command.qualifier = c.qualifier;
        Put(stack, command);
        layer.general_procSendData();
        EXPECT_EQ(Sent(layer), c.asdu) << c.id;
        layer.SendData().Clear();
        const auto records = Records(stack);
        ASSERT_EQ(records.size(), 1u) << c.id;
        EXPECT_EQ(records[0].GetCode(), protToCore::Acknowledge);
        EXPECT_EQ(As<protToCore::SEventAcknowledge>(records[0]).objectId, ids[c.id]);
    }
    EXPECT_TRUE(layer.IsPollingSameDevice());

    // The device confirms the general command: positive confirmation, then termination.
    EXPECT_EQ(Receive(layer, "01 81 14 01 80 14 02 5F EA 05 0A 00"), 1);
    auto records = Records(stack);
    ASSERT_EQ(records.size(), 2u);
    auto first = As<protToCore::SEventDigitalOutputResponse>(records[0]);
    auto second = As<protToCore::SEventDigitalOutputResponse>(records[1]);
    EXPECT_EQ(first.index, ids["DO_breaker"]);
    EXPECT_EQ(first.state, 2);
    EXPECT_FALSE(first.negative);
    EXPECT_FALSE(first.termination);
    EXPECT_TRUE(second.termination);
    // A second confirmation finds no pending command.
    EXPECT_EQ(Receive(layer, "01 81 14 01 80 14 02 5F EA 05 0A 00"), 1);
    EXPECT_TRUE(Records(stack).empty());
    // Negative acknowledgement of the double command.
    EXPECT_EQ(Receive(layer, "01 81 15 01 A0 15 01 5F EA 05 0A 00"), 1);
    records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(As<protToCore::SEventDigitalOutputResponse>(records[0]).negative);

    // A command for an object the layer does not know is answered negatively, nothing is sent.
    coreToProt::SEventDigitalOutputCommand unknown;
    unknown.index = 4711;
    unknown.state = 2;
    Put(stack, unknown);
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());
    records = Records(stack);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].GetCode(), protToCore::Acknowledge);
    const auto refused = As<protToCore::SEventDigitalOutputResponse>(records[1]);
    EXPECT_EQ(refused.index, 4711u);
    EXPECT_TRUE(refused.negative);

    // A select is confirmed at once and sends nothing.
    coreToProt::SEventDigitalOutputCommand select;
    select.index = ids["DO_breaker"];
    select.state = 1;
    select.select = true;
    Put(stack, select);
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());
    records = Records(stack);
    ASSERT_EQ(records.size(), 2u);
    const auto selected = As<protToCore::SEventDigitalOutputResponse>(records[1]);
    EXPECT_TRUE(selected.select);
    EXPECT_FALSE(selected.negative);
}

TEST_F(Iec103Test, AConfirmationWithStateZeroCountsOnlyWithTheOption) {
    for (const bool option : {false, true}) {
        CIecStack& stack = Make103(true, "", 1, true, option ? "relay abb-null-resp" : "relay");
        CIec103CliDataLayer& layer = Master(stack);
        Start(layer);
        coreToProt::SEventDigitalOutputCommand command;
        command.index = ids["DO_breaker"];
        command.state = 2;
        Put(stack, command);
        layer.general_procSendData();
        layer.SendData().Clear();
        Records(stack);
        EXPECT_EQ(Receive(layer, "01 81 14 01 80 14 00 5F EA 05 0A 00"), 1);
        EXPECT_EQ(Records(stack).size(), option ? 2u : 0u) << option;
        channel.reset();
        protocols.clear();
    }
}

// A link that reports every offered ASDU as sent.
class SendingLink : public CIecLinkLayer {
public:
    SendingLink() : CIecLinkLayer(1000, 20) {}
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, const uint8_t* snd, uint32_t sndLength,
                           bool) override {
        if (sndLength != 0) sent.emplace_back(snd, snd + sndLength);
        return LINK_DATA_SENT;
    }
    void ReceivedDataProcessed(bool) override {}
    bool IsBusy() override { return false; }
    std::vector<std::vector<uint8_t>> sent;
};

TEST_F(Iec103Test, AfterACommandTheCycleReportsNothingForNineLinkEvents) {
    CIecStack& stack = Make103(true);
    SendingLink link;
    CEventQueue in, out;
    CConfigurationEngine master, slave;
    master.DigitalOutputs().addObject(ids["DO_breaker"], 0x1480, SDoConf{});
    iec60870::SLayerParts parts{&link, &in, &out, &master, &slave};
    iec60870::SStackParams params = stack.GetParams();
    CIec103CliDataLayer layer(params, parts);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layer.main(), 1);
    EXPECT_EQ(HexOf(link.sent.at(0)), "07 81 09 01 FF 00 00");
    coreToProt::SEventDigitalOutputCommand command;
    command.index = ids["DO_breaker"];
    command.state = 1;
    const auto bytes = command.Encode();
    in.Push(CEventQueue::CEvent(coreToProt::DigitalOutputCommand, bytes.data(), static_cast<uint32_t>(bytes.size())));
    std::vector<int32_t> results;
    for (int i = 0; i < 11; ++i) results.push_back(layer.main());
    EXPECT_EQ(HexOf(link.sent.at(1)), "14 81 14 01 80 14 01 00");
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_FALSE(layer.IsPollingSameDevice());
}

// ---- controlled station ----

TEST_F(Iec103Test, DeviceEndsTheInterrogationAndEchoesTheClock) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    const auto records = Records(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetCode(), protToCore::ProtocolInitialized);
    EXPECT_FALSE(layer.IsData(1));
    EXPECT_THROW(layer.RequestData(1), std::runtime_error);
    EXPECT_THROW(layer.RequestData(2), std::runtime_error);

    // The end carries the interrogation's scan number; the confirmation of a clock
    // synchronisation is the synchronisation as it came, octet for octet: the day of week (top
    // bits of the day), the summer time bit (of the hour) and the invalid bit (of the minute)
    // with it.
    struct Case {
        const char* name;
        const char* interrogation;
        const char* end;
        const char* synchronisation;
    };
    const Case cases[] = {
        {"scan 0, plain time", "07 81 09 01 FF 00 00", "08 81 0A 01 FF 00 00",
         "06 81 08 01 FF 00 10 27 00 17 10 0C 18"},
        {"scan 42, Friday", "07 81 09 01 FF 00 2A", "08 81 0A 01 FF 00 2A",
         "06 81 08 01 FF 00 10 27 00 17 B9 0C 1A"},
        {"scan 255, summer time, Sunday", "07 81 09 01 FF 00 FF", "08 81 0A 01 FF 00 FF",
         "06 81 08 01 FF 00 E8 03 1E 8C F9 06 1A"},
        {"scan 7, time invalid", "07 81 09 01 FF 00 07", "08 81 0A 01 FF 00 07",
         "06 81 08 01 FF 00 00 00 80 00 01 01 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Receive(layer, c.interrogation), 1);
        EXPECT_EQ(Receive(layer, c.synchronisation), 1);
        EXPECT_TRUE(layer.IsData(1));
        EXPECT_FALSE(layer.IsData(2));
        layer.general_procSendData();
        EXPECT_EQ(Sent(layer), c.end);
        layer.general_procSendData();  // waits for the first to go
        EXPECT_EQ(Sent(layer), c.end);
        layer.SendData().Clear();
        layer.general_procSendData();
        EXPECT_EQ(Sent(layer), c.synchronisation);
        layer.SendData().Clear();
        EXPECT_FALSE(layer.IsData(1));
    }
    EXPECT_TRUE(gateway.synced.empty());
    EXPECT_EQ(Receive(layer, "03 81 02 01 80 94 00 00"), 0);
}

// A time-tagged message carries one object: 32 events are 32 messages (VSQ 0x81), in order.
TEST_F(Iec103Test, DeviceSendsEveryEventInAMessageOfItsOwn) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    for (int i = 0; i < 32; ++i) PushDi(i % 2 ? "DI_alarm" : "DI_trip", 1 + i % 2, 0, "2024-07-01 10:00:00.250");
    EXPECT_TRUE(layer.IsData(1));
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());  // not polled yet
    EXPECT_NO_THROW(layer.RequestData(1));
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        layer.general_procSendData();
        if (layer.SendData().IsEmpty()) continue;
        sent.push_back(Sent(layer));
        layer.SendData().Clear();
    }
    ASSERT_EQ(sent.size(), 32u);
    // DI_trip (FUN 128 INF 16) off and DI_alarm (INF 17) on, 12:00:00.250 CEST, SIN 0: 16 each.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "01 81 01 01 80 10 01 FA 00 00 0C 00"), 16);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "01 81 01 01 80 11 02 FA 00 00 0C 00"), 16);
    EXPECT_FALSE(layer.IsData(1));
}

TEST_F(Iec103Test, DeviceNeverMixesInterrogatedAndSpontaneousEvents) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    PushDi("DI_trip", 2, Bits::GI, "2024-07-01 10:00:00");
    PushDi("DI_alarm", 1, Bits::GI, "2024-07-01 10:00:00");
    PushDi("DI_alarm", 2, 0, "2024-07-01 10:00:01");
    layer.RequestData(1);
    std::vector<std::pair<int, int>> asdus;  // (COT, objects)
    for (int i = 0; i < 4; ++i) {
        layer.general_procSendData();
        if (layer.SendData().IsEmpty()) continue;
        asdus.emplace_back(layer.SendData().GetCot(), layer.SendData().GetObjectCount());
        layer.SendData().Clear();
    }
    EXPECT_EQ(asdus, (std::vector<std::pair<int, int>>{{9, 1}, {9, 1}, {1, 1}}));
}

// A message carries a state and no quality: an event whose state is not valid (the start
// placeholder, a result made of placeholders, a state gone invalid) is left out, the valid ones
// around it go as they came.
TEST_F(Iec103Test, DeviceSendsNoStateThatIsNotValid) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    PushDi("DI_trip", 0, Bits::Invalid | Bits::NotTopical, "2024-07-01 10:00:00");
    PushDi("DI_alarm", 1, 0, "2024-07-01 10:00:01");
    PushDi("DI_trip", 2, Bits::Invalid, "2024-07-01 10:00:02");
    PushDi("DI_trip", 2, 0, "2024-07-01 10:00:03");
    layer.RequestData(1);
    std::vector<std::string> sent;
    for (int i = 0; i < 4; ++i) {
        layer.general_procSendData();
        if (layer.SendData().IsEmpty()) continue;
        sent.push_back(Sent(layer));
        layer.SendData().Clear();
    }
    // DI_trip (FUN 128 INF 16) on at 12:00:03 CEST, DI_alarm (INF 17) off at 12:00:01, each a
    // message of its own.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"01 81 01 01 80 10 02 B8 0B 00 0C 00",
                                              "01 81 01 01 80 11 01 E8 03 00 0C 00"}));
    EXPECT_FALSE(layer.IsData(1));
    // Only invalid events waiting: nothing is sent, and the poll finds no data after them.
    PushDi("DI_trip", 0, Bits::Invalid, "2024-07-01 10:00:04");
    layer.general_procSendData();
    EXPECT_TRUE(layer.SendData().IsEmpty());
    EXPECT_FALSE(layer.IsData(1));
}

TEST_F(Iec103Test, DeviceCommandReachesTheOutputAndIsAcknowledged) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    // General command to FUN 128 INF 20: DCO on, RII 7.
    EXPECT_EQ(Receive(layer, "14 81 14 01 80 14 02 07"), 1);
    const auto commands = sinks.at("DO_breaker_filter")->Events();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->GetUnsigned(), 2u);
    EXPECT_TRUE(commands[0]->GetBits().Test(Bits::Activation));
    layer.general_procSendData();
    const C103Data& ack = layer.SendData();
    EXPECT_EQ(HexOf(ack.GetBuffer(), 7), "01 81 14 01 80 14 02");
    EXPECT_EQ(ack.GetObjectSin(0), 7);
    layer.SendData().Clear();
    // No output has FUN 128 INF 99: negative acknowledgement, nothing executed.
    EXPECT_EQ(Receive(layer, "14 81 14 01 80 63 01 08"), 1);
    layer.general_procSendData();
    EXPECT_EQ(HexOf(layer.SendData().GetBuffer(), 7), "01 81 15 01 80 63 01");
    EXPECT_EQ(layer.SendData().GetObjectSin(0), 8);
    EXPECT_EQ(sinks.at("DO_breaker_filter")->Events().size(), 1u);
}

// A general command has no select: an output that operates only after its own select is refused
// (negative acknowledgement, one WARN) and never operated by one.
TEST_F(Iec103Test, DeviceRefusesAGeneralCommandToASelectOnlyOutput) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    LogCapture log("Gateway");
    // General command to FUN 128 INF 22: DCO on, RII 9.
    EXPECT_EQ(Receive(layer, "14 81 14 01 80 16 02 09"), 1);
    layer.general_procSendData();
    EXPECT_EQ(HexOf(layer.SendData().GetBuffer(), 7), "01 81 15 01 80 16 02");
    EXPECT_EQ(layer.SendData().GetObjectSin(0), 9);
    EXPECT_TRUE(sinks.at("DO_interlocked_filter")->Events().empty());
    EXPECT_EQ(log.Count("WARN General command for FUN 128 INF 22 from the control system refused: output "
                        "interlocked breaker operates only after a select"),
              1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

// The answer to an interrogation carries every state known now (COT 9, the object's own time,
// the interrogation's scan number as SIN), each in a message of its own, then the end with the
// same scan number; a state not known yet is left out rather than sent as indeterminate.
TEST_F(Iec103Test, DeviceAnswersAnInterrogationWithTheStatesKnown) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    struct Case {
        const char* name;
        uint32_t trip;  // DI_trip's state, bits
        uint32_t tripBits;
        uint32_t alarm;  // DI_alarm's state, bits
        uint32_t alarmBits;
        const char* scan;
        std::vector<std::string> answer;  // before the end
    };
    const Case cases[] = {
        {"known on", 2, 0, 0, Bits::Invalid, "00", {"01 81 09 01 80 10 02 FA 00 00 0C 00"}},
        {"known off", 1, 0, 0, Bits::Invalid, "11", {"01 81 09 01 80 10 01 FA 00 00 0C 11"}},
        {"both known", 2, 0, 1, 0, "2A",
         {"01 81 09 01 80 10 02 FA 00 00 0C 2A", "01 81 09 01 80 11 01 FA 00 00 0C 2A"}},
        {"not known yet", 0, Bits::Invalid | Bits::NotTopical, 0, Bits::Invalid, "01", {}},
        {"invalid", 2, Bits::Invalid, 0, Bits::Invalid, "FF", {}},
        {"indeterminate", 3, 0, 0, Bits::Invalid, "05", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto* object : protocol->GetProtocolAccess()->GetDigitalInputs()) {
            const bool trip = object->GetId() == "DI_trip";
            *object->GetValueHolder() = boost::make_shared<Gateway::Value::DigitalInputEvent>(
                trip ? c.trip : c.alarm, trip ? c.tripBits : c.alarmBits,
                bpt::time_from_string("2024-07-01 10:00:00.250"));
        }
        EXPECT_EQ(Receive(layer, std::string("07 81 09 01 FF 00 ") + c.scan), 1);
        std::vector<std::string> sent;
        for (int i = 0; i < 4; ++i) {
            layer.general_procSendData();
            if (layer.SendData().IsEmpty()) continue;
            sent.push_back(Sent(layer));
            layer.SendData().Clear();
        }
        std::vector<std::string> expected = c.answer;
        expected.push_back(std::string("08 81 0A 01 FF 00 ") + c.scan);
        EXPECT_EQ(sent, expected);
    }
}

// An interrogation received while the answer of an earlier one still waits supersedes it: the
// control system gets one answer, the later one's, and the answers to other requests stay.
TEST_F(Iec103Test, DeviceAnswersARepeatedInterrogationOnce) {
    CIecStack& stack = Make103(false);
    CIec103SrvDataLayer& layer = Device(stack);
    for (auto* object : protocol->GetProtocolAccess()->GetDigitalInputs()) {
        *object->GetValueHolder() = boost::make_shared<Gateway::Value::DigitalInputEvent>(
            2u, 0u, bpt::time_from_string("2024-07-01 10:00:00.250"));
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(Receive(layer, "07 81 09 01 FF 00 01"), 1);
        EXPECT_EQ(Receive(layer, "06 81 08 01 FF 00 10 27 00 17 10 0C 18"), 1);
        EXPECT_EQ(Receive(layer, "07 81 09 01 FF 00 02"), 1);
        std::vector<std::string> sent;
        for (int i = 0; i < 8; ++i) {
            layer.general_procSendData();
            if (layer.SendData().IsEmpty()) continue;
            sent.push_back(Sent(layer));
            layer.SendData().Clear();
        }
        EXPECT_EQ(sent, (std::vector<std::string>{"06 81 08 01 FF 00 10 27 00 17 10 0C 18",
                                                  "01 81 09 01 80 10 02 FA 00 00 0C 02",
                                                  "01 81 09 01 80 11 02 FA 00 00 0C 02",
                                                  "08 81 0A 01 FF 00 02"}));
        EXPECT_EQ(layer.GetWaitingAnswerCount(), 0u);
    }
}

TEST_F(Iec103Test, DeviceOfCommonAddress255TakesAnyAddress) {
    CIecStack& stack = Make103(false, "", 255);
    CIec103SrvDataLayer& layer = Device(stack);
    EXPECT_EQ(Receive(layer, "07 81 09 05 FF 00 00"), 1);
    layer.general_procSendData();
    EXPECT_EQ(Sent(layer), "08 81 0A FF FF 00 00");
}

}  // namespace
