// Time tags and monitor-direction elements of the IEC 60870-5 data layers, with the zone pinned.
#include <vector>

#include <boost/date_time/local_time/local_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "iec60870/C101Data.h"
#include "iec60870/IecRoles.h"
#include "iec60870/IecTimeTags.h"
#include "iec60870/MonitorElements.h"

namespace {

using namespace iec60870;
namespace bpt = boost::posix_time;
namespace blt = boost::local_time;

// Boost adds the offset in the text to UTC, the reverse of the POSIX sign, so "CET+1" is one hour
// ahead of UTC.
blt::time_zone_ptr Zone(const char* posix) { return blt::time_zone_ptr(new blt::posix_time_zone(posix)); }
// Summer time starts on the last Sunday of March and ends on the last Sunday of October. In 2024
// these are the 31st and the 27th, on which the rows for the skipped and the repeated hour rest.
const blt::time_zone_ptr kCet = Zone("CET+1CEST,M3.5.0/2,M10.5.0/3");

// The date must move with the hour: 23:59:59.999 UTC on 31 December is 00:59:59.999 on 1 January
// in CET, so the year becomes 25. With a null zone the fields stay in UTC.
TEST(IecTimeTags, SplitsUtcIntoLocalFieldsWithTheZonesSummerTime) {
    struct Case {
        const char* utc;
        blt::time_zone_ptr zone;
        int year, month, day, hour, minute, second, ms;
        bool summer;
    } cases[] = {
        {"2024-12-31 23:59:59.999", Zone("CET+1"), 25, 1, 1, 0, 59, 59, 999, false},
        {"2024-12-31 23:59:59.999", nullptr, 24, 12, 31, 23, 59, 59, 999, false},
        {"2024-07-01 10:00:00.000", kCet, 24, 7, 1, 12, 0, 0, 0, true},
        {"2024-01-15 10:00:00.000", kCet, 24, 1, 15, 11, 0, 0, 0, false},
        // The repeated hour, first in summer time, then in standard time.
        {"2024-10-27 00:30:00.000", kCet, 24, 10, 27, 2, 30, 0, 0, true},
        {"2024-10-27 01:30:00.000", kCet, 24, 10, 27, 2, 30, 0, 0, false},
    };
    for (const Case& c : cases) {
        const STimeFields f = SplitLocalTime(bpt::time_from_string(c.utc), c.zone);
        SCOPED_TRACE(c.utc);
        EXPECT_EQ(std::vector<int>({f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond}),
                  std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms}));
        EXPECT_EQ(f.summerTime, c.summer);
    }
}

// On 27 October 02:30 is 00:30 UTC with the summer flag and 01:30 UTC without it. On 1 July the
// zone's rule decides: 12:00 becomes 10:00 UTC although the flag is clear.
TEST(IecTimeTags, ReceivedLocalTimesResolveTheRepeatedHourBySuAndRefuseWhatIsOutOfRange) {
    struct Case {
        int year, month, day, hour, minute;
        bool summer;
        const char* utc;  // nullptr: refused (the caller sets IV)
    } cases[] = {
        {24, 10, 27, 2, 30, true, "2024-10-27 00:30:00"},
        {24, 10, 27, 2, 30, false, "2024-10-27 01:30:00"},
        {24, 7, 1, 12, 0, false, "2024-07-01 10:00:00"},  // SU only matters in the repeated hour
        {24, 3, 31, 2, 30, false, nullptr},                // skipped by the change to summer time
        {24, 3, 5, 25, 0, false, nullptr},                 // no roll-over into the next day
        {24, 3, 5, 10, 60, false, nullptr},
        {24, 13, 5, 10, 0, false, nullptr},
        {24, 3, 0, 10, 0, false, nullptr},
        {23, 2, 30, 10, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        STimeFields f;
        f.year = c.year, f.month = c.month, f.day = c.day, f.hour = c.hour, f.minute = c.minute;
        f.second = 0, f.millisecond = 0, f.summerTime = c.summer;
        bpt::ptime utc;
        std::string error;
        SCOPED_TRACE(std::to_string(c.month) + "-" + std::to_string(c.day) + " " + std::to_string(c.hour));
        EXPECT_EQ(LocalFieldsToUtc(f, kCet, utc, error), c.utc != nullptr) << error;
        if (c.utc) { EXPECT_EQ(utc, bpt::time_from_string(c.utc)); }
        if (!c.utc) { EXPECT_FALSE(error.empty()); }
    }
}

// The tag brings minute, second and millisecond; date and hour come from `last`. 10:12:34.567 on 5
// March is winter time, hence 09:12:34.567 UTC.
TEST(IecTimeTags, CompletesAShortTagFromTheLastClockSynchronisation) {
    STimeFields last;
    last.year = 24, last.month = 3, last.day = 5, last.hour = 10;
    STimeFields f;
    f.minute = 12, f.second = 34, f.millisecond = 567;
    CompleteTimeFields(f, last, kCet);
    bpt::ptime utc;
    std::string error;
    ASSERT_TRUE(LocalFieldsToUtc(f, kCet, utc, error)) << error;
    EXPECT_EQ(utc, bpt::time_from_string("2024-03-05 09:12:34.567"));
}

TEST(IecTimeTags, ClockSynchronisationAsduCarriesTheDateAndHour) {
    C101Data asdu;
    STimeFields f;
    f.year = 24, f.month = 3, f.day = 5, f.hour = 10, f.minute = 0, f.second = 0, f.millisecond = 0;
    SetTimesyncAsdu(asdu, SAsduHeader{true, 1, 2, 3}, 3, f);
    // Type 103, one object, cause 3 with a second cause octet, common address 1 in two octets,
    // object address 0 in three, then seven time octets from the milliseconds up to year 24
    // (0x18). The day octet is plain 0x05: its upper three bits, the day of the week, stay 0.
    const std::vector<uint8_t> expected = {103, 0x01, 3, 0, 1, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x0A, 0x05, 0x03, 0x18};
    EXPECT_EQ(std::vector<uint8_t>(asdu.GetBuffer(), asdu.GetBuffer() + asdu.GetLength()), expected);
}

// Both line times fit 21 characters, rounded up: 210 bits at 9600 baud take 21.9 ms, so 22; with
// parity 231 bits take 24.06 ms, so 25, and the last argument adds 5. A baud rate of 0 gives 0,
// without even that addition.
TEST(IecTimeTags, SerialTimeSyncCorrection) {
    EXPECT_EQ(TimeSyncCorrectionMs(2, 2, 8, 1, false, 9600, 0), 22u);
    EXPECT_EQ(TimeSyncCorrectionMs(2, 2, 8, 1, true, 9600, 5), 30u);  // 25 on the line
    EXPECT_EQ(TimeSyncCorrectionMs(2, 2, 8, 1, false, 0, 5), 0u);
}

// Plain values round half away from zero: 2.5 gives 3 and -2.5 gives -3. Normalised ones run from
// -32768 to 32767, and 0.5 gives 16383, not 16384. Exactly -1.0 and 1.0 are still in range;
// overflow is set beyond them.
TEST(MonitorElements, NormalisedAndScaledValuesClampWithOverflow) {
    struct Case {
        float v;
        bool norm;
        int16_t sent;
        bool ov;
    } cases[] = {
        {40000.4f, false, 0x7FFF, true}, {-40000.0f, false, -32768, true}, {-2.5f, false, -3, false},
        {2.5f, false, 3, false},         {0.5f, true, 16383, false},       {-1.0f, true, -32768, false},
        {1.0f, true, 32767, false},      {2.0f, true, 32767, true},        {-1.5f, true, -32768, true},
    };
    for (const Case& c : cases) {
        bool ov = false;
        EXPECT_EQ(NormalisedValue(c.v, c.norm, ov), c.sent) << c.v;
        EXPECT_EQ(ov, c.ov) << c.v;
        coreToProt::SEventAnalogInput r;
        r.value = c.v, r.norm = c.norm;
        const SElement e = AnalogElement(C101Data::M_ME_NB_1, r);
        // The element holds the 16-bit pattern without sign extension: -3 is 0xFFFD, not
        // 0xFFFFFFFD. Overflow reappears as quality bit 0x01.
        EXPECT_EQ(e.value, static_cast<uint16_t>(c.sent));
        EXPECT_EQ(e.quality, c.ov ? 0x01 : 0x00);
    }
}

// The count is two's complement in bits 0 to 6, and bit 7 is the transient flag: -59 is 0x45, with
// the flag 0xC5. The range is -64 to 63, so 70 goes out as 0x3F and -65 as 0x40, both with
// overflow.
TEST(MonitorElements, StepPositionsAreSignedCountsInSevenBits) {
    struct Case {
        float v;
        bool transient;
        uint8_t octet;
        bool ov;
    } cases[] = {
        {1.0f, false, 0x01, false}, {-1.0f, false, 0x7F, false}, {63.0f, true, 0xBF, false},
        {-64.0f, false, 0x40, false}, {-59.0f, true, 0xC5, false}, {70.0f, false, 0x3F, true},
        {-65.0f, false, 0x40, true},
    };
    for (const Case& c : cases) {
        bool ov = false;
        EXPECT_EQ(StepPositionOctet(c.v, c.transient, ov), c.octet) << c.v;
        EXPECT_EQ(ov, c.ov) << c.v;
    }
    bool transient = false;
    // Decoding extends the sign from bit 6: 0xC5 without the flag is 69, and 69 - 128 = -59. The
    // second call starts with transient still true, so it shows that the flag is also cleared.
    EXPECT_EQ(StepPositionCount(0xC5, transient), -59);
    EXPECT_TRUE(transient);
    EXPECT_EQ(StepPositionCount(0x3F, transient), 63);
    EXPECT_FALSE(transient);
}

// State 1 is off and 2 is on. A double point can carry 3 as it is, but a single point has one bit
// for the state, so 3 becomes 0x81, on and invalid. With useFlags false IV is left out, yet NT
// still comes through: the last row gives 0x40 although iv was set too.
TEST(MonitorElements, DigitalQualityFromStateAndFlags) {
    struct Case {
        uint8_t type, state;
        bool iv, nt, useFlags;
        uint8_t quality;
    } cases[] = {
        {C101Data::M_SP_NA_1, 1, false, false, true, 0x00}, {C101Data::M_SP_NA_1, 2, false, false, true, 0x01},
        {C101Data::M_SP_NA_1, 3, false, false, true, 0x81}, {C101Data::M_SP_NA_1, 3, false, false, false, 0x01},
        {C101Data::M_SP_TB_1, 0, false, true, true, 0xC0},  {C101Data::M_DP_NA_1, 2, true, false, true, 0x82},
        {C101Data::M_DP_TA_1, 3, false, false, true, 0x03}, {C101Data::M_DP_NA_1, 0, true, true, false, 0x40},
    };
    for (const Case& c : cases) {
        coreToProt::SEventDigitalInput r;
        r.state = c.state, r.iv = c.iv, r.nt = c.nt;
        EXPECT_EQ(DigitalElement(c.type, r, c.useFlags).quality, c.quality) << int(c.type) << " " << int(c.state);
    }
}

TEST(MonitorElements, CounterStatusOctet) {
    coreToProt::SEventCounterInput r;
    r.value = -5, r.ov = true, r.adj = true, r.iv = true, r.nt = true;
    // The sequence number has five bits, so 33 wraps to 1. Above it 0x20 is the carry, 0x40 the
    // adjustment and 0x80 invalid. nt has no bit in this octet; the 0x40 comes from adj.
    const SElement e = CounterElement(r, 33);
    EXPECT_EQ(e.value, 0xFFFFFFFBu);
    EXPECT_EQ(e.quality, 0x80 | 0x40 | 0x20 | 1);
}

// What goes out again on a new connection: each untimed measured value not topical (its QDS
// after the value octets, in a sequence and with an address each, whatever the address lengths),
// everything else as it was; a normalised value without quality not at all; an ASDU shorter than
// its objects marks what it holds and no octet beyond it.
TEST(MonitorElements, ResentUntimedMeasuredValuesAreMarkedNotTopical) {
    using Octets = std::vector<uint8_t>;
    // cause, common and object are field lengths in octets and decide where the values start: with
    // 2, 2 and 3 the first is at index 9, so a short float has its quality at index 13.
    struct Case {
        const char* name;
        uint32_t cause, common, object;
        Octets asdu;
        Octets resent;  // empty: not to go again
    };
    // The mark adds 0x40 and keeps the other quality bits: 0x81 becomes 0xC1. Bit 0x80 of the
    // second octet means one address for consecutive elements, so the two normalised values have
    // their qualities at 11 and 14.
    const Case cases[] = {
        {"short float", 2, 2, 3, {13, 1, 3, 0, 1, 0, 200, 0, 0, 0, 0, 0x20, 0x41, 0x00},
         {13, 1, 3, 0, 1, 0, 200, 0, 0, 0, 0, 0x20, 0x41, 0x40}},
        {"two short floats, the second invalid", 1, 1, 2, {13, 2, 3, 1, 200, 0, 1, 2, 3, 4, 0x00, 201, 0, 1, 2, 3, 4, 0x81},
         {13, 2, 3, 1, 200, 0, 1, 2, 3, 4, 0x40, 201, 0, 1, 2, 3, 4, 0xC1}},
        {"a sequence of normalised values", 2, 2, 3, {9, 0x82, 3, 0, 1, 0, 200, 0, 0, 0x10, 0x20, 0x00, 0x30, 0x40, 0x01},
         {9, 0x82, 3, 0, 1, 0, 200, 0, 0, 0x10, 0x20, 0x40, 0x30, 0x40, 0x41}},
        {"scaled", 1, 2, 2, {11, 1, 3, 1, 0, 200, 0, 0xFF, 0x7F, 0x00}, {11, 1, 3, 1, 0, 200, 0, 0xFF, 0x7F, 0x40}},
        {"step position", 1, 1, 1, {5, 1, 3, 1, 7, 0x05, 0x00}, {5, 1, 3, 1, 7, 0x05, 0x40}},
        {"bitstring", 1, 1, 1, {7, 1, 3, 1, 7, 1, 2, 3, 4, 0x00}, {7, 1, 3, 1, 7, 1, 2, 3, 4, 0x40}},
        {"short float with time tag", 1, 1, 2, {36, 1, 3, 1, 200, 0, 1, 2, 3, 4, 0x00, 0, 0, 0, 0, 1, 1, 25},
         {36, 1, 3, 1, 200, 0, 1, 2, 3, 4, 0x00, 0, 0, 0, 0, 1, 1, 25}},
        {"single point", 1, 1, 2, {1, 1, 3, 1, 100, 0, 0x01}, {1, 1, 3, 1, 100, 0, 0x01}},
        {"integrated total", 1, 1, 2, {15, 1, 3, 1, 1, 0, 1, 2, 3, 4, 0x00}, {15, 1, 3, 1, 1, 0, 1, 2, 3, 4, 0x00}},
        {"short of its second object", 1, 1, 2, {13, 2, 3, 1, 200, 0, 1, 2, 3, 4, 0x00, 201, 0, 1, 2},
         {13, 2, 3, 1, 200, 0, 1, 2, 3, 4, 0x40, 201, 0, 1, 2}},
        {"normalised without quality", 1, 1, 2, {21, 1, 3, 1, 200, 0, 0x00, 0x40}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The marking works in place, so each row gets its own copy. After a false return the
        // octets are not compared.
        Octets asdu = c.asdu;
        const bool again = MarkResentValuesNotTopical(asdu.data(), static_cast<uint32_t>(asdu.size()), c.cause,
                                                      c.common, c.object);
        EXPECT_EQ(again, !c.resent.empty());
        if (again) EXPECT_EQ(asdu, c.resent);
    }
    EXPECT_TRUE(MarkResentValuesNotTopical(nullptr, 0, 2, 2, 3));
}

// The format number is read by role: 1 without a tag is type 9 for the controlling 104 station and
// 13 for the controlling 101 station. The bitstring flag turns format 1 into 7 or 33 at the
// controlled 104 station, but the controlled 101 row with a short tag still gets 14, a short
// float.
TEST(MonitorElements, TypeIdentificationsByRole) {
    const SIecRoleTraits& slave104 = RoleTraits(EIecRole::Iec104Controlled);
    const SIecRoleTraits& slave101 = RoleTraits(EIecRole::Ub101Controlled);
    const SIecRoleTraits& master104 = RoleTraits(EIecRole::Iec104Controlling);
    const SIecRoleTraits& master101 = RoleTraits(EIecRole::Ub101Controlling);
    struct Case {
        const SIecRoleTraits& role;
        uint32_t format;
        bool bitstring;
        ETimeTag tag;
        uint8_t type;
    } cases[] = {
        {slave104, 0, false, ETimeTag::None, 9},  {slave104, 1, false, ETimeTag::Long, 36},
        {slave104, 2, false, ETimeTag::Long, 32}, {slave104, 3, false, ETimeTag::None, 11},
        {slave104, 9, false, ETimeTag::Long, 34}, {slave104, 1, true, ETimeTag::Long, 33},
        {slave104, 1, true, ETimeTag::None, 7},   {slave101, 1, true, ETimeTag::Short, 14},
        {slave101, 3, false, ETimeTag::Short, 12}, {master104, 1, false, ETimeTag::None, 9},
        {master104, 3, false, ETimeTag::None, 13}, {master101, 1, false, ETimeTag::None, 13},
        {master101, 3, false, ETimeTag::Long, 36},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AnalogTypeId(c.role, c.format, c.bitstring, c.tag), c.type) << c.role.className << " " << c.format;
    }
    // A first argument of 1 (single) or 2 (double) decides alone: the second line gets a
    // double-point type although its flag is true. With 0 the flag chooses, true for single and
    // false for double.
    EXPECT_EQ(DigitalTypeId(1, false, ETimeTag::Long), 30);
    EXPECT_EQ(DigitalTypeId(2, true, ETimeTag::Short), 4);
    EXPECT_EQ(DigitalTypeId(0, true, ETimeTag::None), 1);
    EXPECT_EQ(DigitalTypeId(0, false, ETimeTag::None), 3);
    EXPECT_EQ(CounterTypeId(ETimeTag::Long), 37);
    EXPECT_EQ(slave101.pollSize, 15u);
    EXPECT_EQ(slave104.pollSize, 61u);
}

}  // namespace
