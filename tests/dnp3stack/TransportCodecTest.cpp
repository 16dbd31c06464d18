/*
 * Checks both directions of the transport layer: cutting a fragment into segments and joining
 * segments again. In the expected bytes a segment starts with one header octet, 0x80 marking the
 * last segment, 0x40 the first, and the low six bits a sequence number. The table at the end feeds
 * hand-written segments to a new reassembler per row and compares delivered fragments and the drop
 * count.
 */
#include "dnp3stack/TransportCodec.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Gateway::Dnp3Stack;

// 600 bytes split into 249, 249 and 102, each plus a header octet. Starting at 62, the sequence
// runs 62, 63, 0 and leaves seq at 1 for the next fragment.
TEST(TransportCodec, SegmentsCarryFirFinAndRunningSequence) {
    std::vector<uint8_t> fragment(600);
    std::iota(fragment.begin(), fragment.end(), 0);
    uint8_t seq = 62;
    auto segments = SegmentFragment(fragment, seq);
    ASSERT_EQ(3u, segments.size());
    EXPECT_EQ(0x40 | 62, segments[0][0]);
    EXPECT_EQ(63, segments[1][0]);
    EXPECT_EQ(0x80 | 0, segments[2][0]);
    EXPECT_EQ(250u, segments[0].size());
    EXPECT_EQ(600u - 2 * 249 + 1, segments[2].size());
    EXPECT_EQ(1, seq);

    TransportReassembler rx;
    std::optional<std::vector<uint8_t>> out;
    // Each pass overwrites out, so the check below sees what the last segment returned.
    for (const auto& s : segments) out = rx.Receive(s.data(), s.size());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(fragment, *out);
}

// 0xC5 is 0x80 | 0x40 | 5: first and last at once, with no payload.
TEST(TransportCodec, EmptyFragmentIsOneSegment) {
    uint8_t seq = 5;
    auto segments = SegmentFragment(nullptr, 0, seq);
    ASSERT_EQ(1u, segments.size());
    EXPECT_EQ(std::vector<uint8_t>{0xC5}, segments[0]);
}

struct ReassemblyCase {
    const char* name;
    std::vector<std::vector<uint8_t>> segments;
    std::vector<std::vector<uint8_t>> fragments;  // delivered, in order
    uint64_t dropped;
};

class Reassembly : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(Reassembly, Table) {
    // A limit of 8 makes the Overflow row fail on 5 + 4 = 9 payload bytes.
    TransportReassembler rx(8);
    std::vector<std::vector<uint8_t>> got;
    for (const auto& s : GetParam().segments)
        if (auto f = rx.Receive(s.data(), s.size())) got.push_back(*f);
    EXPECT_EQ(GetParam().fragments, got);
    EXPECT_EQ(GetParam().dropped, rx.Stats().droppedSegments);
}

// In SequenceBreak 0x41 carries sequence 1 and 0x83 carries 3 where 2 is due, so both count as
// dropped and 0xC0 starts afresh.
INSTANTIATE_TEST_SUITE_P(Table, Reassembly, ::testing::Values(
    ReassemblyCase{"Single", {{0xC0, 1, 2}}, {{1, 2}}, 0},
    ReassemblyCase{"TwoParts", {{0x41, 1}, {0x82, 2}}, {{1, 2}}, 0},
    ReassemblyCase{"MiddleWithoutFirst", {{0x05, 1}, {0xC0, 9}}, {{9}}, 1},
    ReassemblyCase{"SequenceBreak", {{0x41, 1}, {0x83, 2}, {0xC0, 7}}, {{7}}, 2},
    ReassemblyCase{"NewFirstRestarts", {{0x41, 1}, {0xC7, 3}}, {{3}}, 1},
    ReassemblyCase{"Overflow", {{0x40, 1, 2, 3, 4, 5}, {0x81, 6, 7, 8, 9}}, {}, 1},
    ReassemblyCase{"EmptySegment", {{}}, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });
