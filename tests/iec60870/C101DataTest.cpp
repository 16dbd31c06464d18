// The 101/104 ASDU codec: header and object readers on received octets, the builder's octets,
// the type tables, the check of a received ASDU's length, and the JSON state.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "iec60870/C101Data.h"
#include "iec60870/JsonState.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"
#include "support/Hex.h"

using lumox::test::HexBytes;
using lumox::test::HexOf;

namespace {

// A received ASDU: the octets, then Init with the link's lengths (104's by default).
C101Data Received(const std::string& hex, bool originator = true, uint32_t asduAddressLength = 2,
                  uint32_t objectAddressLength = 3) {
    C101Data data;
    const auto bytes = HexBytes(hex);
    // The octets go straight into the message buffer, so the hex text may hold no more than the
    // 249 octets that fit there.
    std::memcpy(data.GetBuffer(), bytes.data(), bytes.size());
    // Init comes after the copy and supplies what the octets cannot tell: the number of octets
    // received, whether an originator octet follows the cause, and the two address lengths. With
    // the defaults the header takes 6 octets and the first object starts at octet 6.
    data.Init(static_cast<uint32_t>(bytes.size()), originator, asduAddressLength, objectAddressLength);
    return data;
}

// Stops at the message length, so octets left in the buffer beyond it never enter a comparison.
std::string Octets(const C101Data& data) { return HexOf(data.GetBuffer(), data.GetLength()); }

// The date and time fields are signed because -1 marks a part that the type's tag does not carry.
// The length is the tag's octets in the ASDU: 0, 3 or 7.
struct TimeTag {
    int8_t year, month, day, hour, minute, second;
    int16_t ms;
    bool invalid;
    uint32_t length;
};

TimeTag TagOf(const C101Data& data, uint32_t i) {
    // All fields start at zero, so a -1 seen by a test was written by the reader itself.
    TimeTag t{};
    t.length = data.GetObjectTimeTag(i, t.year, t.month, t.day, t.hour, t.minute, t.second, t.ms, t.invalid);
    return t;
}

TEST(C101Data, ObjectsLieWhereTheirTypeAndSqPutThem) {
    // Type 13, common address 2 octets, object address 3 octets, no originator: SQ = 0 puts
    // object 1's value at 5 + 3 + 8 = 16, SQ = 1 at 5 + 3 + 5 = 13.
    C101Data built;
    built.SetHeader(13, false, false, 3, 0x0102, 2, 3, 0);
    // Three address octets, four of value and one of quality. The sequence below gets 5, because
    // its objects carry no address of their own.
    EXPECT_EQ(built.GetObjectLength(), 8u);
    ASSERT_TRUE(built.AddObject(0x010203, 0x3F800000, 0x00, 0, 0, 0, 0, 0, 0, 0, false, false));
    ASSERT_TRUE(built.AddObject(0x010204, 0x40000000, 0x80, 0, 0, 0, 0, 0, 0, 0, false, false));
    EXPECT_EQ(Octets(built), "0D 02 03 02 01 03 02 01 00 00 80 3F 00 04 02 01 00 00 00 40 80");
    EXPECT_EQ(built.GetBuffer()[16], 0x00);  // object 1's value, low octet first
    EXPECT_EQ(built.GetObjectValue(1), 0x40000000u);
    EXPECT_EQ(built.GetObjectAddress(1), 0x010204u);
    EXPECT_EQ(built.GetObjectQuality(1), 0x80);

    C101Data sequence;
    sequence.SetHeader(13, true, false, 20, 0x0102, 2, 3, 0);
    EXPECT_EQ(sequence.GetObjectLength(), 5u);
    ASSERT_TRUE(sequence.AddObject(0x000010, 0x3F800000, 0x01, 0, 0, 0, 0, 0, 0, 0, false, false));
    ASSERT_TRUE(sequence.AddObject(0x0000FF, 0x40000000, 0x02, 0, 0, 0, 0, 0, 0, 0, false, false));  // address not written
    // The second octet 82 is the SQ bit 0x80 with the count 2, and 14 is cause 20. The address 10
    // 00 00 stands once, before the first element.
    EXPECT_EQ(Octets(sequence), "0D 82 14 02 01 10 00 00 00 00 80 3F 01 00 00 00 40 02");
    // In a sequence the address is computed as the first address plus the index, 0x10 + 1, so the
    // 0xFF passed to AddObject leaves no trace.
    EXPECT_EQ(sequence.GetObjectAddress(1), 0x11u);
    EXPECT_EQ(sequence.GetObjectValue(1), 0x40000000u);
    EXPECT_EQ(sequence.GetBuffer()[13], 0x00);
    EXPECT_TRUE(sequence.HoldsItsObjects());
}

TEST(C101Data, HeaderReadersOfReceivedOctets) {
    const C101Data point = Received("01 01 03 00 07 00 0A 00 00 01");  // single point, SIQ 1
    EXPECT_EQ(point.GetTypeId(), C101Data::M_SP_NA_1);
    EXPECT_EQ(point.GetObjectCount(), 1);
    EXPECT_FALSE(point.IsSequence());
    EXPECT_EQ(point.GetCot(), 3);
    EXPECT_EQ(point.GetAsduAddress(), 7u);
    EXPECT_EQ(point.GetObjectAddress(0), 10u);
    // Type 1 has no value octets: its single element octet is read as quality, point state
    // included, and the value reads as 0.
    EXPECT_EQ(point.GetObjectValue(0), 0u);
    EXPECT_EQ(point.GetObjectQuality(0), 0x01);
    EXPECT_TRUE(point.IsOutsideInterrogation());
    // Cause 0x14 is 20, the answer to a station interrogation. The next line has cause 6, but its
    // type 0x64 (100) is the interrogation command itself.
    EXPECT_FALSE(Received("01 01 14 00 07 00 0A 00 00 01").IsOutsideInterrogation());
    EXPECT_FALSE(Received("64 01 06 00 07 00 00 00 00 14").IsOutsideInterrogation());

    const C101Data withOriginator = Received("2D 01 06 05 07 00 0A 00 00 81", true);
    EXPECT_EQ(withOriginator.GetOriginatorAddress(), 5);
    EXPECT_EQ(withOriginator.GetAsduAddress(), 7u);
    EXPECT_EQ(withOriginator.GetObjectQuality(0), 0x81);

    // Only the type and the count have arrived. Header fields beyond the received length read as
    // 0.
    const C101Data two = Received("01 05");
    EXPECT_EQ(two.GetObjectCount(), 5);
    EXPECT_EQ(two.GetCot(), 0);
    EXPECT_EQ(two.GetAsduAddress(), 0u);
    EXPECT_EQ(C101Data().GetRawTypeId(), 0);

    struct Cot {
        uint8_t octet, reads;
    };
    // Causes not accepted read as 0. The negative bit 0x40 is kept in the result: 71 is 0x47,
    // cause 7 refused, and 74 is cause 10 refused, while 73 fails because cause 9 does. The test
    // bit 0x80 is not stripped, so 0x83 reads as 0 and not as 3.
    for (const Cot c : {Cot{1, 1}, Cot{2, 0}, Cot{5, 0}, Cot{13, 0}, Cot{0x83, 0}, Cot{37, 37}, Cot{44, 0},
                        Cot{71, 71}, Cot{73, 0}, Cot{74, 74}}) {
        C101Data data = Received("01 01 00 00 07");
        data.GetBuffer()[2] = c.octet;
        EXPECT_EQ(data.GetCot(), c.reads) << int(c.octet);
    }
    C101Data unknown = Received("08 01 03 00 07 00 0A 00 00 01");
    // GetTypeId maps a type it does not know to TYPE_UNKNOWN; GetRawTypeId still gives the octet,
    // which is what a log or a refusal needs.
    EXPECT_EQ(unknown.GetTypeId(), C101Data::TYPE_UNKNOWN);
    EXPECT_EQ(unknown.GetRawTypeId(), 8);
}

TEST(C101Data, TimeTags) {
    // Type 2: a CP24Time2a (minute 5, 60000 ms): hour, day, month, year stay -1.
    const C101Data short24 = Received("02 01 03 00 07 00 0A 00 00 01 60 EA 85");
    TimeTag t = TagOf(short24, 0);
    EXPECT_EQ(t.length, 3u);
    // The octets 60 EA are 0xEA60 = 60000 ms, split into 60 s and 0 ms. The excess second is not
    // carried into the minute, which stays 5.
    EXPECT_EQ(t.second, 60);
    EXPECT_EQ(t.ms, 0);
    EXPECT_EQ(t.minute, 5);
    // The third octet 85 holds the invalid bit 0x80 above minute 5.
    EXPECT_TRUE(t.invalid);
    EXPECT_EQ(t.hour, -1);
    EXPECT_EQ(t.year, -1);
    // The summer time bit lies in the hour octet, which a three-octet tag lacks, hence -1 and not
    // 0.
    EXPECT_EQ(short24.GetObjectSummerTime(0), -1);
    EXPECT_TRUE(short24.HasShortTimeTag());

    // Type 30 with CP56Time2a 2024-03-05 06:07:08.009, SU set, day of week 2 ignored.
    const C101Data long56 = Received("1E 01 03 00 07 00 0A 00 00 01 49 1F 07 86 45 03 18");
    t = TagOf(long56, 0);
    EXPECT_EQ(t.length, 7u);
    // 49 1F is 0x1F49 = 8009 ms, so 8 s and 9 ms. The hour octet 86 is SU 0x80 with hour 6, and
    // the day octet 45 is day of week 2 in the upper three bits with day 5 below.
    EXPECT_EQ(t.ms, 9);
    EXPECT_EQ(t.second, 8);
    EXPECT_EQ(t.minute, 7);
    EXPECT_EQ(t.hour, 6);
    EXPECT_EQ(t.day, 5);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.year, 24);
    EXPECT_FALSE(t.invalid);
    EXPECT_EQ(long56.GetObjectSummerTime(0), 1);
    EXPECT_FALSE(long56.HasShortTimeTag());

    t = TagOf(Received("01 01 03 00 07 00 0A 00 00 01"), 0);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.ms, -1);

    C101Data built;
    built.SetHeader(30, false, false, 3, 7, 2, 3, 0);
    ASSERT_TRUE(built.AddObject(10, 0, 1, 24, 3, 5, 6, 7, 8, 9, true, true));
    // The two flags set the top bits of the minute (87) and of the hour (86). The day octet is
    // plain 05, since the builder leaves the day of week at 0.
    EXPECT_EQ(Octets(built), "1E 01 03 07 00 0A 00 00 01 49 1F 87 86 05 03 18");
}

TEST(C101Data, TypeTables) {
    struct Lengths {
        uint8_t type, value, quality, timeTag;
    };
    // Type 103 has nothing but its seven-octet tag. The last two entries, 8 and 129, get the
    // fallback of one quality octet, so a length can be computed for them too.
    for (const Lengths l : {Lengths{1, 0, 1, 0}, Lengths{7, 4, 1, 0}, Lengths{15, 4, 1, 0}, Lengths{33, 4, 1, 7},
                            Lengths{51, 4, 0, 0}, Lengths{64, 4, 0, 7}, Lengths{70, 1, 0, 0}, Lengths{103, 0, 0, 7},
                            Lengths{107, 2, 0, 7}, Lengths{110, 2, 1, 0}, Lengths{128, 4, 1, 0},
                            Lengths{8, 0, 1, 0}, Lengths{129, 0, 1, 0}}) {
        const auto got = C101Data::GetElementLengths(l.type);
        EXPECT_EQ(got.value, l.value) << int(l.type);
        EXPECT_EQ(got.quality, l.quality) << int(l.type);
        EXPECT_EQ(got.timeTag, l.timeTag) << int(l.type);
    }
    // This answer does not follow from the tag length: type 33 has seven tag octets yet gives
    // false, and type 8 has none yet gives true. One cannot replace the other.
    EXPECT_FALSE(C101Data::IsTimeTaggedType(33));
    EXPECT_TRUE(C101Data::IsTimeTaggedType(38));
    EXPECT_TRUE(C101Data::IsTimeTaggedType(8));
    EXPECT_EQ(C101Data::GetUntimedTypeId(30), 1);
    EXPECT_EQ(C101Data::GetUntimedTypeId(36), 13);
    // A type without an untimed counterpart in the table comes back unchanged.
    EXPECT_EQ(C101Data::GetUntimedTypeId(35), 35);
    for (uint32_t type : {1u, 4u, 30u, 31u, 45u, 50u, 58u, 60u, 70u, 100u, 101u, 103u, 105u, 128u})
        EXPECT_TRUE(C101Data::IsClass1Type(type)) << type;
    for (uint32_t type : {5u, 13u, 36u, 51u, 61u, 102u, 104u, 110u}) EXPECT_FALSE(C101Data::IsClass1Type(type)) << type;
    // An ASDU without octets has raw type 0, which is not class 1.
    EXPECT_FALSE(C101Data().IsClass1Data());
    EXPECT_TRUE(Received("65 01 06 00 07 00 00 00 00 05").IsClass1Data());
}

TEST(C101Data, AReceivedAsduHoldsEveryObjectItCounts) {
    struct Case {
        const char* hex;
        bool holds;
    };
    // The octets needed are the 6 of the header plus count x (3 + element), or with SQ 3 + count x
    // element. For 01 82 that is 6 + 3 + 2 = 11, which it has; 01 83 needs 12 and is refused.
    const Case cases[] = {
        {"01 01 03 00 07 00 0A 00 00 01", true},
        {"01 02 03 00 07 00 0A 00 00 01", false},                          // count 2, one object
        {"01 82 03 00 07 00 0A 00 00 01 00", true},                        // SQ: one address, two SIQ
        {"01 83 03 00 07 00 0A 00 00 01 00", false},
        {"0D 01 03 00 07 00 0A 00 00 00 00 80 3F", false},                 // one quality octet short
        {"0D 01 03 00 07 00 0A 00 00 00 00 80 3F 00", true},
        {"24 01 03 00 07 00 0A 00 00 00 00 80 3F 00 51 1F 07 86 45 03", false},  // CP56 cut short
        {"01 00 03 00 07 00", true},                                       // no objects
        {"01 01 03 00 07", false},                                         // header cut short
        {"01 7F 03 00 07 00 0A 00 00 01", false},
        {"08 01 03 00 07 00 0A 00 00 01", true},                           // unknown type: 0, 1, 0
    };
    for (const Case& c : cases) EXPECT_EQ(Received(c.hex).HoldsItsObjects(), c.holds) << c.hex;
    lumox::test::LogCapture log("Gateway.iec");
    // The counter belongs to the whole process and other tests may have raised it, so only its
    // growth is compared.
    const unsigned refused = MetricsRegistry::Get("iec_asdus_refused_total");
    EXPECT_TRUE(Received(cases[0].hex).AcceptReceived(log.Logger()));
    EXPECT_FALSE(Received(cases[1].hex).AcceptReceived(log.Logger()));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR ASDU refused: type 1 with 2 objects (SQ 0) needs 14 octets, "
                                                    "it has 10: 01 02 03 00 07 00 0A 00 00 01"});
    EXPECT_EQ(MetricsRegistry::Get("iec_asdus_refused_total"), refused + 1);
    // Readers of a short ASDU read zeros, never octets beyond the length.
    C101Data claims = Received("0D 7F 03 00 07 00 0A 00 00 00 00 80 3F 00");
    // Object 1 would start at 6 + 8 = 14 with its value in octets 17 to 20. The EE is inside the
    // buffer but beyond the 14 octets received, so an unchecked read would return 0xEE000000.
    claims.GetBuffer()[20] = 0xEE;
    EXPECT_EQ(claims.GetObjectValue(1), 0u);
    // In 32-bit arithmetic 6 + 8 x 0xFFFFFFFF + 3 wraps round to 1, an offset inside the message,
    // so the index must be refused before such a sum is trusted.
    EXPECT_EQ(claims.GetObjectValue(0xFFFFFFFFu), 0u);
    EXPECT_EQ(claims.GetObjectAddress(126), 0u);
}

TEST(C101Data, TheBuilderStaysInsideItsBuffer) {
    C101Data data;
    data.SetHeader(36, false, true, 3, 7, 2, 3, 9);
    uint32_t added = 0;
    while (data.HasRoomForObject()) {
        ASSERT_TRUE(data.AddObject(added, 0, 0, 24, 1, 1, 0, 0, 0, 0, false, false));
        ++added;
    }
    EXPECT_EQ(added, 16u);  // 6 + 16 x 15 = 246; a 17th would pass 249
    EXPECT_LE(data.GetLength(), C101Data::GetMaxLength());
    EXPECT_TRUE(data.HoldsItsObjects());

    C101Data points;
    points.SetHeader(1, true, false, 20, 7, 2, 3, 0);
    // The sequence takes 5 + 3 + 127 = 135 octets, far below the buffer's end, so the next refusal
    // comes from the count alone.
    for (int i = 0; i < 127; ++i) ASSERT_TRUE(points.AddObject(1, 0, 1, 0, 0, 0, 0, 0, 0, 0, false, false));
    EXPECT_FALSE(points.AddObject(1, 0, 1, 0, 0, 0, 0, 0, 0, 0, false, false));  // the count has 7 bits
    // The count octet is now 0xFF, SQ bit included. One more would wrap it to 0 and lose both, so
    // a refused object must leave it untouched.
    EXPECT_EQ(points.GetObjectCount(), 127);
    EXPECT_TRUE(points.IsSequence());
}

TEST(C101Data, CloneCopiesTheAsduNotTheBuildingState) {
    C101Data data = Received("01 01 03 05 07 00 0A 00 00 01", true);
    data.SetRetranslateIndex(4);
    const auto copy = data.Clone();
    EXPECT_EQ(Octets(*copy), Octets(data));
    EXPECT_TRUE(copy->HasOriginator());
    EXPECT_EQ(copy->GetObjectAddressLength(), 3u);
    // The index belongs to the progress through the original, so a clone starts at 0, while the
    // originator flag and address lengths go along because the readers need them.
    EXPECT_EQ(copy->GetRetranslateIndex(), 0u);
    EXPECT_EQ(data.ToHexString(), " 01 01 03 05 07 00 0A 00 00 01");
}

TEST(C101DataJson, TheStateComesBackWhole) {
    C101Data data;
    data.SetHeader(9, false, true, 3, 0x0107, 2, 3, 4);
    data.AddObject(11, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0, false, false);
    data.SetRetranslateIndex(1);
    const std::string text = data.ToJsonString();
    EXPECT_EQ(text.find(' '), std::string::npos);
    const auto state = nlohmann::json::parse(text);
    EXPECT_EQ(state["TYPE"], "C101Data");
    // The whole buffer is saved, though only 12 of its octets are in use here.
    EXPECT_EQ(state["messageBuffer"].size(), 249u);

    C101Data back;
    back.FromJsonString(text);
    // Comparing the two texts covers every saved field at once, the retranslate index included.
    EXPECT_EQ(back.ToJsonString(), text);
    EXPECT_EQ(back.GetObjectValue(0), 0x1234u);
    EXPECT_EQ(back.GetOriginatorAddress(), 4);
}

TEST(C101DataJson, AFaultyStateChangesNothing) {
    C101Data data = Received("01 01 03 00 07 00 0A 00 00 01");
    const std::string before = data.ToJsonString();
    nlohmann::json good = nlohmann::json::parse(before);

    // Another type: nothing read, nothing changed.
    nlohmann::json other = good;
    other["TYPE"] = "CPortBuffer";
    // A visible change: had anything been read before the type was compared, the state would
    // differ afterwards. A foreign type name is passed over without an exception.
    other["messageLength"] = 3;
    data.FromJson(other);
    EXPECT_EQ(data.ToJsonString(), before);

    try {
        nlohmann::json bad = good;
        // Despite its name this entry is a boolean in the state, and a number is not converted.
        bad["originatorLength"] = 1;
        data.FromJson(bad);
        FAIL() << "a number read as a boolean";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be boolean, but is number"), std::string::npos) << e.what();
    }

    struct Fault {
        const char* key;
        nlohmann::json value;
    };
    const Fault faults[] = {
        {"messageLength", 250},
        {"messageLength", -1},
        {"messageLength", 1e30},
        {"messageLength", "10"},
        {"messageBuffer", nlohmann::json(std::vector<int>(250, 1))},
        {"messageBuffer", nlohmann::json::array({1, 256})},
        {"messageBuffer", nlohmann::json::array({1, 2.5})},
        {"messageBuffer", nlohmann::json::object()},
        {"asduAddressLength", 5},
        {"objectAddressLength", 1000000},
        {"mObjectLength", 250},
        {"mRetranslateIndex", 128},
        {"TYPE", 7},
    };
    for (const Fault& f : faults) {
        nlohmann::json bad = good;
        bad["messageLength"] = 3;  // a change that must not happen either
        // Written after the length of 3, so the length faults replace it; with the other keys a
        // reader that stores fields as it goes would be caught by the comparison below.
        bad[f.key] = f.value;
        EXPECT_ANY_THROW(data.FromJson(bad)) << f.key << " " << f.value.dump();
        EXPECT_EQ(data.ToJsonString(), before) << f.key;
    }
    nlohmann::json missing = good;
    // An absent key is reported as StateError, unlike the JSON library's type_error for the wrong
    // kind of value above.
    missing.erase("mRetranslateIndex");
    EXPECT_THROW(data.FromJson(missing), iec60870::StateError);
    EXPECT_ANY_THROW(data.FromJsonString("{\"TYPE\":"));
    EXPECT_EQ(data.ToJsonString(), before);
}

}  // namespace
