// Byte images of the core-to-protocol records, time tags and the in-memory records.
#include <cmath>
#include <limits>
#include <sstream>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "protocol/ChannelIface.h"
#include "protocol/DatabaseEngine.h"
#include "protocol/GatewayIface.h"
#include "protocol/Events.h"
#include "protocol/ProtocolError.h"

using namespace boost::posix_time;
using boost::gregorian::date;
using protocol::Bytes;
using protocol::STimeTag;

namespace {

// One row of the byte table. The encode member is a plain function pointer, so a row's lambda
// can't capture anything and has to build its record from nothing; name only labels a failure.
struct ImageCase {
    const char* name;
    uint32_t code;
    Bytes (*encode)();
    Bytes expected;
};

// Stores the fields as given, with no range check, so a test can make tags that no calendar has,
// such as month 13, or an hour of -1.
STimeTag Tag(uint16_t y, uint8_t mo, uint8_t d, int8_t h, int8_t mi, int8_t s, int16_t ms) {
    STimeTag t;
    t.year = y; t.month = mo; t.day = d; t.hour = h; t.minute = mi; t.second = s; t.millisecond = ms;
    return t;
}

// The expected bytes are written out by hand, low byte first, so they pin the layout apart from
// Encode. Each image starts with four zero bytes, eight in the rows with a time tag. The order of
// the rows matters: DecodesWhatWasEncoded reads kImages[8], the digital output command, so a new
// row belongs after it or that index has to move.
const ImageCase kImages[] = {
    {"gateway initialized", 50, [] { return coreToProt::SEventGatewayInitialized{}.Encode(); }, {0, 0, 0, 0}},
    {"refresh all", 102, [] { return coreToProt::SEventRefreshAllValues{}.Encode(); }, {0, 0, 0, 0}},
    {"send timesync", 101, [] { return coreToProt::SEventSendTimesync{}.Encode(); }, {0, 0, 0, 0, 1, 0, 0, 0}},
    {"digital input", 1000,
     [] {
         coreToProt::SEventDigitalInput r;
         // The index 0x01020304 makes the byte order visible as 4, 3, 2, 1. State 6 already has
         // bit 2 set, the bit that NT uses (the 1100 row shows state 1 with NT as 0x05), so both
         // together give 0x06 and SN adds 0x10: 0x16.
         r.index = 0x01020304; r.state = 6; r.nt = true; r.iv = false; r.sn = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 4, 3, 2, 1, 0x16, 0, 0, 0}},
    {"digital input status drops SN", 600,
     [] {
         coreToProt::SEventDigitalInputStatus r;
         // State 1 and IV (0x08) make 0x09. SN is set here but its bit 0x10, seen in the row
         // above, must not appear in a status record.
         r.index = 7; r.state = 1; r.iv = true; r.sn = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 7, 0, 0, 0, 0x09, 0, 0, 0}},
    {"analog input", 1001,
     [] {
         coreToProt::SEventAnalogInput r;
         // NORM, STEP and IV share 0x15 in the flag byte after the float. The next row sets the
         // other two flags and gets 0x0a, so the two rows cover the five bits without overlap.
         // 1.0f is 0x3f800000.
         r.index = 2; r.value = 1.0f; r.norm = true; r.step = true; r.iv = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f, 0x15, 0, 0, 0}},
    {"analog 1e40 is infinity", 601,
     [] {
         coreToProt::SEventAnalogInputStatus r;
         // 1e40 is far above the largest float, about 3.4e38, so the image must carry the infinity
         // pattern 0x7f800000 and not some clipped number.
         r.index = 1; r.value = static_cast<float>(1e40); r.ov = true; r.nt = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0x80, 0x7f, 0x0a, 0, 0, 0}},
    {"counter input", 1002,
     [] {
         coreToProt::SEventCounterInput r;
         // -2 is 0xfffffffe in two's complement. IV, OV and ADJ make 0x0d; the bit left out, 0x02,
         // is NT, as the 1102 row shows.
         r.index = 3; r.value = -2; r.iv = true; r.ov = true; r.adj = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 3, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x0d, 0, 0, 0}},
    {"digital output command", 500,
     [] {
         coreToProt::SEventDigitalOutputCommand r;
         // State 2 gives 0x02. The other 0x3c of 0x3e is four bits: one each for select and
         // activation, and the two set bits of qualifier 3.
         r.index = 9; r.state = 2; r.select = true; r.activation = true; r.qualifier = 3;
         return r.Encode();
     },
     {0, 0, 0, 0, 9, 0, 0, 0, 0x3e, 0, 0, 0}},
    {"digital output response exec done NACK", 501,
     [] {
         coreToProt::SEventDigitalOutputResponse r;
         // State 1 gives 0x01, and negative, termination and activation together give the 0x38
         // that completes 0x39.
         r.index = 9; r.state = 1; r.negative = true; r.termination = true; r.activation = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 9, 0, 0, 0, 0x39, 0, 0, 0}},
    {"digital input with time tag", 1100,
     [] {
         coreToProt::SEventDigitalInputWithTimetag r;
         r.event.index = 5; r.event.state = 1; r.event.nt = true;
         // The tag starts at byte 16 here: year 2024 as 0xe8 0x07, five single bytes from month to
         // second, a zero byte so that the milliseconds start on an even offset, then 999 as 0xe7
         // 0x03.
         r.time = Tag(2024, 2, 29, 13, 14, 15, 999);
         // The source is one signed byte, so -3 is 0xfd with a zero after it and no sign
         // extension. The invalid mark follows in a byte of its own at offset 28.
         r.source = -3; r.timeInvalid = true;
         return r.Encode();
     },
     {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0x05, 0, 0, 0, 0xe8, 0x07, 2, 29, 13, 14, 15, 0, 0xe7, 0x03, 0xfd, 0,
      1, 0, 0, 0}},
    {"analog input with time tag", 1101,
     [] {
         coreToProt::SEventAnalogInputWithTimetag r;
         // The float takes bytes 12 to 15 and the flags move to 16, so the tag starts at byte 20
         // and the image is 36 bytes long, against 32 for the digital input. -2.0f is 0xc0000000.
         r.event.index = 1; r.event.value = -2.0f;
         r.time = Tag(1970, 1, 1, 0, 0, 0, 0);
         r.source = 4;
         return r.Encode();
     },
     {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0, 0xb2, 0x07, 1, 1, 0, 0, 0, 0, 0, 0, 4, 0,
      0, 0, 0, 0}},
    {"counter input with time tag", 1102,
     [] {
         coreToProt::SEventCounterInputWithTimetag r;
         r.event.index = 2; r.event.value = 256; r.event.nt = true;
         // An hour of -1 must go out unchanged as 0xff; the record doesn't normalise the tag to
         // the day before. The value 256 puts its only set bit in the second byte.
         r.time = Tag(2000, 12, 31, -1, 0, 0, 0);
         return r.Encode();
     },
     {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0x02, 0, 0, 0, 0xd0, 0x07, 12, 31, 0xff, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0}},
};

// The fixture holds no state and only carries the row. Its runs are listed under the CoreToProt
// prefix, apart from the plain RecordImage tests below.
class RecordImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(RecordImage, EncodesToTheFixedBytes) {
    const ImageCase& c = GetParam();
    EXPECT_EQ(c.encode(), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(CoreToProt, RecordImage, ::testing::ValuesIn(kImages));

TEST(RecordImage, DecodesWhatWasEncoded) {
    // The values are picked to show losses: 12.5 is exact in a float and can be compared with ==,
    // source -1 must keep its sign through one byte, and OV stays off to show that a cleared flag
    // comes back cleared.
    coreToProt::SEventAnalogInputWithTimetag a;
    a.event.index = 77; a.event.value = 12.5f; a.event.norm = true; a.event.iv = true;
    a.time = Tag(2024, 2, 29, 23, 59, 59, 999); a.source = -1; a.timeInvalid = true;
    const Bytes img = a.Encode();
    const auto b = coreToProt::SEventAnalogInputWithTimetag::Decode(img.data(), img.size());
    EXPECT_EQ(b.event.index, 77u);
    EXPECT_EQ(b.event.value, 12.5f);
    EXPECT_TRUE(b.event.norm && b.event.iv && !b.event.ov);
    EXPECT_EQ(b.time, a.time);
    EXPECT_EQ(b.source, -1);
    EXPECT_TRUE(b.timeInvalid);
    // The image of the 1101 row holds no event code, so the decoded record has to supply it from
    // its type.
    EXPECT_EQ(b.GetEventCode(), 1101u);

    coreToProt::SEventDigitalOutputResponse r;
    r.index = 3; r.state = 2; r.select = true; r.negative = true; r.activation = false;
    const Bytes ri = r.Encode();
    const auto r2 = coreToProt::SEventDigitalOutputResponse::Decode(ri.data(), ri.size());
    EXPECT_EQ(r2.index, 3u);
    EXPECT_EQ(r2.state, 2);
    EXPECT_TRUE(r2.select && r2.negative && !r2.termination && !r2.activation);

    // Decodes the hand-written bytes and not the output of Encode, so a mistake mirrored in both
    // directions would still show.
    const auto c = coreToProt::SEventDigitalOutputCommand::Decode(kImages[8].expected.data(), 12);
    EXPECT_EQ(c.index, 9u);
    EXPECT_EQ(c.qualifier, 3);
    EXPECT_TRUE(c.select && c.activation);
}

TEST(RecordImage, WrongSizeIsRejected) {
    // One byte less than the 12 of a digital input, and well short of the 24 of a time
    // synchronisation. Decode must check the size before it reads any field.
    const Bytes short_(11, 0);
    EXPECT_THROW(coreToProt::SEventDigitalInput::Decode(short_.data(), short_.size()), protocol::RecordSizeError);
    EXPECT_THROW(protToCore::SEventTimesync::Decode(short_.data(), short_.size()), protocol::RecordSizeError);
}

TEST(TimesyncRecord, DateTimeIsLittleEndianMicrosecondsSince1970) {
    protToCore::SEventTimesync r;
    // The fraction 0.123456 s needs full microseconds; a millisecond field would lose the last
    // three digits.
    r.time = ptime(date(2026, 12, 16), hours(6) + microseconds(123456));
    const Bytes img = r.Encode();
    // Must stop the test on a mismatch, as the loop below reads up to byte 15.
    ASSERT_EQ(img.size(), 24u);
    const int64_t us = (r.time - ptime(date(1970, 1, 1))).total_microseconds();
    // The time starts at offset 8; shifting by 8 * i and cutting to a byte picks byte i, lowest
    // first.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(img[8 + i], static_cast<uint8_t>(us >> (8 * i))) << i;
    EXPECT_EQ(protToCore::SEventTimesync::Decode(img.data(), img.size()).time, r.time);

    protToCore::SEventTimesync before;
    // 23:00:59 is 3541 seconds before the epoch, so the count is -3,541,000,000 microseconds and
    // its top byte is 0xff.
    before.time = ptime(date(1969, 12, 31), hours(23) + seconds(59));
    const Bytes b = before.Encode();
    EXPECT_EQ(b[15], 0xff);  // negative counts keep their sign
    EXPECT_EQ(protToCore::SEventTimesync::Decode(b.data(), b.size()).time, before.time);
}

struct TagCase {
    STimeTag tag;
    ptime expected;
};

TEST(TimeTag, ConvertsToTime) {
    // The hour is added as a signed duration, so hour -1 on 1 March 2024 becomes 23:00 on 29
    // February, across both a month end and a leap day.
    const TagCase cases[] = {
        {Tag(2024, 2, 29, 12, 30, 15, 250), ptime(date(2024, 2, 29), hours(12) + minutes(30) + seconds(15) + milliseconds(250))},
        {Tag(2024, 3, 1, -1, 0, 0, 0), ptime(date(2024, 2, 29), hours(23))},
        {Tag(2023, 6, 30, 23, 59, 59, 999), ptime(date(2023, 6, 30), hours(23) + minutes(59) + seconds(59) + milliseconds(999))},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::TimeTagToPtime(c.tag), c.expected);
}

TEST(TimeTag, InvalidDatesFailWithTheDateLibraryText) {
    // The texts are those of the Boost date exceptions, which derive from std::out_of_range. 1399
    // and 10000 sit just outside the year range, and 1900 isn't a leap year because it divides by
    // 100 but not by 400.
    const std::pair<STimeTag, std::string> cases[] = {
        {Tag(1399, 1, 1, 0, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        {Tag(10000, 1, 1, 0, 0, 0, 0), "Year is out of valid range: 1400..9999"},
        {Tag(2020, 13, 1, 0, 0, 0, 0), "Month number is out of range 1..12"},
        {Tag(2020, 1, 32, 0, 0, 0, 0), "Day of month value is out of range 1..31"},
        {Tag(1900, 2, 29, 0, 0, 0, 0), "Day of month is not valid for year"},
        {Tag(2021, 4, 31, 0, 0, 0, 0), "Day of month is not valid for year"},
    };
    for (const auto& c : cases) {
        try {
            protocol::TimeTagToPtime(c.first);
            // Reached only when nothing was thrown. The loop goes on, so one run reports each bad
            // row.
            ADD_FAILURE() << c.second;
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
}

TEST(TimeTag, FromTimeTruncatesToMilliseconds) {
    STimeTag t;
    // Rounding 999.999 ms would give 1000 and roll over into the next year, so the result has to
    // be cut to 999. The next call cuts 1.5 ms to 1, and since it reuses t, it also shows that the
    // old hour, minute and second are overwritten.
    protocol::TimeTagFromPtime(ptime(date(2025, 12, 31), hours(23) + minutes(59) + seconds(59) + microseconds(999999)), t);
    EXPECT_EQ(t, Tag(2025, 12, 31, 23, 59, 59, 999));
    protocol::TimeTagFromPtime(ptime(date(2024, 2, 29), microseconds(1500)), t);
    EXPECT_EQ(t, Tag(2024, 2, 29, 0, 0, 0, 1));
    // A time without a value has no fields to copy, so the call must throw.
    EXPECT_THROW(protocol::TimeTagFromPtime(ptime(not_a_date_time), t), protocol::ProtocolError);
}

template <class R>
std::string Flags(const R& r) {
    std::ostringstream os;
    r.PrintFlags(os);
    return os.str();
}

TEST(DatabaseEngineRecords, PrintFlagsAndKinds) {
    CDatabaseEngine::SAnalogInput ai;
    EXPECT_FALSE(ai.HasFlags());
    EXPECT_FALSE(ai.HasTime());
    // The text follows the record's own order, not the order of setting, and each flag name ends
    // with a blank.
    ai.TIME_INV = ai.NORM = ai.STEP = true;
    EXPECT_EQ(Flags(ai), "NORM STEP TIME_INV ");
    CDatabaseEngine::SDigitalInput di;
    di.INV = di.SN = true;
    EXPECT_EQ(Flags(di), "INV SN ");
    CDatabaseEngine::SCounterInput ci;
    ci.OVF = ci.ADJ = true;
    EXPECT_EQ(Flags(ci), "OVF ADJ ");

    CDatabaseEngine::SDigitalOutputCommand cmd;
    cmd.command = CDatabaseEngine::InternalSelect;
    cmd.activation = false;
    EXPECT_EQ(Flags(cmd), "internal select deactivation");
    CDatabaseEngine::SAnalogOutputCommand ao;
    ao.command = CDatabaseEngine::Execute;
    ao.NORM = true;
    EXPECT_EQ(Flags(ao), "execute NORM");

    // The trailing blanks are part of the expected text, and "exec deactivation" has none. Kind
    // 999 gives the same text whatever activation says, while kind 6 prints nothing.
    const std::tuple<int32_t, bool, std::string> responses[] = {
        {0, true, "select OK "},      {1, true, "select NACK "},         {4, true, "exec done OK "},
        {5, true, "exec done NACK "}, {1, false, "select deactivation "}, {3, false, "exec deactivation"},
        {999, false, "UNDEF NACK "},  {999, true, "UNDEF NACK "},         {6, true, ""},
    };
    for (const auto& [kind, activation, text] : responses) {
        CDatabaseEngine::SDigitalOutputResponse r;
        r.response = kind;
        r.activation = activation;
        EXPECT_EQ(Flags(r), text) << kind;
    }
}

TEST(DatabaseEngineRecords, PrintTimes) {
    CDatabaseEngine::SDigitalInput di;
    di.value = 2;
    // One stream for each call, so that an expectation sees the output of that call alone.
    std::ostringstream v, none, utc, local;
    di.PrintValue(v);
    EXPECT_EQ(v.str(), "2");
    // A record whose time was never set prints nothing, not a placeholder text.
    di.PrintTime(none);
    EXPECT_EQ(none.str(), "");
    di.time = ptime(date(2024, 7, 1), hours(10));
    EXPECT_TRUE(di.HasTime());
    di.PrintTime(utc);
    EXPECT_EQ(utc.str(), "2024-Jul-01 10:00:00");
    // The rule string means UTC+2, with summer time from the last Sunday of March to the last
    // Sunday of October. 1 July falls inside it, so 10:00 UTC prints as 13:00.
    boost::local_time::time_zone_ptr tz(new boost::local_time::posix_time_zone("EET+2EEST,M3.5.0/3,M10.5.0/4"));
    di.PrintLocalTime(local, tz);
    EXPECT_EQ(local.str(), "2024-Jul-01 13:00:00");
}

}  // namespace
