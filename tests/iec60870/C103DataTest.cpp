// The 103 ASDU codec: the type table, the addressing rule of the VSQ, the time tags, the builder's
// octets and the check of a received ASDU's length.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "iec60870/C103Data.h"
#include "runtime/Metrics.h"
#include "support/Hex.h"
#include "support/LogCapture.h"

using lumox::test::HexBytes;
using lumox::test::HexOf;

namespace {

// Exercises C103Data in both directions: hex strings become received ASDUs that the accessors read
// back, and built ASDUs are compared octet by octet as hex. Here the octets are copied straight
// into the object's own buffer and only then does Init get their count and the width of the ASDU
// address; the copy checks no bound, so a test string must fit the buffer. On the building side
// SetHeader comes first, AddObject follows for each object, and SetLastSin comes after the
// AddObject it belongs to.
C103Data Received(const std::string& hex, uint32_t asduAddressLength = 1) {
    C103Data data;
    const auto bytes = HexBytes(hex);
    std::memcpy(data.GetBuffer(), bytes.data(), bytes.size());
    data.Init(static_cast<uint32_t>(bytes.size()), asduAddressLength);
    return data;
}

std::string Octets(const C103Data& data) { return HexOf(data.GetBuffer(), data.GetLength()); }

struct Tag {
    int8_t year, month, day, hour, minute, second;
    int16_t ms;
    uint32_t length;
};

// GetObjectTimeTag fills the fields through its arguments and returns the tag's length, so one Tag
// shows both what was decoded and how many octets it took.
Tag TagOf(const C103Data& data, uint32_t i) {
    Tag t{};
    t.length = data.GetObjectTimeTag(i, t.year, t.month, t.day, t.hour, t.minute, t.second, t.ms);
    return t;
}

TEST(C103Data, TypeTableGivesEachPartItsLength) {
    struct Case {
        uint8_t type;
        uint8_t expectedType;
        uint32_t value, timeTag;
        bool sin;
    };
    // The last three rows are types without an entry in the table: GetTypeId answers 0 for them
    // while GetRawTypeId still gives the octet received.
    const Case cases[] = {
        {1, 1, 1, 4, true},    {2, 2, 5, 4, true},   {3, 3, 2, 0, false},    {4, 4, 8, 4, false},
        {6, 6, 0, 7, false},   {7, 7, 1, 0, false},  {8, 8, 1, 0, false},    {9, 9, 2, 0, false},
        {20, 20, 2, 0, false}, {45, 45, 1, 0, false}, {46, 46, 1, 0, false}, {65, 65, 1, 0, false},
        {66, 66, 1, 4, false}, {67, 67, 1, 0, false}, {68, 68, 1, 4, false}, {140, 140, 2, 0, false},
        {205, 205, 4, 4, false}, {5, 0, 0, 0, false}, {21, 0, 0, 0, false}, {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Only the four header octets are supplied, so the part lengths must follow from the type
        // alone and not from the data.
        C103Data data = Received(HexOf(&c.type, 1) + " 81 09 01");
        // Cast to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(data.GetTypeId(), c.expectedType);
        EXPECT_EQ(data.GetRawTypeId(), c.type);
        EXPECT_EQ(data.GetValueLength(), c.value);
        EXPECT_EQ(data.GetTimeTagLength(), c.timeTag);
        EXPECT_EQ(data.HasSin(), c.sin);
    }
    EXPECT_EQ(C103Data().GetTypeId(), 0);
}

TEST(C103Data, HeaderReadersAnswerZeroOnShortAsdus) {
    C103Data empty;
    EXPECT_EQ(empty.GetObjectCount(), 0);
    EXPECT_EQ(empty.GetCot(), 0);
    EXPECT_FALSE(empty.IsSequence());
    EXPECT_EQ(Received("01 81").GetCot(), 0);
    // Three octets end before the address, hence 0; in the next case the two-octet address comes
    // low octet first, so 34 12 reads as 0x1234.
    EXPECT_EQ(Received("01 81 01").GetAsduAddress(), 0u);
    EXPECT_EQ(Received("01 81 01 34 12", 2).GetAsduAddress(), 0x1234u);
    // Recognised causes only.
    for (int cot = 0; cot < 256; ++cot) {
        const bool known = cot == 1 || cot == 2 || (cot >= 7 && cot <= 12) || cot == 20 || cot == 21 || cot == 31;
        const uint8_t raw = static_cast<uint8_t>(cot);
        EXPECT_EQ(Received("01 81 " + HexOf(&raw, 1) + " 01").GetCot(), known ? cot : 0) << cot;
    }
}

TEST(C103Data, MeasurandTypesAreAlwaysSequencesOthersFollowVsqBit7) {
    // Type 9 with VSQ 0x81 and 0x01: one FUN/INF, then the measurands.
    for (const char* vsq : {"82", "02"}) {
        C103Data data = Received(std::string("09 ") + vsq + " 02 01 80 94 F8 7F 00 80");
        EXPECT_TRUE(data.IsSequence());
        EXPECT_TRUE(data.HoldsItsObjects());
        // Four header octets and the shared FUN and INF put the first measurand at 6; each takes
        // two octets, so the second is at 8.
        EXPECT_EQ(data.GetObjectOffset(0), 6u);
        EXPECT_EQ(data.GetObjectOffset(1), 8u);
        EXPECT_EQ(data.GetObjectAddress(0), 0x9480u);
        // Elements of a sequence share one FUN/INF, so the element's index goes into the top octet
        // to keep addresses distinct: index 1 over 0x9480 gives 0x01009480.
        EXPECT_EQ(data.GetObjectAddress(1), 0x01009480u);
        EXPECT_EQ(data.GetObjectValue(0), 0x7FF8u);
        EXPECT_EQ(data.GetObjectValue(1), 0x8000u);
    }
    // Type 1 with VSQ 0x82: two objects of FUN, INF, DPI, four-octet tag, SIN.
    C103Data messages = Received("01 82 01 05 80 10 02 60 EA 05 0A 07 80 11 01 5F EA 05 0A 00");
    EXPECT_FALSE(messages.IsSequence());
    EXPECT_TRUE(messages.HoldsItsObjects());
    // Each object repeats its address: 2 octets of FUN and INF, 1 of DPI, 4 of tag and 1 of SIN
    // make 8, after a header of 4.
    EXPECT_EQ(messages.GetExpectedLength(), 4u + 2 * 8);
    EXPECT_EQ(messages.GetAsduAddress(), 5u);
    EXPECT_EQ(messages.GetObjectAddress(0), 0x1080u);
    EXPECT_EQ(messages.GetObjectAddress(1), 0x1180u);
    EXPECT_EQ(messages.GetObjectValue(0), 2u);
    EXPECT_EQ(messages.GetObjectValue(1), 1u);
    EXPECT_EQ(messages.GetObjectSin(0), 7);
    EXPECT_EQ(messages.GetObjectSin(1), 0);
    // Type 1 with VSQ bit 7 clear is a sequence: one address, then 6-octet elements.
    C103Data run = Received("01 02 01 05 80 10 02 60 EA 05 0A 07 01 5F EA 05 0A 00");
    EXPECT_TRUE(run.IsSequence());
    EXPECT_TRUE(run.HoldsItsObjects());
    EXPECT_EQ(run.GetObjectAddress(1), 0x01001080u);
    // The second element has no address of its own and starts at octet 6 + 6 = 12, which holds 01.
    EXPECT_EQ(run.GetObjectValue(1), 1u);
}

TEST(C103Data, TimeTagsOfFourAndSevenOctets) {
    // Type 1: 59999 ms -> second 59, ms 999; minute 5, hour 10; no date.
    C103Data message = Received("01 81 01 01 80 10 02 5F EA 05 0A 00");
    Tag t = TagOf(message, 0);
    EXPECT_EQ(t.length, 4u);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.ms, 999);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.hour, 10);
    EXPECT_EQ(t.day, -1);
    EXPECT_EQ(t.month, -1);
    EXPECT_EQ(t.year, -1);
    // Invalid, summer-time and day-of-week bits are ignored when read.
    C103Data sync = Received("06 81 08 01 FF 00 10 27 85 B7 F0 0C 98");
    t = TagOf(sync, 0);
    EXPECT_EQ(t.length, 7u);
    // 10 27 is 0x2710 = 10000 ms, so second 10 and ms 0. The masks then leave 0x85 as minute 5,
    // 0xB7 as hour 23, 0xF0 as day 16 and 0x98 as year 24.
    EXPECT_EQ(t.second, 10);
    EXPECT_EQ(t.ms, 0);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.day, 16);
    EXPECT_EQ(t.month, 12);
    EXPECT_EQ(t.year, 24);
    // No tag: every field -1.
    t = TagOf(Received("09 81 02 01 80 94 F8 7F"), 0);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.hour, -1);
    EXPECT_EQ(t.ms, -1);
}

TEST(C103Data, BuilderWritesTheInterrogationAndTheClockSynchronisation) {
    C103Data gi;
    gi.SetHeader(7, false, 9, 1, 1);
    // The -1 arguments stand for time fields that are not given; type 7 has no tag, so only the
    // address and a one-octet value follow the header.
    gi.AddObject(255, 0, -1, -1, -1, -1, -1, -1, -1);
    EXPECT_EQ(Octets(gi), "07 81 09 01 FF 00 00");

    C103Data sync;
    sync.SetHeader(6, false, 8, 0x0201, 2);
    // Type 6 has no value part, so the 0 leaves no octet. Second and millisecond share one field:
    // 59 * 1000 + 999 = 59999 = 0xEA5F, written 5F EA, followed by minute, hour, day, month and
    // year.
    sync.AddObject(255, 0, 26, 12, 16, 17, 45, 59, 999);
    EXPECT_EQ(Octets(sync), "06 81 08 01 02 FF 00 5F EA 2D 11 10 0C 1A");
    Tag t = TagOf(sync, 0);
    EXPECT_EQ(t.year, 26);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.ms, 999);

    C103Data command;
    command.SetHeader(20, false, 20, 1, 1);
    command.AddObject(0x1080, 2, -1, -1, -1, -1, -1, -1, -1);
    EXPECT_EQ(Octets(command), "14 81 14 01 80 10 02 00");
}

TEST(C103Data, ThirtyOneMessagesFitOneAsdu) {
    C103Data data;
    data.SetHeader(1, false, 1, 1, 1);
    EXPECT_EQ(data.GetObjectLength(), 8u);
    uint32_t added = 0;
    // 31 objects take 4 + 31 * 8 = 252 octets; a 32nd would need 260.
    while (data.HasRoomForObject()) {
        data.AddObject(0x1080 + added, 2, -1, -1, -1, 10, 5, 59, 999);
        data.SetLastSin(static_cast<uint8_t>(added));
        ++added;
    }
    EXPECT_EQ(added, 31u);
    EXPECT_EQ(data.GetLength(), 252u);
    // Bit 7 set marks objects that each have their own address, and the low seven bits hold the
    // count, giving 0x9F.
    EXPECT_EQ(data.GetBuffer()[1], 0x80 + 31);
    EXPECT_TRUE(data.HoldsItsObjects());
    EXPECT_EQ(data.GetObjectAddress(30), 0x1080u + 30);
    EXPECT_EQ(data.GetObjectSin(30), 30);
    Tag t = TagOf(data, 30);
    EXPECT_EQ(t.hour, 10);
    EXPECT_EQ(t.ms, 999);
    // Past the room nothing is written beyond the buffer.
    for (int i = 0; i < 3; ++i) data.AddObject(0x9999, 2, -1, -1, -1, 10, 5, 59, 999);
    EXPECT_LE(data.GetLength(), C103Data::GetMaxLength());
    // One-octet elements in a sequence: the count ends at 127.
    C103Data sequence;
    // Here the seven-bit count is the limit, not the space: 127 elements end at only 133 octets.
    sequence.SetHeader(45, true, 20, 1, 1);
    while (sequence.HasRoomForObject()) sequence.AddObject(0x1080, 1, -1, -1, -1, -1, -1, -1, -1);
    EXPECT_EQ(sequence.GetObjectCount(), 127);
    EXPECT_EQ(sequence.GetLength(), 4u + 2 + 127);
    EXPECT_TRUE(sequence.HoldsItsObjects());
}

TEST(C103Data, AReceivedAsduMustHoldEveryObjectItCounts) {
    struct Case {
        const char* hex;
        bool holds;
    };
    // The needed length is the header plus the counted objects. For type 9 with four measurands
    // that is 4 + 2 + 4 * 2 = 14 octets against the 12 there, while three need exactly 12. A count
    // of zero needs the header alone.
    const Case cases[] = {
        {"01 81 01 01 80 10 02 5F EA 05 0A 00", true},
        {"01 81 01 01 80 10 02 5F EA 05 0A", false},       // SIN missing
        {"01 82 01 01 80 10 02 5F EA 05 0A 00", false},    // two counted, one there
        {"09 84 02 01 80 94 F8 7F 00 80 00 00", false},    // four measurands, three there
        {"09 83 02 01 80 94 F8 7F 00 80 00 00", true},
        {"08 81 0A 01 FF 00 00", true},
        {"CD 81 01 01 80 20 01 00 00 00 5F EA 05 0A", true},
        {"CD FF 01 01 80 20 01 00 00 00 5F EA 05 0A", false},
        {"01", false},
        {"07 80 09 01", true},  // no objects
    };
    for (const Case& c : cases) EXPECT_EQ(Received(c.hex).HoldsItsObjects(), c.holds) << c.hex;

    lumox::test::LogCapture log("c103");
    // The metric is read beforehand and compared as a difference, because other tests in the same
    // process may have raised it already.
    const unsigned before = MetricsRegistry::Get("iec_asdus_refused_total");
    EXPECT_FALSE(Received("01 82 01 01 80 10 02 5F EA 05 0A 00").AcceptReceived(log.Logger()));
    EXPECT_EQ(MetricsRegistry::Get("iec_asdus_refused_total"), before + 1);
    EXPECT_EQ(log.Count("ASDU refused: type 1 with 2 objects needs 20 octets, it has 12"), 1u);
}

TEST(C103Data, ReadersStayInsideTheBufferWhateverTheCountClaims) {
    // The count claims 127 objects, but the data ends after the first address, so even object 0
    // has no value.
    C103Data data = Received("04 FF 01 01 80 10");
    // Runs to index 127, one past the last object the count can claim.
    for (uint32_t i = 0; i < 128; ++i) {
        int8_t y, mo, d, h, mi, s;
        int16_t ms;
        EXPECT_EQ(data.GetObjectValue(i), 0u);
        // The result is not compared; the call is there for the reads it makes at each index.
        data.GetObjectTimeTag(i, y, mo, d, h, mi, s, ms);
        EXPECT_EQ(data.GetObjectSin(i), 0);
    }
}

}  // namespace
