// FT1.2 frames as the serial links scan them from the front of a receive stream and build them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iec60870/Ft12Frame.h"
#include "support/Hex.h"

using lumox::test::HexBytes;
using lumox::test::HexOf;

namespace {

// Builds a frame in a buffer of the greatest frame length and returns only the octets the builder
// reports as written, as hex text, so a test can compare it directly or turn it back into octets
// for a scan.
std::string Variable(uint8_t control, uint32_t address, uint32_t addressLength, const std::vector<uint8_t>& asdu) {
    std::vector<uint8_t> out(ft12::kMaxFrame);
    const uint32_t n = ft12::BuildVariable(out.data(), control, address, addressLength, asdu.data(),
                                           static_cast<uint32_t>(asdu.size()));
    return HexOf(out.data(), n);
}

}  // namespace

TEST(Ft12Frame, ScanTellsEachFormAndEachFault) {
    struct Case {
        const char* bytes;
        uint32_t addressLength;
        ft12::Status status;
        // The length counts from the front of the stream and leaves out what follows the frame:
        // "E5 10" gives 1. It is 0 for each status that yields no whole frame.
        uint32_t length, control, address, asduOffset, asduLength;
    };
    using S = ft12::Status;
    // The checksum is the low octet of the sum from the control octet to the last ASDU octet:
    // 53+01+AA+BB+CC = 285 hex, so 85. The length octet 05 counts the same span, and six framing
    // octets make the frame 11 long. The ASDU starts at 5 plus the address length, so at 6 or 7.
    const Case cases[] = {
        {"", 1, S::Empty, 0, 0, 0, 0, 0},
        {"E5", 1, S::Single, 1, 0, 0, 0, 0},
        {"E5 10", 1, S::Single, 1, 0, 0, 0, 0},
        {"10 49 01 4A 16", 1, S::Fixed, 5, 0x49, 1, 0, 0},
        {"10 49 01 4A 16 E5", 1, S::Fixed, 5, 0x49, 1, 0, 0},
        {"10 49 34 12 8F 16", 2, S::Fixed, 6, 0x49, 0x1234, 0, 0},
        {"10 49 01 4A", 1, S::Incomplete, 0, 0, 0, 0, 0},
        {"10 49 01 4B 16", 1, S::BadChecksum, 0, 0, 0, 0, 0},
        {"10 49 01 4A 17", 1, S::BadEnd, 0, 0, 0, 0, 0},
        {"68 05 05 68 53 01 AA BB CC 85 16", 1, S::Variable, 11, 0x53, 1, 6, 3},
        {"68 05 05 68 53 01 00 AA BB B9 16", 2, S::Variable, 11, 0x53, 1, 7, 2},
        {"68 05 05 68 53 01 AA BB", 1, S::Incomplete, 0, 0, 0, 0, 0},
        {"68 05", 1, S::Incomplete, 0, 0, 0, 0, 0},
        {"68 05 06 68 53 01 AA BB CC 85 16", 1, S::BadHeader, 0, 0, 0, 0, 0},
        {"68 05 05 10 53 01 AA BB CC 85 16", 1, S::BadHeader, 0, 0, 0, 0, 0},
        {"68 01 01 68 53 53 16", 1, S::BadHeader, 0, 0, 0, 0, 0},  // no room for the address
        {"68 05 05 68 53 01 AA BB CC 86 16", 1, S::BadChecksum, 0, 0, 0, 0, 0},
        {"68 05 05 68 53 01 AA BB CC 85 10", 1, S::BadEnd, 0, 0, 0, 0, 0},
        {"00 10 49 01 4A 16", 1, S::Noise, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto bytes = HexBytes(c.bytes);
        // The address length has to be passed in because the frame does not carry it: with one
        // address octet instead of two, the 00 after 01 would count as ASDU.
        const ft12::Frame f = ft12::Scan(bytes.data(), static_cast<uint32_t>(bytes.size()), c.addressLength);
        EXPECT_EQ(f.status, c.status) << c.bytes;
        EXPECT_EQ(f.length, c.length) << c.bytes;
        // The zeros in the remaining columns of the other rows are fillers, not expectations.
        if (f.status != S::Fixed && f.status != S::Variable) continue;
        EXPECT_EQ(f.control, c.control) << c.bytes;
        EXPECT_EQ(f.address, c.address) << c.bytes;
        EXPECT_EQ(f.asduOffset, c.asduOffset) << c.bytes;
        EXPECT_EQ(f.asduLength, c.asduLength) << c.bytes;
    }
}

TEST(Ft12Frame, BuiltFramesScanBackWhole) {
    EXPECT_EQ(Variable(0x53, 1, 1, {0xAA, 0xBB, 0xCC}), "68 05 05 68 53 01 AA BB CC 85 16");
    uint8_t fixed[8];
    EXPECT_EQ(HexOf(fixed, ft12::BuildFixed(fixed, 0x49, 0x1234, 2)), "10 49 34 12 8F 16");
    // The checksum covers the address as sent, not as passed: 0B+FF = 10A hex, so 0A.
    EXPECT_EQ(HexOf(fixed, ft12::BuildFixed(fixed, 0x0B, 0x1FF, 1)), "10 0B FF 0A 16");  // the low octet only

    // L = 255, the longest frame: 253 octets of ASDU with one address octet, 252 with two.
    for (uint32_t addressLength : {1u, 2u}) {
        // L counts control, address and ASDU, 1+1+253 or 1+2+252, so both address lengths give a
        // frame of 255+6 = 261 octets.
        const std::vector<uint8_t> asdu(ft12::MaxAsdu(addressLength), 0x5A);
        const auto frame = HexBytes(Variable(0x73, 3, addressLength, asdu));
        ASSERT_EQ(frame.size(), ft12::kMaxFrame) << addressLength;
        EXPECT_EQ(frame[1], 255);
        const ft12::Frame f = ft12::Scan(frame.data(), static_cast<uint32_t>(frame.size()), addressLength);
        EXPECT_EQ(f.status, ft12::Status::Variable);
        EXPECT_EQ(f.asduLength, asdu.size());
        uint8_t out[ft12::kMaxFrame];
        const std::vector<uint8_t> tooLong(asdu.size() + 1, 0x5A);
        // One more octet would need L = 256, which a single length octet cannot hold; the builder
        // answers with 0 octets.
        EXPECT_EQ(ft12::BuildVariable(out, 0x73, 3, addressLength, tooLong.data(), static_cast<uint32_t>(tooLong.size())), 0u);
    }
}

TEST(Ft12Frame, FrameCountBitTellsNewFramesFromRepetitions) {
    struct Step {
        uint8_t control;
        bool isNew;
        uint8_t expectedAfter;
    };
    // FCV 0x10, FCB 0x20.
    const std::vector<Step> steps = {
        {0x73, true, 0},   // undetermined: either bit
        {0x73, false, 0},  // the same bit again: a repetition
        {0x53, true, 1},
        {0x53, false, 1},
        {0x43, true, 255},  // no FCV: new, and the expectation is forgotten
        {0x53, true, 1},
        {0x73, true, 0},
    };
    ft12::FrameCountBit fcb;
    EXPECT_EQ(fcb.Expected(), ft12::FrameCountBit::kUndetermined);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Accept moves the expectation on, so it is called once a step and before Expected is
        // read.
        EXPECT_EQ(fcb.Accept(steps[i].control), steps[i].isNew) << i;
        EXPECT_EQ(fcb.Expected(), steps[i].expectedAfter) << i;
    }
}
