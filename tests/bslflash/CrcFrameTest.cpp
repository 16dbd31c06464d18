// CRC, command frames and the judgement of replies.
#include <gtest/gtest.h>

#include <string>

#include "BslSimulator.h"
#include "bslflash/BslFrame.h"
#include "bslflash/Crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using bsltest::WithCrc;

// Holds both CRC routines to the same fixed values. The other tests build replies with one and
// check frames with the other, so each has to be right by itself.
TEST(Crc, KnownValues)
{
    struct Case {
        std::string data;
        std::uint16_t crc;
    };
    // Check values of CRC-16-CCITT with initial value 0xFFFF.
    for (const Case& c : {Case{"", 0xFFFF}, Case{"123456789", 0x29B1}, Case{"A", 0xB915}}) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.data.data());
        EXPECT_EQ(bsl::Crc16Ccitt(p, c.data.size()), c.crc) << c.data;
        EXPECT_EQ(bsltest::SimCrc(p, c.data.size()), c.crc) << c.data;
    }
}

TEST(Frame, SizesLengthAndCrcCoverage)
{
    bsl::Password password;
    password.fill(0xFF);
    const Bytes block(200, 0x5A);
    struct Case {
        Bytes frame;
        std::size_t size;
        std::uint8_t command;
    };
    // The sizes are five framing bytes plus the length: 1 + 32 for the password, 1 + 3 + 200 and 1
    // + 3 + 1 for writes, and 1 + 3 + 2 for a read request.
    for (const Case& c : {Case{bsl::BuildPasswordFrame(password), 38, 0x11},
                          Case{bsl::BuildRxDataBlockFrame(0x12345, block.data(), 200), 209, 0x10},
                          Case{bsl::BuildRxDataBlockFrame(0x4400, block.data(), 1), 10, 0x10},
                          Case{bsl::BuildTxDataBlockFrame(0x1A04, 2), 11, 0x18}}) {
        // Stops the test on a wrong size, since the checks below index up to the end of the frame.
        ASSERT_EQ(c.frame.size(), c.size);
        EXPECT_EQ(c.frame[0], 0x80);
        const std::size_t length = c.frame[1] | (c.frame[2] << 8);
        EXPECT_EQ(length, c.size - 5);  // the CRC covers command byte and data: 33 and 204 bytes
        EXPECT_EQ(c.frame[3], c.command);
        // Uses the simulator's CRC, so an error in the loader's own routine cannot confirm itself.
        const std::uint16_t crc = bsltest::SimCrc(c.frame.data() + 3, length);
        EXPECT_EQ(c.frame[c.size - 2], crc & 0xFF);
        EXPECT_EQ(c.frame[c.size - 1], crc >> 8);
    }
    EXPECT_EQ(bsl::BuildRxDataBlockFrame(0x12345, block.data(), 200)[4], 0x45);  // address low byte first
    EXPECT_EQ(bsl::BuildRxDataBlockFrame(0x12345, block.data(), 200)[6], 0x01);
    const Bytes tx = bsl::BuildTxDataBlockFrame(0x1A04, 200);
    // Three address bytes, low first, are followed by the read length in two bytes.
    EXPECT_EQ(Bytes(tx.begin() + 4, tx.begin() + 9), (Bytes{0x04, 0x1A, 0x00, 200, 0x00}));
}

TEST(Reply, StatusReplies)
{
    using bsl::ReplyVerdict;
    const Bytes good = WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x00});
    Bytes badCrc = good;
    badCrc[7] ^= 1;
    struct Case {
        Bytes reply;
        std::size_t received;
        ReplyVerdict verdict;
    };
    // The single 0x51 is judged as not acknowledged although it is also too short, so that byte
    // counts before the size does. A wrong second byte alone is enough for a bad header here,
    // unlike in data replies.
    const std::vector<Case> cases = {
        {good, 8, ReplyVerdict::Good},
        {good, 7, ReplyVerdict::Incomplete},
        {good, 0, ReplyVerdict::Incomplete},
        {badCrc, 8, ReplyVerdict::BadCrc},
        {{0x51}, 1, ReplyVerdict::NotAcknowledged},
        {WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x05}), 8, ReplyVerdict::BadStatus},
        {WithCrc({0x00, 0x81, 0x02, 0x00, 0x3B, 0x00}), 8, ReplyVerdict::BadHeader},
        {WithCrc({0x00, 0x80, 0x02, 0x00, 0x3A, 0x00}), 8, ReplyVerdict::BadHeader},
        {WithCrc({0x00, 0x80, 0x02, 0x00, 0x0D, 0x00}), 8, ReplyVerdict::BadHeader},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Bytes buffer = cases[i].reply;
        // The padding keeps reads past a short reply inside the buffer. The received count must
        // decide instead: with 7 of 8 the last byte is present in the buffer, yet the reply is
        // incomplete.
        buffer.resize(16, 0);
        EXPECT_EQ(bsl::JudgeStatusReply(buffer.data(), cases[i].received), cases[i].verdict) << i;
    }
}

// For two requested bytes a full reply has nine: four of prefix, 0x3A, the data and the CRC.
TEST(Reply, DataReplies)
{
    using bsl::ReplyVerdict;
    const Bytes good = WithCrc({0x00, 0x80, 0x03, 0x00, 0x3A, 0x0D, 0x0A});
    // The first two bytes lie outside the CRC, so these variants differ from the good reply in the
    // header alone.
    Bytes ackOnlyDiffers = WithCrc({0x07, 0x80, 0x03, 0x00, 0x3A, 0x0D, 0x0A});
    Bytes secondDiffers = WithCrc({0x00, 0x11, 0x03, 0x00, 0x3A, 0x0D, 0x0A});
    struct Case {
        Bytes reply;
        std::size_t received;
        ReplyVerdict verdict;
    };
    // The locked reply has only eight bytes but is reported as a bad length, not as incomplete:
    // its length field says 2 where 3 is needed, and that outweighs the missing byte.
    const std::vector<Case> cases = {
        {good, 9, ReplyVerdict::Good},
        {ackOnlyDiffers, 9, ReplyVerdict::Good},  // refused only when both first bytes are wrong
        {secondDiffers, 9, ReplyVerdict::Good},
        {WithCrc({0x51, 0x00, 0x03, 0x00, 0x3A, 0x0D, 0x0A}), 9, ReplyVerdict::BadHeader},
        {good, 8, ReplyVerdict::Incomplete},
        {WithCrc({0x00, 0x80, 0x02, 0x00, 0x3B, 0x04}), 8, ReplyVerdict::BadLength},  // locked
        {{0x00, 0x80, 0x03, 0x00, 0x3A, 0x0D, 0x0A, 0x00, 0x00}, 9, ReplyVerdict::BadCrc},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Bytes buffer = cases[i].reply;
        buffer.resize(16, 0);
        EXPECT_EQ(bsl::JudgeDataReply(buffer.data(), cases[i].received, 2), cases[i].verdict) << i;
    }
}

}  // namespace
