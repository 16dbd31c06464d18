/*
 * Checks the decoding of DNP3 application objects by feeding hand-written octets to the codec. The
 * table tests pass each case to DecodeMeasurements and compare the text lines gathered by a
 * RecordingHandler, order included. Accepted input must give exactly one start and one end, while
 * refused input must give neither a line nor a start. The two plain tests call ParseCommandEcho
 * and ParseDelay and look at what they return. Multi-octet values in all the inputs are written
 * low octet first.
 */
#include "dnp3stack/ObjectCodec.h"

#include "RecordingHandler.h"

#include <gtest/gtest.h>

using namespace Gateway::Dnp3Stack;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The octets begin directly at the first object header, with no application control, function or
// indications before it. The name also becomes the test's suffix, so it has to be unique in its
// table and made of letters, digits or underscores.
struct DecodeCase {
    const char* name;
    Bytes objects;
    Lines lines;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Table) {
    dnp3test::RecordingHandler handler;
    const auto& c = GetParam();
    // Fatal on purpose: after a failed decode the comparison of lines below would only add noise.
    ASSERT_EQ(ParseResult::OK, DecodeMeasurements(c.objects.data(), c.objects.size(), handler));
    EXPECT_EQ(c.lines, handler.lines);
    EXPECT_EQ(1, handler.starts);
    EXPECT_EQ(1, handler.ends);
}

// Packed values are taken from the low bits up: 0x05 over the range 3 to 5 gives 1, 0, 1, and 0xE4
// in pairs of bits gives 0, 1, 2, 3. A flag octet carries the state in its top bits, so 0x81 is
// state 1 with flags 129. A relative time is added to the common time before it: 1000000000000 +
// 0x0010 = 1000000000016.
INSTANTIATE_TEST_SUITE_P(Table, Decode, ::testing::Values(
    DecodeCase{"PackedBinaries", {1, 1, 0x00, 3, 5, 0x05},
               {"g1v1 ts2 bi[3] 1 f1 t0", "g1v1 ts2 bi[4] 0 f1 t0", "g1v1 ts2 bi[5] 1 f1 t0"}},
    DecodeCase{"BinaryWithFlags", {1, 2, 0x07, 2, 0x81, 0x01},
               {"g1v2 ts2 bi[0] 1 f129 t0", "g1v2 ts2 bi[1] 0 f1 t0"}},
    DecodeCase{"BinaryEventAbsoluteTime", {2, 2, 0x17, 1, 7, 0x81, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00},
               {"g2v2 ts0 bi[7] 1 f129 t1000000000000"}},
    DecodeCase{"BinaryEventRelativeToCto", {51, 1, 0x07, 1, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00,
                                            2, 3, 0x28, 1, 0, 9, 0, 0x01, 0x10, 0x00},
               {"g51v1 ts0 cto 1000000000000", "g2v3 ts0 bi[9] 0 f1 t1000000000016"}},
    DecodeCase{"PackedDoubleBits", {3, 1, 0x00, 0, 3, 0xE4},
               {"g3v1 ts2 dbi[0] 0 f1 t0", "g3v1 ts2 dbi[1] 1 f1 t0", "g3v1 ts2 dbi[2] 2 f1 t0", "g3v1 ts2 dbi[3] 3 f1 t0"}},
    DecodeCase{"DoubleBitWithFlags", {3, 2, 0x00, 4, 4, 0x41}, {"g3v2 ts2 dbi[4] 1 f65 t0"}},
    DecodeCase{"CounterEventWithTime", {22, 5, 0x28, 1, 0, 2, 0, 0x01, 0x2A, 0, 0, 0, 0x00, 0x10, 0xA5, 0xD4, 0xE8, 0x00},
               {"g22v5 ts0 cnt[2] 42 f1 t1000000000000"}},
    DecodeCase{"CounterAndFrozenCounter", {20, 6, 0x00, 1, 1, 0x10, 0x00, 21, 9, 0x00, 1, 1, 0x20, 0, 0, 0},
               {"g20v6 ts2 cnt[1] 16 f1 t0", "g21v9 ts2 fcnt[1] 32 f1 t0"}},
    DecodeCase{"AnalogsOfEveryWidth", {30, 1, 0x00, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                                       30, 2, 0x00, 1, 1, 0x01, 0x00, 0x80,
                                       30, 5, 0x00, 2, 2, 0x01, 0x00, 0x00, 0xC0, 0x3F,
                                       30, 6, 0x00, 3, 3, 0x01, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
               {"g30v1 ts2 ai[0] -1 f1 t0", "g30v2 ts2 ai[1] -32768 f1 t0", "g30v5 ts2 ai[2] 1.5 f1 t0", "g30v6 ts2 ai[3] 2.5 f1 t0"}},
    DecodeCase{"AnalogEventFloatWithTime", {32, 7, 0x17, 1, 5, 0x01, 0x00, 0x00, 0x20, 0x41, 0x01, 0, 0, 0, 0, 0},
               {"g32v7 ts0 ai[5] 10 f1 t1"}},
    DecodeCase{"OutputStatus", {10, 2, 0x00, 0, 0, 0x81, 40, 2, 0x00, 0, 0, 0x01, 0x05, 0x00},
               {"g10v2 ts2 bos[0] 1 f129", "g40v2 ts2 aos[0] 5 f1"}},
    DecodeCase{"BinaryCommandEvents", {13, 1, 0x17, 2, 3, 0x80, 4, 0x04},
               {"g13v1 ts2 bce[3] 1 s0 t0", "g13v1 ts2 bce[4] 0 s4 t0"}},
    DecodeCase{"AnalogCommandEvent", {43, 2, 0x28, 1, 0, 6, 0, 0x01, 0x64, 0x00},
               {"g43v2 ts2 ace[6] 100 s1 t0"}},
    DecodeCase{"OctetStringSizedByVariation", {110, 3, 0x00, 0, 1, 'a', 'b', 'c', 'd', 'e', 'f'},
               {"g110v3 ts2 oct[0] 3", "g110v3 ts2 oct[1] 3"}},
    DecodeCase{"TimeAndInterval", {50, 4, 0x07, 1, 1, 0, 0, 0, 0, 0, 10, 0, 0, 0, 3}, {"g50v4 ts0 tai[0] 1 i10 u3"}},
    DecodeCase{"SecurityStatistic", {122, 1, 0x17, 1, 2, 0x01, 0x01, 0x00, 0x07, 0, 0, 0}, {"g122v1 ts2 ss[2] 1 c7"}},
    DecodeCase{"EchoAndDelayAreWalkedSilently", {12, 1, 0x28, 1, 0, 1, 0, 3, 1, 100, 0, 0, 0, 100, 0, 0, 0, 0,
                                                 52, 2, 0x07, 1, 5, 0, 11, 1, 0x00, 0, 0, 0x81},
               {"g11v1 ts2 bos[0] 1 f129"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The result names the first thing that must stop the decoding, so each input should contain just
// one fault.
struct ErrorCase {
    const char* name;
    Bytes objects;
    ParseResult result;
};

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, NothingReachesTheHandler) {
    dnp3test::RecordingHandler handler;
    const auto& c = GetParam();
    EXPECT_EQ(c.result, DecodeMeasurements(c.objects.data(), c.objects.size(), handler));
    // A fault behind a good header must still leave the handler untouched, so the codec has to
    // check the whole input before its first callback.
    EXPECT_TRUE(handler.lines.empty());
    EXPECT_EQ(0, handler.starts);
}

// The short cases stop at different stages. In ShortObjects the range 0 to 1 asks for two objects
// of five octets, ten in all, and only five follow. In PrefixedPackedObjects an index prefix is
// asked for values that are packed as single bits.
INSTANTIATE_TEST_SUITE_P(Table, DecodeErrors, ::testing::Values(
    // A good header first: the whole fragment is still refused.
    ErrorCase{"UnknownObjectAfterGoodHeader", {1, 2, 0x00, 0, 0, 0x81, 99, 1, 0x00, 0, 0}, ParseResult::UNKNOWN_OBJECT},
    ErrorCase{"UnknownVariation", {30, 9, 0x00, 0, 0}, ParseResult::UNKNOWN_OBJECT},
    ErrorCase{"UnknownQualifier", {30, 1, 0x5B, 1}, ParseResult::UNKNOWN_QUALIFIER},
    ErrorCase{"PrefixedPackedObjects", {1, 1, 0x17, 1, 0, 0x01}, ParseResult::INVALID_QUALIFIER},
    ErrorCase{"ShortHeader", {30, 1}, ParseResult::NOT_ENOUGH_DATA_FOR_HEADER},
    ErrorCase{"ShortRange", {30, 1, 0x01, 0, 0}, ParseResult::NOT_ENOUGH_DATA_FOR_RANGE},
    ErrorCase{"ShortObjects", {30, 1, 0x00, 0, 1, 0x01, 0, 0, 0, 0}, ParseResult::NOT_ENOUGH_DATA_FOR_OBJECTS},
    ErrorCase{"StopBeforeStart", {30, 1, 0x00, 2, 1}, ParseResult::BAD_START_STOP},
    ErrorCase{"OctetStringOfLengthZero", {110, 0, 0x00, 0, 0}, ParseResult::UNKNOWN_OBJECT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectCodec, CommandEchoGivesIndexAndStatus) {
    // Each block is 13 octets: a two-octet index, then control code, count, on-time, off-time and,
    // as the last octet, the status.
    Bytes objects = {12, 1, 0x28, 2, 0, 1, 0, 3, 1, 100, 0, 0, 0, 100, 0, 0, 0, 0,
                     2, 1, 4, 1, 100, 0, 0, 0, 100, 0, 0, 0, 4};
    auto echo = ParseCommandEcho(objects.data(), objects.size());
    ASSERT_TRUE(echo);
    ASSERT_EQ(2u, echo->size());
    EXPECT_EQ(1, (*echo)[0].index);
    EXPECT_EQ(ControlCode::LATCH_ON, (*echo)[0].crob.functionCode);
    EXPECT_EQ(CommandStatus::SUCCESS, (*echo)[0].crob.status);
    // The index octets 2, 1 are 2 + 1 * 256 = 258, which shows that the high octet is used.
    EXPECT_EQ(258, (*echo)[1].index);
    EXPECT_EQ(CommandStatus::NOT_SUPPORTED, (*echo)[1].crob.status);
    // An analog input is well formed but no command echo, so no result may come back.
    Bytes other = {30, 1, 0x00, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(ParseCommandEcho(other.data(), other.size()));
}

TEST(ObjectCodec, DelayInSecondsOrMilliseconds) {
    // Variation 1 counts seconds, so 2 becomes 2000 ms. Variation 2 is already in milliseconds:
    // 0x2C, 0x01 is 0x012C = 300.
    Bytes coarse = {52, 1, 0x07, 1, 2, 0};
    Bytes fine = {52, 2, 0x07, 1, 0x2C, 0x01};
    EXPECT_EQ(2000u, ParseDelay(coarse.data(), coarse.size()).value());
    EXPECT_EQ(300u, ParseDelay(fine.data(), fine.size()).value());
    Bytes none;
    EXPECT_FALSE(ParseDelay(none.data(), none.size()).has_value());
}
