// The VIP410 and IKI device variants: clock writes, the VIP410 event table and its counter.
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <gtest/gtest.h>

#include "MasterFixture.h"
#include "modbus/ModbusMasterIki.h"
#include "modbus/ModbusMasterVip.h"
#include "modbus/MasterRegistration.h"
#include "protocol/ProtocolFactory.h"
#include "support/LogCapture.h"

using namespace Gateway::Protocol::Modbus;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using lumox::test::Bytes;
using lumox::test::Hex;
using lumox::test::HexText;
using lumox::test::LogCapture;
using lumox::test::Obj;

namespace {

// Both fixtures drive a master without a network: a test takes each request with NextRequest,
// compares it as hex text from the function code on, and hands back a reply through Answer.
// Objects are numbered from 0 in setup order across all kinds, so DI_1 or DO_1 is the second entry
// given to Make.
class IkiTest : public lumox::test::MasterFixture<ModbusMasterIki> {};
class VipTest : public lumox::test::MasterFixture<ModbusMasterVip> {
protected:
    // One event table slot: the input's zero-based address, its new state, and a time.
    static Bytes Slot(uint16_t address, bool on, int year, int month, int day, int hour, int minute, uint16_t ms) {
        // A slot is 24 bytes, that is 12 registers with the high byte first. Bytes this helper
        // does not set stay zero.
        Bytes slot(24, 0);
        slot[3] = static_cast<uint8_t>(year - 2000);
        slot[4] = static_cast<uint8_t>(month);
        slot[5] = static_cast<uint8_t>(day);
        slot[6] = static_cast<uint8_t>(hour);
        slot[7] = static_cast<uint8_t>(minute);
        // The milliseconds count from the start of the minute and so include the seconds: 9250 is
        // 9.250 s and goes out as 24 22. The 16 bits also hold 60000 and more, which lets a test
        // build a time past the end of its minute.
        slot[8] = static_cast<uint8_t>(ms >> 8);
        slot[9] = static_cast<uint8_t>(ms & 0xFF);
        slot[12] = static_cast<uint8_t>(address >> 8);
        slot[13] = static_cast<uint8_t>(address & 0xFF);
        slot[21] = on ? 1 : 0;
        return slot;
    }
    // The reply to the two-register read at 0xE000: function 3, four data bytes, the counter in
    // the second register and zero in the first.
    static Bytes Counter(uint16_t counter) {
        return {3, 4, 0, 0, static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter & 0xFF)};
    }
    // Answers polls until the counter read; false when none came.
    bool UntilCounterRead() {
        // The counter request is left unanswered when this returns true, so the caller must answer
        // it next, normally with Counter. The limit of ten keeps a master that never asks for the
        // counter from looping forever.
        for (int i = 0; i < 10; ++i) {
            Bytes request = NextRequest();
            if (request.empty()) return false;
            if (HexText(request) == "03 E0 00 00 02") return true;
            const uint32_t quantity = (request[3] << 8) | request[4];
            // Functions 1 and 2 pack eight inputs into a byte, rounded up, so one input needs 1
            // byte and nine need 2. Register reads need two bytes each. The data is all zeros,
            // which reports the polled inputs as off.
            Bytes answer = {request[0], static_cast<uint8_t>(request[0] <= 2 ? (quantity + 7) / 8 : 2 * quantity)};
            answer.resize(2 + answer[1], 0);
            Answer(answer);
        }
        return false;
    }
};

}  // namespace

TEST_F(IkiTest, ClockWriteGoesFirstWithWholeSeconds) {
    // Sent two steps (2 ms) after the start.
    now = time_from_string("2024-03-05 14:07:09.748");
    // The coil command is queued before the clock request, yet the clock write must come out
    // first. Coil 17 of the setup is address 16 on the wire, hence 00 10 in the later request, and
    // the command value 2 means on, hence FF 00.
    auto& m = Make({{"DI", "10001", "", "", ""}, {"DO", "17", "", "c", ""}});
    DigitalCommand("DO_1", 2);
    m.RequestTimesync();
    // Six registers carry year, month, day, hour, minute and second: 07 E8 is 2024 and 00 09 the
    // second. The time of sending is 09.750, so the fraction is cut off and not rounded up to 10.
    EXPECT_EQ(HexText(NextRequest()), "10 0F BC 00 06 0C 07 E8 00 03 00 05 00 0E 00 07 00 09");
    // The request flag is already down once the write is sent, before the device has answered.
    EXPECT_FALSE(m.IsTimesyncRequested());
    Answer(Hex("10 0F BC 00 06"));
    EXPECT_EQ(Responses("DO_1"), std::vector<std::string>{});  // the clock answer is not the command's
    EXPECT_EQ(HexText(NextRequest()), "05 00 10 FF 00");
}

TEST_F(IkiTest, AnalogOutputsGoOutOneByOne) {
    Make({{"DI", "10001", "", "", ""}, {"AO", "40001", "Float", "a", ""}, {"AO", "40003", "Float", "b", ""}});
    AnalogCommand("AO_1", 1.0);
    // The write covers registers 0 and 1 alone, although AO_2 follows directly at 40003 and could
    // be joined to it. 3F 80 00 00 is 1.0 as a 32-bit float.
    EXPECT_EQ(HexText(NextRequest()), "10 00 00 00 02 04 3F 80 00 00");
}

TEST_F(VipTest, AddressesOfTheDevicesOwnInputs) {
    LogCapture log("test.mb");
    auto& m = Make({{"DI", "40000", "", "", ""}, {"DI", "40001", "", "", ""}, {"DI", "4001", "", "", ""}});
    EXPECT_EQ(log.Count("Bad object address, 40000, ignoring object"), 1u);
    // Of the three inputs just 4001 counts as one of the device's own, and it awaits its first
    // value.
    EXPECT_EQ(m.GetSpecificCount(), 1u);
    EXPECT_EQ(m.GetAwaitingCount(), 1u);
    // The check takes the zero-based address, one below the number in the setup: 4000 stands for
    // input 4001.
    EXPECT_TRUE(VipIsSpecificAddress(4000));
    EXPECT_FALSE(VipIsSpecificAddress(4006));
    // The event area is two counter registers followed by 100 slots of 12 registers, 2 + 1200 =
    // 1202 in all, so offset 1201 is the last one inside.
    EXPECT_TRUE(VipIsEventRegister(0xE000 + 1201));
    EXPECT_FALSE(VipIsEventRegister(0xE000 + 1202));
}

TEST_F(VipTest, InputsAreReadOnceThenThroughTheEventTable) {
    LogCapture log("test.mb");
    auto& m = Make({{"DI", "10001", "", "", ""}, {"DI", "4001", "", "", ""}});
    // The first cycle ends by pointing at the device's own inputs; the second reads them.
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer(Hex("02 01 00"));
    EXPECT_EQ(HexText(NextRequest()), "01 0F A0 00 01");
    Answer(Hex("01 01 01"));
    // DI_1 is input 4001. Its set bit arrives as 2, the value for on, while off is 1.
    EXPECT_EQ(Values("DI_1"), std::vector<double>{2});
    EXPECT_EQ(m.GetAwaitingCount(), 0u);

    ASSERT_TRUE(UntilCounterRead());
    Answer(Counter(57));
    // The first counter value is just a starting point: events recorded before it are not fetched.
    // The same value again means nothing new, and 59 after 57 means two events.
    EXPECT_EQ(log.Count("Init Ev C"), 1u);
    ASSERT_TRUE(UntilCounterRead());
    Answer(Counter(57));
    EXPECT_EQ(m.GetPendingEvents(), 0u);
    ASSERT_TRUE(UntilCounterRead());
    Answer(Counter(59));
    EXPECT_EQ(m.GetPendingEvents(), 2u);
    // Two events from slot 57 on: 24 registers at 0xE002 + 12 x 57.
    EXPECT_EQ(HexText(NextRequest()), "03 E2 AE 00 18");
    Bytes answer = {3, 48};
    for (const Bytes& slot : {Slot(4000, false, 2024, 3, 5, 14, 7, 9250), Slot(4000, true, 2024, 3, 5, 14, 8, 1)})
        answer.insert(answer.end(), slot.begin(), slot.end());
    Answer(answer);
    EXPECT_EQ(m.GetPendingEvents(), 0u);
    const auto& events = sinks.at("DI_1_filter")->events;
    // The first entry is the value from the direct read, the other two come from the table in slot
    // order.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]->GetUnsigned(), 1u);
    // The event carries the device's time from the slot, not the time of the poll: minute 7 plus
    // 9250 ms gives 14:07:09.250.
    EXPECT_EQ(events[1]->GetTime(), time_from_string("2024-03-05 14:07:09.250"));
    EXPECT_EQ(events[2]->GetUnsigned(), 2u);
    EXPECT_EQ(events[2]->GetTime(), time_from_string("2024-03-05 14:08:00.001"));
}

// A slot whose time is no time is refused alone with one warning; the slots after it go on.
TEST_F(VipTest, AnEventWhoseTimeIsNoTimeIsRefusedAlone) {
    LogCapture log("test.mb");
    auto& m = Make({{"DI", "10001", "", "", ""}, {"DI", "4001", "", "", ""}});
    // The arguments are the counter, its place in the 100-slot table and the number of events
    // still to fetch. Reading starts at place minus pending, here 6 - 6 = slot 0, and six slots
    // make 72 registers, 0x48.
    m.SetEventState(106, 6, 6);
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer(Hex("02 01 00"));
    EXPECT_EQ(HexText(NextRequest()), "01 0F A0 00 01");
    Answer(Hex("01 01 01"));
    EXPECT_EQ(HexText(NextRequest()), "03 E0 02 00 48");
    Bytes answer = {3, 144};
    // Five slots are each wrong in one part: month 13, 29 February in a common year, hour 24,
    // minute 60, and 60000 ms, which is a whole minute. The last is the latest valid time of a
    // leap day and must get through.
    for (const Bytes& slot : {Slot(4000, false, 2024, 13, 5, 14, 7, 9250), Slot(4000, true, 2023, 2, 29, 14, 8, 1),
                              Slot(4000, false, 2024, 3, 5, 24, 0, 0), Slot(4000, true, 2024, 3, 5, 14, 60, 0),
                              Slot(4000, false, 2024, 3, 5, 14, 7, 60000), Slot(4000, true, 2024, 2, 29, 23, 59, 59999)})
        answer.insert(answer.end(), slot.begin(), slot.end());
    Answer(answer);
    // Refused slots count as fetched. If they stayed pending, the master would ask for them again.
    EXPECT_EQ(m.GetPendingEvents(), 0u);
    const auto& events = sinks.at("DI_1_filter")->events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->GetUnsigned(), 2u);
    EXPECT_EQ(events[1]->GetTime(), time_from_string("2024-02-29 23:59:59.999"));
    // The warning names the input by its setup number 4001, though the slot holds 4000, and shows
    // the raw fields of the first refused slot.
    EXPECT_EQ(log.Count("VIP event of input 4001 refused: its time 2024-13-5 14:7 +9250 ms is no time"), 1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(log.Count("refused"), 1u) << "the others of the minute are counted";
}

TEST_F(VipTest, EventReadsWrapAroundTheTable) {
    auto& m = Make({{"DI", "10001", "", "", ""}, {"DI", "4001", "", "", ""}});
    // Place 3 minus eight pending events is -5, which wraps to slot 95. Slots 95 to 99 need one
    // read and slots 0 to 2 another, since a single read cannot run past the end of the table.
    m.SetEventState(103, 3, 8);
    // Awaiting inputs are read first; once they have values the events follow.
    EXPECT_EQ(HexText(NextRequest()), "02 00 00 00 01");
    Answer(Hex("02 01 00"));
    EXPECT_EQ(HexText(NextRequest()), "01 0F A0 00 01");
    Answer(Hex("01 01 00"));
    // Slot 95, five events (60 registers); then slot 0 for the remaining three.
    EXPECT_EQ(HexText(NextRequest()), "03 E4 76 00 3C");
    Bytes five = {3, 120};
    // Two header bytes and five slots of zeros. Month 0 is no date, yet the five still leave the
    // pending count, from 8 to 3.
    five.resize(122, 0);
    Answer(five);
    EXPECT_EQ(m.GetPendingEvents(), 3u);
    EXPECT_EQ(HexText(NextRequest()), "03 E0 02 00 24");
}

TEST_F(VipTest, CounterJumpsAndClockWrite) {
    LogCapture log("test.mb");
    // Sent two steps (2 ms) after the start: at 14:07:09.250.
    now = time_from_string("2024-03-05 14:07:09.248");
    auto& m = Make({{"DI", "4001", "", "", ""}});
    m.SetEventState(100, 0, 0);
    m.RequestTimesync();
    // Four registers in the layout of an event slot's time: 00 18 is year 24, then month and day,
    // hour and minute, and 24 22 is 9250 ms. Unlike the IKI clock write, this one keeps the
    // milliseconds.
    EXPECT_EQ(HexText(NextRequest()), "10 00 02 00 04 08 00 18 03 05 0E 07 24 22");
    Answer(Hex("10 00 02 00 04"));
    EXPECT_EQ(HexText(NextRequest()), "01 0F A0 00 01");
    Answer(Hex("01 01 00"));
    ASSERT_TRUE(UntilCounterRead());
    Answer(Counter(250));
    EXPECT_EQ(log.Count("Nr of recent events = 150"), 1u);
    // The counter moved from 100 to 250, but the table holds 100 events, so the older 50 are
    // overwritten and the pending count stops at 100.
    EXPECT_EQ(m.GetPendingEvents(), 100u);
}

// The protocol factory builds the master, or its variant by the setup's sub-type.
class FactoryTest : public lumox::test::MasterFixture<ModbusMaster> {};

TEST_F(FactoryTest, SubTypesChooseTheVariant) {
    // The factory knows the Modbus master only after this registration. It is shared by all
    // factories, so the test takes it back at its end to leave later tests unaffected.
    RegisterModbusMaster();
    for (unsigned subVersion : {0u, 12u, 13u, 14u}) {
        Make({{"DI", "10001", "", "", ""}}, "subType=\"TCP\"", "", subVersion);
        ProtocolFactory factory;
        const XmlConfig::XMLNodeExt device = setupXml.GetChild("Device").GetChild("Channel").GetChild("Device");
        std::unique_ptr<CProtocol> made(
            factory.Create(channel.get(), adapter->GetChannel(0)->GetProtocol(0), SetupNode(device)));
        ASSERT_NE(made, nullptr) << subVersion;
        // Both variants derive from the standard master, so this holds for every sub-version. The
        // two checks after it tell them apart: 13 gives the VIP, 14 the IKI, and 0 and 12 the
        // plain master.
        EXPECT_NE(dynamic_cast<ModbusMaster*>(made.get()), nullptr);
        EXPECT_EQ(dynamic_cast<ModbusMasterVip*>(made.get()) != nullptr, subVersion == 13);
        EXPECT_EQ(dynamic_cast<ModbusMasterIki*>(made.get()) != nullptr, subVersion == 14);
    }
    ProtocolFactory::Unregister(CSetupProtocol::PROTOCOL_MODBUS_MASTER);
}

// The variants' reads are reads as the standard master's: answered by an exception on every
// read, the device fails its exchanges once a whole round brought no values; answers with
// values end that.
TEST_F(VipTest, ExceptionsOnEveryReadAreFailedExchanges) {
    for (const char* exception : {"01", "02", "04", "0B"}) {
        SCOPED_TRACE(exception);
        Make({{"DI", "10001", "", "", ""}, {"AI", "40001", "Int16", "", ""}});
        int failures = 0;
        for (int i = 0; i < 12; ++i) {
            Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            // An exception reply is the function code with its top bit set, so 02 becomes 82,
            // followed by the exception code.
            if (Answer({static_cast<uint8_t>(request[0] | 0x80), Hex(exception)[0]}) == CProtocol::Failure) ++failures;
        }
        // The early exceptions need not fail, because a whole round without values must pass
        // first. From then on they do, which leaves at least half of the twelve.
        EXPECT_GE(failures, 6);
        for (int i = 0; i < 6; ++i) {
            Bytes request = NextRequest();
            ASSERT_FALSE(request.empty());
            const uint32_t quantity = (request[3] << 8) | request[4];
            Bytes answer = {request[0], static_cast<uint8_t>(request[0] <= 2 ? (quantity + 7) / 8 : 2 * quantity)};
            answer.resize(2 + answer[1], 0);
            // Even the first reply with values must not count as a failure, so the earlier failed
            // rounds may not linger.
            EXPECT_NE(Answer(answer), CProtocol::Failure) << i;
        }
    }
}
