/*
 * Tests the link layer's CRC, frame encoder and stream parser. Table cases compare encoded frames
 * with written-out octets and parse them back to the same header and user data. The other tests
 * feed one parser a stream with noise, flipped bits, a wrong length or a cut frame, then check
 * which frames come out and which counter moved. The parser keeps its state between Feed calls, so
 * the same stream must give the same frames however it is divided.
 */
#include "dnp3stack/Crc.h"
#include "dnp3stack/LinkFrame.h"
#include "dnp3stack/Types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Gateway::Dnp3Stack;

namespace {
// Reads two digits at a time and skips spaces between pairs. The loop needs two characters, so a
// single digit left at the end is dropped; text that is not hexadecimal makes stoi throw.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') { ++i; continue; }
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The parser belongs to the caller, who can read its counters afterwards.
std::vector<LinkFrame> ParseAll(LinkParser& parser, const std::vector<uint8_t>& bytes) {
    std::vector<LinkFrame> frames;
    parser.Feed(bytes.data(), bytes.size(), [&](const LinkFrame& f) { frames.push_back(f); });
    return frames;
}
}  // namespace

TEST(Crc, CheckValueOfTheDigitString) {
    const std::string digits = "123456789";
    EXPECT_EQ(0xEA82, Crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()));
}

// user and wire are hexadecimal text for Hex, and fcv is stored in the header's fcvDfc field.
struct FrameCase {
    const char* name;
    bool dir, prm, fcb, fcv;
    uint8_t function;
    uint16_t dest, src;
    std::string user;
    std::string wire;
};

class LinkFrameEncoding : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LinkFrameEncoding, EncodesAndParsesBack) {
    const auto& c = GetParam();
    LinkHeader h;
    h.dir = c.dir; h.prm = c.prm; h.fcb = c.fcb; h.fcvDfc = c.fcv; h.function = c.function;
    h.destination = c.dest; h.source = c.src;
    auto user = Hex(c.user);
    auto wire = EncodeLinkFrame(h, user);
    EXPECT_EQ(Hex(c.wire), wire);
    LinkParser parser;
    auto frames = ParseAll(parser, wire);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(h.Control(), frames[0].header.Control());
    EXPECT_EQ(c.dest, frames[0].header.destination);
    EXPECT_EQ(c.src, frames[0].header.source);
    EXPECT_EQ(user, frames[0].userData);
}

// The third octet counts five header octets plus the user data: 0x05 with none, 0x16 for 17. The
// control octet adds 0x80 for dir, 0x40 for prm and the function, so function 9 gives 0xC9.
// Addresses go low octet first, 1024 as 00 04. Every 16 user octets are followed by their own CRC,
// so the 17th, 0x11, stands in a second block with CRC CA 7B.
INSTANTIATE_TEST_SUITE_P(Table, LinkFrameEncoding, ::testing::Values(
    // Reset of the link states from master 1024 to outstation 1.
    FrameCase{"ResetLinkStates", true, true, false, false, 0, 1, 1024, "", "05 64 05 C0 01 00 00 04 E9 21"},
    // Request of the link status, the keep-alive.
    FrameCase{"RequestLinkStatus", true, true, false, false, 9, 1, 1024, "", "05 64 05 C9 01 00 00 04 A6 57"},
    // An unconfirmed user-data frame with a class 0 read in it (17 user bytes: two data blocks).
    FrameCase{"UnconfirmedUserDataTwoBlocks", true, true, false, false, 4, 1024, 1,
              "C0 C1 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 00 11",
              "05 64 16 C4 00 04 01 00 5E 90 C0 C1 01 3C 02 06 3C 03 06 3C 04 06 3C 01 06 00 F5 B6 11 CA 7B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkParser, FindsFramesSplitAcrossReadsAndSkipsNoise) {
    LinkHeader h;
    h.function = 0x0B;
    h.destination = 1;
    h.source = 1024;
    auto frame = EncodeLinkFrame(h, nullptr, 0);
    // The noise ends in 0x05, the first start octet, and the frame begins with 0x05 0x64. After
    // the failed match the parser must take the second 0x05 as a new start, or it loses the frame.
    // Only the four noise octets may count as discarded.
    std::vector<uint8_t> stream = {0x00, 0x05, 0x11, 0x05};
    stream.insert(stream.end(), frame.begin(), frame.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    LinkParser parser;
    int count = 0;
    // b is a copy that lasts for one pass of the loop, so the parser has to store the octet itself
    // and not its address.
    for (uint8_t b : stream) parser.Feed(&b, 1, [&](const LinkFrame& f) {
        ++count;
        EXPECT_EQ(LinkFunction::SEC_LINK_STATUS, f.header.Function());
    });
    EXPECT_EQ(2, count);
    EXPECT_EQ(4u, parser.Stats().discardedBytes);
}

// counter points to the statistics member that the damage must raise, so one test body serves both
// header and block errors.
struct DamageCase {
    const char* name;
    size_t offset;  // byte flipped in a frame with 20 user bytes
    uint64_t LinkParserStats::*counter;
};

class LinkParserDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LinkParserDamage, DropsDamagedFrameCountsItAndFindsTheNext) {
    const LinkHeader h = LinkHeader::FromControl(0x44, 1, 2);  // unconfirmed user data
    // The filler holds no start octets, so a parser searching through the damaged frame's data
    // finds no false start there.
    std::vector<uint8_t> user(20, 0xAB);
    auto bad = EncodeLinkFrame(h, user);
    bad[GetParam().offset] ^= 0x01;
    auto good = EncodeLinkFrame(h, user);
    bad.insert(bad.end(), good.begin(), good.end());
    LinkParser parser;
    auto frames = ParseAll(parser, bad);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(user, frames[0].userData);
    EXPECT_EQ(1u, parser.Stats().*GetParam().counter);
}

// With 20 user octets the header takes offsets 0 to 9, the first block 10 to 25 with its CRC at 26
// and 27, and the second block 28 to 31. 10 + 18 + 4 = 32 is therefore the first octet of the
// second CRC.
INSTANTIATE_TEST_SUITE_P(Table, LinkParserDamage, ::testing::Values(
    DamageCase{"HeaderCrc", 8, &LinkParserStats::headerCrcErrors},
    DamageCase{"Control", 3, &LinkParserStats::headerCrcErrors},
    DamageCase{"FirstBlock", 12, &LinkParserStats::bodyCrcErrors},
    DamageCase{"SecondBlockCrc", 10 + 18 + 4, &LinkParserStats::bodyCrcErrors}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkParser, LengthBelowFiveIsCounted) {
    std::vector<uint8_t> bytes = {0x05, 0x64, 0x04, 0xC0, 0x01, 0x00, 0x00, 0x04};
    // The CRC is right for these eight octets, so the frame gets past the CRC check and fails on
    // its length. Five is the least possible, as control and two addresses are counted.
    uint16_t crc = Crc16(bytes.data(), bytes.size());
    bytes.push_back(uint8_t(crc & 0xFF));
    bytes.push_back(uint8_t(crc >> 8));
    LinkParser parser;
    EXPECT_TRUE(ParseAll(parser, bytes).empty());
    EXPECT_EQ(1u, parser.Stats().badLength);
}

TEST(LinkFrame, RejectsOversizedUserData) {
    std::vector<uint8_t> user(kLinkMaxUserData + 1);
    EXPECT_THROW(EncodeLinkFrame(LinkHeader{}, user), Dnp3Error);
    // One octet fewer is exactly the limit, which must be accepted and give the largest frame.
    user.pop_back();
    EXPECT_EQ(kLinkMaxFrameSize, EncodeLinkFrame(LinkHeader{}, user).size());
}

// A frame whose sender stopped half-way: its damaged block is found as soon as the bytes behind
// it complete the block, and the good frames that follow are delivered, also byte by byte.
TEST(LinkParser, CutShortFrameDoesNotSwallowTheFramesBehindIt) {
    const LinkHeader h = LinkHeader::FromControl(0x44, 1, 1024);  // unconfirmed user data
    auto cut = EncodeLinkFrame(h, std::vector<uint8_t>(40, 0x5A));
    // The header announces 40 user octets, but only seven of the first block remain. The block
    // needs 18 with its CRC, so the parser takes 11 of the 17 octets of the next frame before it
    // sees the error. It must search those again, or the first good frame is lost.
    cut.resize(kLinkHeaderSize + 7);
    const std::vector<uint8_t> first = {0xC0, 0xC1, 0x81, 0x00, 0x00};
    const std::vector<uint8_t> second(30, 0x33);
    auto bytes = cut;
    for (const auto& user : {first, second}) {
        auto f = EncodeLinkFrame(h, user);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    // The stream is read whole, octet by octet, and in sevens. Its 78 octets make eleven reads of
    // seven and a last one of a single octet, which is why the size is capped with min.
    for (size_t piece : {bytes.size(), size_t(1), size_t(7)}) {
        LinkParser parser;
        std::vector<LinkFrame> frames;
        for (size_t at = 0; at < bytes.size(); at += piece)
            parser.Feed(bytes.data() + at, std::min(piece, bytes.size() - at),
                        [&](const LinkFrame& f) { frames.push_back(f); });
        ASSERT_EQ(2u, frames.size()) << "reads of " << piece;
        EXPECT_EQ(first, frames[0].userData);
        EXPECT_EQ(second, frames[1].userData);
        EXPECT_EQ(1u, parser.Stats().bodyCrcErrors);
        // The search after the bad block must land on the real start of the next frame, without
        // trying a false header on the way.
        EXPECT_EQ(0u, parser.Stats().headerCrcErrors);
    }
}
