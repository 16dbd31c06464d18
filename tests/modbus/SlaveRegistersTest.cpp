// Register numbers, type names and the byte encodings of analog values in read answers.
#include "modbus/SlaveRegisters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace Gateway::Protocol::Modbus;

namespace {

// Prints just the first count bytes, so comparing the text also checks how many bytes an encoding
// produced.
std::string Hex(const uint8_t* bytes, uint32_t count) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Up to five digits the table digit is address / 10000, with six digits address / 100000; the rest
// less one is the register. 165536 gives digit 1 and 65536 - 1 = 65535, while 40000 has rest 0 and
// wraps to 65535. Digit 0 stands for function 1, 1 for 2 and 3 for 4; the others tried here, 2, 4,
// 5 and 9, give 3.
TEST(SlaveRegisters, AddressNotationGivesRegisterAndTable) {
    struct Case {
        uint32_t address;
        uint16_t reg;
        uint32_t function;
    } cases[] = {
        {1, 0, 1},          {10001, 0, 2},      {30010, 9, 4},     {300001, 0, 4},   {10005, 4, 2},
        {40001, 0, 3},      {40000, 65535, 3},  {400001, 0, 3},    {0, 65535, 1},    {20001, 0, 3},
        {50001, 0, 3},      {165536, 65535, 2}, {99999, 9998, 3},  {100000, 65535, 2},
    };
    for (const Case& c : cases) {
        const SlaveAddress a = ParseSlaveAddress(c.address);
        EXPECT_EQ(a.reg, c.reg) << c.address;
        EXPECT_EQ(a.function, c.function) << c.address;
    }
}

TEST(SlaveRegisters, TypeNamesAreExactAndCaseSensitive) {
    const char* names[] = {"bool",  "int16",  "uint16",   "int32",     "uint32bb", "int32bb",  "uint32",
                           "int64", "uint64", "float32b", "float32bb", "float32l", "float32lb", "double"};
    // The names stand in the order of their codes, starting at 1, so a type inserted in the middle
    // would shift the numbers that the setup log prints.
    for (uint32_t code = 1; code <= 14; ++code) {
        EXPECT_EQ(DataTypeFromName(names[code - 1]), code);
        EXPECT_STREQ(DataTypeName(code), names[code - 1]);
    }
    // A second spelling of float32b. Turning the code back into a name gives "float32b", so this
    // name does not survive the round trip.
    EXPECT_EQ(DataTypeFromName("float32"), TypeFloat32B);
    EXPECT_EQ(DataTypeFromName("Int16"), TypeNone);
    EXPECT_EQ(DataTypeFromName(""), TypeNone);
    EXPECT_STREQ(DataTypeName(0), "unsupported");
    EXPECT_STREQ(DataTypeName(99), "unsupported");
    // Widths count 16-bit registers, not bytes.
    EXPECT_EQ(DataTypeWidth(TypeBool), 1u);
    EXPECT_EQ(DataTypeWidth(TypeUInt16), 1u);
    EXPECT_EQ(DataTypeWidth(TypeFloat32LB), 2u);
    EXPECT_EQ(DataTypeWidth(TypeUInt32BB), 2u);
    EXPECT_EQ(DataTypeWidth(TypeDouble), 4u);
    EXPECT_EQ(DataTypeWidth(TypeInt64), 4u);
}

TEST(SlaveRegisters, FunctionCodesOutsideTheServedSetBecomeZero) {
    // The codes 7 and 15 lie within the range of the served ones and still become 0. The argument
    // is a wide signed number, so negative and very large setup values are covered as well.
    const std::vector<std::pair<long long, uint32_t>> cases = {
        {0, 0}, {1, 1}, {4, 4}, {6, 6}, {7, 0}, {15, 0}, {16, 16}, {-1, 0}, {17, 0}, {1LL << 40, 0}};
    for (const auto& c : cases) EXPECT_EQ(SanitizeFunctionCode(c.first), c.second) << c.first;
}

// The found flag reports the tag, the type reports the name after it. An unknown name, or a blank
// right after the colon, is therefore found with TypeNone. A comma ends the name, but a letter
// belongs to it, so "int16x" is unknown.
TEST(SlaveRegisters, CommentOverride) {
    struct Case {
        const char* comment;
        DataType type;
        bool found;
    } cases[] = {
        {"pump mbtype:int32bb flow", TypeInt32BB, true},
        {"mbtype:float32l", TypeFloat32L, true},
        {"mbtype:Int16", TypeNone, true},
        {"mbtype:int16x", TypeNone, true},
        {"mbtype:int16,", TypeInt16, true},
        {"mbtype: int16", TypeNone, true},
        {"type:int16", TypeNone, false},
        {"", TypeNone, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected result, so the function has to write the flag in
        // both cases to pass.
        bool found = !c.found;
        EXPECT_EQ(TypeOverrideFromComment(c.comment, &found), c.type) << c.comment;
        EXPECT_EQ(found, c.found) << c.comment;
    }
}

TEST(SlaveRegisters, SaturatingConversions) {
    EXPECT_EQ(ToInt32(1e12), INT32_MAX);
    EXPECT_EQ(ToInt32(-1e12), INT32_MIN);
    // Fractions are cut towards zero, not rounded down: -2.9 gives -2.
    EXPECT_EQ(ToInt32(-2.9), -2);
    EXPECT_EQ(ToInt32(std::nan("")), 0);
    EXPECT_EQ(ToUInt32(-5.0), 0u);
    EXPECT_EQ(ToUInt32(1e12), UINT32_MAX);
    EXPECT_EQ(ToUInt32(3.99), 3u);
    // A normalised +1.0 is the largest positive 16-bit value, never -32768.
    EXPECT_EQ(NormalizedToInt16(1.0f), 0x7FFF);
    EXPECT_EQ(NormalizedToInt16(2.0f), 0x7FFF);
    // The scale is symmetric at full range: -1.0 gives -32767, and -32768 (0x8000) appears for
    // values beyond it.
    EXPECT_EQ(NormalizedToInt16(-1.0f), static_cast<uint16_t>(-32767));
    EXPECT_EQ(NormalizedToInt16(-2.0f), 0x8000);
    EXPECT_EQ(NormalizedToInt16(0.5f), 0x4000);
    EXPECT_EQ(NormalizedToUInt16(-0.5f), 0);
    // The unsigned form has room for 32768, so 1.0 is 0x8000 here and not 0x7FFF. Values below
    // zero become 0 and large ones stop at 0xFFFF.
    EXPECT_EQ(NormalizedToUInt16(1.0f), 0x8000);
    EXPECT_EQ(NormalizedToUInt16(3.0f), 0xFFFF);
}

// The two switches are independent: normalizedBit is a flag of the value and asks for scaling,
// subTypeNormalized belongs to the object's setup and limits the answer to one register.
struct EncodeCase {
    DataType override_;
    bool normalizedBit;
    bool subTypeNormalized;
    double value;
    const char* bytes;
};

// Types ending in "bb" swap the two registers: 65536 is 00 01 00 00 and goes out as 00 00 00 01. A
// double override still sends a 32-bit float. Plain 16-bit types keep the low 16 bits, so 70000
// (0x11170) becomes 11 70, but a negative value for uint16 becomes 0. Normalised 32-bit integers
// scale by 2^27: 0.5 gives 04 00 00 00. A float type ignores that flag unless the subtype is set
// too.
TEST(SlaveRegisters, AnalogEncodings) {
    const EncodeCase cases[] = {
        {TypeInt32BB, false, false, 65536.0, "00 00 00 01"},
        {TypeNone, false, false, 1.5, "3F C0 00 00"},
        {TypeFloat32B, false, false, 1.5, "3F C0 00 00"},
        {TypeDouble, false, false, -2.0, "C0 00 00 00"},
        {TypeFloat32L, false, false, 1.5, "00 00 C0 3F"},
        {TypeFloat32LB, false, false, 1.5, "C0 3F 00 00"},
        {TypeFloat32BB, false, false, 1.5, "00 00 3F C0"},
        {TypeFloat32BB, true, false, 1.5, "00 00 3F C0"},
        {TypeUInt16, false, false, -5.0, "00 00"},
        {TypeUInt16, false, false, 70000.0, "11 70"},
        {TypeUInt16, true, false, 0.5, "40 00"},
        {TypeInt16, true, false, -0.5, "C0 01"},
        {TypeInt16, true, false, 1.0, "7F FF"},
        {TypeInt16, true, false, -1.0, "80 01"},
        {TypeInt16, false, false, 40000.0, "9C 40"},
        {TypeInt16, false, false, -2.0, "FF FE"},
        {TypeInt32, true, false, 0.5, "04 00 00 00"},
        {TypeInt32, false, false, -2.0, "FF FF FF FE"},
        {TypeUInt32, false, false, 305419896.0, "12 34 56 78"},
        {TypeUInt32, true, false, 0.25, "02 00 00 00"},
        {TypeUInt32BB, false, false, 305419896.0, "56 78 12 34"},
        {TypeInt32BB, true, false, -0.5, "00 00 FC 00"},
        // SubType "Normalized": one 16-bit register.
        {TypeNone, true, true, 1.0, "7F FF"},
        {TypeNone, false, true, 123.0, "00 7B"},
        {TypeBool, true, true, 0.5, "40 00"},
        {TypeFloat32BB, true, true, 0.5, "00 40"},
        {TypeFloat32L, false, true, 258.0, "02 01"},
        {TypeFloat32LB, false, true, 258.0, "01 02"},
        {TypeInt16, true, true, -0.5, "C0 01"},
    };
    for (const EncodeCase& c : cases) {
        // Four bytes hold the longest encoding in the table, two registers.
        uint8_t bytes[4] = {};
        const uint32_t count = EncodeAnalog(c.value, c.normalizedBit, c.override_, c.subTypeNormalized, bytes);
        EXPECT_EQ(Hex(bytes, count), c.bytes)
            << DataTypeName(c.override_) << " N=" << c.normalizedBit << " sub=" << c.subTypeNormalized << " v=" << c.value;
    }
}

}  // namespace
