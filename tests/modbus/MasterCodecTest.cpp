// The master's pure codecs: address notation, register decoding, analog output encoding.
#include <cmath>

#include <gtest/gtest.h>

#include "FramingDoubles.h"
#include "modbus/MasterCodec.h"

using namespace Gateway::Protocol::Modbus;
using lumox::test::Hex;

namespace {

// Holds up to 16 bytes; the longest values decoded here take 8.
Gateway::Port::BufferTemplate<16> BufferOf(const std::string& hex) {
    Gateway::Port::BufferTemplate<16> b;
    for (uint8_t x : Hex(hex)) b.Push(x);
    return b;
}

}  // namespace

// The leading digit of a five- or six-digit address selects the function code, and the rest is the
// offset as it stands: 30100 gives function 4 and offset 100, and 300004 gives 4 and 4. Small
// numbers such as 16 are coils, function 1. Addresses outside the known ranges, such as 29999 and
// 50000, fall back to function 3.
TEST(MasterCodecTest, AddressNotation) {
    struct Case {
        uint32_t start;
        uint8_t functionCode;
        uint32_t offset;
    } cases[] = {
        {0, 1, 0},          {16, 1, 16},         {10000, 2, 0},   {10004, 2, 4},      {40000, 3, 0},
        {30100, 4, 100},    {29999, 3, 9999},    {50000, 3, 0},   {100000, 2, 0},     {400001, 3, 1},
        {300004, 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FunctionCodeForAddress(c.start), c.functionCode) << c.start;
        EXPECT_EQ(WireOffset(c.start), c.offset) << c.start;
    }
    // A register is two bytes, so these counts must agree with the sizes 2, 4, 8 and 2 that
    // decoding reports for the same codes.
    EXPECT_EQ(RegistersPerAnalogInput(0), 1u);
    EXPECT_EQ(RegistersPerAnalogInput(13), 2u);
    EXPECT_EQ(RegistersPerAnalogInput(10), 4u);
    EXPECT_EQ(RegistersPerAnalogInput(16), 1u);
}

// The float 1.0 is 3F 80 00 00 with the highest byte first, so its rows show the byte order of
// each code: 4 has the two words swapped, 5 all four bytes reversed, 6 the bytes swapped within
// each word. Code 1 is the plain order, and with inverted set it reads swapped words.
TEST(MasterCodecTest, AnalogDecodingTable) {
    struct Case {
        int code;
        bool inverted;
        const char* bytes;
        double value;
        // The number of bytes the value takes up in the buffer.
        uint32_t size;
    } cases[] = {
        {0, false, "FF FE", -2, 2},
        {7, false, "FF FE", 65534, 2},
        {16, false, "80 00", -32768, 2},
        {13, false, "00 00 01 00", 256, 4},
        {4, false, "00 00 3F 80", 1.0, 4},
        {5, false, "00 00 80 3F", 1.0, 4},
        {6, false, "80 3F 00 00", 1.0, 4},
        {1, true, "00 00 3F 80", 1.0, 4},
        {1, false, "3F 80 00 00", 1.0, 4},
        {3, false, "C0 00 00 00", -2.0, 4},
        {2, false, "FF FE FF FF", -2, 4},
        // 32-bit integers arrive exactly, also beyond 2^24.
        {13, false, "01 00 00 01", 16777217, 4},
        {14, false, "FF FF FF FF", 4294967295.0, 4},
        {15, false, "00 01 00 02", 131073, 4},
        {8, false, "FF FF FF FF FF FF FF FE", -2, 8},
        {9, false, "3F F0 00 00 00 00 00 00", 1.0, 8},
        {11, false, "3F F0 00 00 00 00 00 00", 1.0, 8},
        {10, false, "00 00 00 00 00 00 3F F0", 1.0, 8},
        {12, false, "00 00 00 00 00 00 3F F0", 1.0, 8},
    };
    for (const auto& c : cases) {
        auto data = BufferOf(c.bytes);
        DecodedAnalog d = DecodeAnalog(data, 0, c.code, c.inverted);
        // A detour through float would turn 16777217 into 16777216, which this comparison in
        // double notices.
        EXPECT_DOUBLE_EQ(d.value, c.value) << "code " << c.code << " " << c.bytes;
        EXPECT_EQ(d.size, c.size) << "code " << c.code;
    }
    // The device variant: 5 and 6 are plain and word-swapped floats, no 64-bit codes.
    auto plain = BufferOf("3F 80 00 00");
    EXPECT_DOUBLE_EQ(DecodeAnalogVip(plain, 0, 5, false).value, 1.0);
    auto swapped = BufferOf("00 00 3F 80");
    EXPECT_DOUBLE_EQ(DecodeAnalogVip(swapped, 0, 6, false).value, 1.0);
    // Code 9 takes 8 bytes in DecodeAnalog, but here it is handled as a single 16-bit register.
    EXPECT_EQ(DecodeAnalogVip(swapped, 0, 9, false).size, 2u);
}

// The top byte is a signed power of ten and the lower 24 bits are the mantissa, signed or not by
// the second argument. 0xFEFFFFFF is exponent -2 with mantissa -1, so -0.01; unsigned, the
// mantissa is 16777215 and the value 167772.15. 0x0200000C is 12 times 100. The two output
// pointers may be left out.
TEST(MasterCodecTest, Mc7x0Formats) {
    int exponent = 0;
    int32_t mantissa = 0;
    EXPECT_NEAR(DecodeMc7x0(0xFEFFFFFF, true, &exponent, &mantissa), -0.01, 1e-7);
    EXPECT_EQ(exponent, -2);
    EXPECT_EQ(mantissa, -1);
    EXPECT_FLOAT_EQ(static_cast<float>(DecodeMc7x0(0xFEFFFFFF, false)), 167772.15f);
    EXPECT_FLOAT_EQ(static_cast<float>(DecodeMc7x0(0x0200000C, false)), 1200.0f);
}

// Normalised values are scaled by 32768, so 0.5 becomes 16384 and -1.0 becomes 0x8000; others lose
// their fraction, 1234.7 giving 1234. A negative value for an unsigned code becomes 0. 65538 is
// 0x00010002, and kAoIntW sends its low word first.
TEST(MasterCodecTest, AnalogOutputEncodingTable) {
    struct Case {
        int code;
        double value;
        bool normalised;
        bool oldSetup;
        // Used with oldSetup: the first pair is the range of the value, the second that of the
        // output. 50 in 0 to 100 becomes 500 in 0 to 1000, while 150 is held at 1000.
        AoScale scale;
        // Sends one register instead of two, the low word: for 1.0 that is 0x0000, not 0x3F80.
        bool single;
        std::vector<uint16_t> registers;
    } cases[] = {
        {kAoNormalized, 0.5, true, false, {}, false, {16384}},
        {kAoNormalized, -1.0, true, false, {}, false, {0x8000}},
        {kAoNormalized, 1234.7, false, false, {}, false, {1234}},
        {kAoNormalized, 50, false, true, {0, 100, 0, 1000}, false, {500}},
        {kAoNormalized, 150, false, true, {0, 100, 0, 1000}, false, {1000}},
        {kAoIntW, 65538, false, false, {}, false, {0x0002, 0x0001}},
        {kAoInt32, -2, false, false, {}, false, {0xFFFF, 0xFFFE}},
        {kAoUInt32, -5, false, false, {}, false, {0, 0}},
        {kAoUIntW, 65538, false, false, {}, false, {0x0002, 0x0001}},
        {kAoInt32, 0.5, true, false, {}, false, {0, 16384}},
        {kAoFloat, 1.0, false, false, {}, false, {0x3F80, 0x0000}},
        {kAoFpL, 1.0, false, false, {}, false, {0x0000, 0x803F}},
        {kAoFpBB, 1.0, false, false, {}, false, {0x803F, 0x0000}},
        {kAoFpLB, 1.0, false, false, {}, false, {0x0000, 0x3F80}},
        {kAoFloat, 1.0, false, false, {}, true, {0x0000}},
        {kAoFloat, 0, false, true, {-10, 10, 0, 100}, false, {0x4248, 0x0000}},
    };
    for (const auto& c : cases) {
        uint32_t raw = 0;
        // Stops the test on failure, since raw, which AoRegisters splits into registers next,
        // would mean nothing.
        ASSERT_TRUE(EncodeAnalogOutput(c.code, c.value, c.normalised, c.oldSetup, c.scale, raw)) << c.code;
        EXPECT_EQ(AoRegisters(c.code, raw, c.single), c.registers) << "code " << c.code << " value " << c.value;
    }
    uint32_t raw = 0;
    EXPECT_FALSE(EncodeAnalogOutput(kAoScaled, 1.0, false, false, {}, raw));
    EXPECT_FALSE(EncodeAnalogOutput(10, 1.0, false, false, {}, raw));
    EXPECT_EQ(AoWidth(kAoNormalized), 1u);
    EXPECT_EQ(AoWidth(kAoFpLB), 2u);
}

// The text depends on both numbers: code 2 is a wrong starting address for the read function 1 but
// a bad output address for the write function 5. Code 1 reads the same for functions 3 and 16, and
// codes without a text, such as 0 and 11, share one.
TEST(MasterCodecTest, ExceptionTexts) {
    struct Case {
        uint8_t functionCode;
        uint32_t code;
        const char* text;
    } cases[] = {
        {3, 1, "Function code not supported!"},   {16, 1, "Function code not supported!"},
        {1, 2, "Wrong starting address!"},        {4, 3, "Wrong number of registers requested!"},
        {2, 4, "Failed to read registers!"},      {5, 2, "Bad output address!"},
        {5, 3, "Bad output value!"},              {5, 4, "Failed to set single output!"},
        {16, 2, "Function code not implented"},   {3, 11, "Unknown exception code!"},
        {3, 0, "Unknown exception code!"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExceptionText(c.functionCode, c.code), c.text);
}

// The key is found whatever its case in the comment, blanks around the equals sign are skipped,
// and the value ends at a comma or semicolon and comes back in lower case. A missing key, equals
// sign or value gives an empty text.
TEST(MasterCodecTest, CommentOptionsAndWindowTexts) {
    EXPECT_EQ(GetCommentOption("line 4 AOBatchWindowMs = 750; other=1", "aobatchwindowms"), "750");
    EXPECT_EQ(GetCommentOption("aobatchmode=NACK,x", "aobatchmode"), "nack");
    EXPECT_EQ(GetCommentOption("aobatchmode NACK", "aobatchmode"), "");
    EXPECT_EQ(GetCommentOption("aobatchmode=", "aobatchmode"), "");
    EXPECT_EQ(GetCommentOption("nothing here", "aobatchmode"), "");
    // An odd start value shows that a refused text, be it zero, empty or with letters behind the
    // digits, leaves the window as it was.
    uint32_t window = 3333;
    EXPECT_FALSE(ParseWindowMs("0", window));
    EXPECT_FALSE(ParseWindowMs("", window));
    EXPECT_FALSE(ParseWindowMs("12ms", window));
    EXPECT_EQ(window, 3333u);
    EXPECT_TRUE(ParseWindowMs("500", window));
    EXPECT_EQ(window, 500u);
}
