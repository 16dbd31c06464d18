/*
 * Turns Modbus register bytes into numbers and analog commands into registers, with no state kept
 * between calls. On the read side the start address is split into a function code and a wire
 * offset, and the decoders pick type and byte order by the data type code. On the write side
 * EncodeAnalogOutput scales a command into a 32-bit raw word already in the device's byte order,
 * and AoRegisters then cuts that word into registers. The width functions and the sizes returned
 * by DecodeAnalog must agree, because a caller walks an answer with both. The last functions read
 * options out of free text.
 */
#include "modbus/MasterCodec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "port/Buffer.h"

namespace Gateway::Protocol::Modbus {

using Gateway::Port::Buffer;

// Works on address - 1 in five-digit or six-digit notation: 30001 gives start 30000, digit 3,
// function 4; 40001 and 400001 both give digit 4 and so function 3.
uint8_t FunctionCodeForAddress(uint32_t start) {
    const uint32_t table = start >= 100000 ? start / 100000 : start / 10000;
    switch (table) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return 3;
    }
}

// Must split at the same 100000 as FunctionCodeForAddress, or digit and offset would come from
// different notations. Address 40010 gives start 40009 and offset 9, and so does 400010 with start
// 400009.
uint32_t WireOffset(uint32_t start) { return start >= 100000 ? start % 100000 : start % 10000; }

uint32_t RegistersPerAnalogInput(int code) {
    if ((code >= 1 && code <= 6) || (code >= 13 && code <= 15)) return 2;
    if (code >= 8 && code <= 12) return 4;
    return 1;
}

uint32_t BytesPerAnalogInput(int code) { return 2 * RegistersPerAnalogInput(code); }

namespace {

// The mask leaves nothing above bit 7, so a byte of 0x80 or more cannot spill into the higher
// bytes when words are put together by shift and or.
uint32_t Byte(const Buffer& b, uint32_t at) { return b.at(at) & 0xFFu; }

// Bytes at offset in the order given, most significant first.
uint32_t Word(const Buffer& b, uint32_t offset, const int (&order)[4]) {
    uint32_t word = 0;
    for (int i : order) word = (word << 8) | Byte(b, offset + static_cast<uint32_t>(i));
    return word;
}

uint64_t Word64(const Buffer& b, uint32_t offset, const int (&order)[8]) {
    uint64_t word = 0;
    for (int i : order) word = (word << 8) | Byte(b, offset + static_cast<uint32_t>(i));
    return word;
}

// Copies the bit pattern instead of converting the number: 0x41200000 becomes 10.0. A pointer cast
// in its place would break the aliasing rules of C++.
float AsFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double AsDouble(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

uint32_t FloatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Each entry names the received byte that comes next, from the most significant down. With 12 34
// 56 78 on the wire kABCD gives 0x12345678, kCDAB 0x56781234 and kDCBA 0x78563412.
constexpr int kABCD[4] = {0, 1, 2, 3};
constexpr int kCDAB[4] = {2, 3, 0, 1};
constexpr int kDCBA[4] = {3, 2, 1, 0};
constexpr int kBACD[4] = {1, 0, 2, 3};
constexpr int kAll8[8] = {0, 1, 2, 3, 4, 5, 6, 7};
// Reverses the four 16-bit words but keeps the two bytes inside each: 11 22 33 44 55 66 77 88 is
// read as 77 88 55 66 33 44 11 22.
constexpr int kWords8Reversed[8] = {6, 7, 4, 5, 2, 3, 0, 1};

DecodedAnalog Int16(const Buffer& b, uint32_t offset) {
    DecodedAnalog d;
    const int16_t v = static_cast<int16_t>((Byte(b, offset) << 8) | Byte(b, offset + 1));
    d.value = v;
    // The raw word keeps the sign: FF FE gives the value -2 and raw 0xFFFFFFFE, where UInt16 gives
    // 65534 and raw 0x0000FFFE.
    d.raw = static_cast<uint32_t>(static_cast<int32_t>(v));
    d.size = 2;
    return d;
}

DecodedAnalog UInt16(const Buffer& b, uint32_t offset) {
    DecodedAnalog d;
    d.raw = (Byte(b, offset) << 8) | Byte(b, offset + 1);
    d.value = d.raw;
    d.size = 2;
    return d;
}

DecodedAnalog Float32(const Buffer& b, uint32_t offset, const int (&order)[4]) {
    DecodedAnalog d;
    d.raw = Word(b, offset, order);
    d.value = AsFloat(d.raw);
    d.size = 4;
    return d;
}

DecodedAnalog Int32(const Buffer& b, uint32_t offset, const int (&order)[4]) {
    DecodedAnalog d;
    d.raw = Word(b, offset, order);
    // The cast brings the sign back before the widening: 0xFFFFFFFF becomes -1 here and 4294967295
    // in UInt32. A double holds every 32-bit integer exactly.
    d.value = static_cast<int32_t>(d.raw);
    d.size = 4;
    return d;
}

DecodedAnalog UInt32(const Buffer& b, uint32_t offset, const int (&order)[4]) {
    DecodedAnalog d;
    d.raw = Word(b, offset, order);
    d.value = d.raw;
    d.size = 4;
    return d;
}

}  // namespace

// The buffer's size is not looked at here, so the caller first checks that the value's bytes are
// there. It then moves on by the returned size. The 64-bit codes leave raw at 0, so no "mc7x0"
// value can be made from them.
DecodedAnalog DecodeAnalog(const Buffer& b, uint32_t offset, int code, bool integraInverted) {
    switch (code) {
    case 1: return Float32(b, offset, integraInverted ? kCDAB : kABCD);
    case 2: return Int32(b, offset, kCDAB);
    case 3: return Float32(b, offset, kABCD);
    case 4: return Float32(b, offset, kCDAB);
    case 5: return Float32(b, offset, kDCBA);
    case 6: return Float32(b, offset, kBACD);
    case 7: return UInt16(b, offset);
    case 8: {
        DecodedAnalog d;
        // Beyond 2^53 a double no longer holds every integer, so very large counters are rounded
        // to the nearest one it can hold.
        d.value = static_cast<double>(static_cast<int64_t>(Word64(b, offset, kAll8)));
        d.size = 8;
        return d;
    }
    case 9:
    case 11: {
        DecodedAnalog d;
        d.value = AsDouble(Word64(b, offset, kAll8));
        d.size = 8;
        return d;
    }
    case 10:
    case 12: {
        DecodedAnalog d;
        d.value = AsDouble(Word64(b, offset, kWords8Reversed));
        d.size = 8;
        return d;
    }
    case 13: return Int32(b, offset, kABCD);
    case 14: return UInt32(b, offset, kABCD);
    case 15: return UInt32(b, offset, kCDAB);
    default: return Int16(b, offset);
    }
}

// Codes 8 to 12 have no case in this table and fall to the default, a signed 16-bit value of two
// bytes.
DecodedAnalog DecodeAnalogVip(const Buffer& b, uint32_t offset, int code, bool integraInverted) {
    switch (code) {
    case 1: return Float32(b, offset, integraInverted ? kCDAB : kABCD);
    case 2: return Int32(b, offset, kCDAB);
    case 3:
    case 5: return Float32(b, offset, kABCD);
    case 4:
    case 6: return Float32(b, offset, kCDAB);
    case 7: return UInt16(b, offset);
    case 13: return Int32(b, offset, kABCD);
    case 14: return UInt32(b, offset, kABCD);
    case 15: return UInt32(b, offset, kCDAB);
    default: return Int16(b, offset);
    }
}

double DecodeMc7x0(uint32_t raw, bool signedMantissa, int* exponent, int32_t* mantissa) {
    const int e = static_cast<int8_t>(static_cast<uint8_t>(raw >> 24));
    int32_t m = static_cast<int32_t>(raw & 0xFFFFFFu);
    // Bit 23 is the sign of the 24-bit number, so 2^24 is taken off: 0xFFFFFF becomes -1. For an
    // unsigned example, raw 0xFE0004D2 has exponent -2 and mantissa 1234, which gives 12.34.
    if (signedMantissa && (m & 0x800000)) m -= 0x1000000;
    if (exponent) *exponent = e;
    if (mantissa) *mantissa = m;
    return static_cast<float>(static_cast<float>(m) * std::pow(10.0f, static_cast<float>(e)));
}

uint32_t AoWidth(int code) { return code >= 2 && code <= 9 ? 2 : 1; }

// The codes described as not written are those for which EncodeAnalogOutput returns false; a code
// added there needs its text here.
std::string AoFormatDescription(int code) {
    switch (code) {
    case kAoNormalized: return "Normalized (16-bit integer, one register)";
    case kAoScaled: return "Scaled (not written)";
    case kAoFloat: return "Float (IEEE 754 single, A B C D, two registers)";
    case kAoInt32: return "int32 (signed 32-bit, A B C D, two registers)";
    case kAoUInt32: return "uint32 (unsigned 32-bit, A B C D, two registers)";
    case kAoIntW: return "INT W (signed 32-bit, C D A B, two registers)";
    case kAoUIntW: return "UINT W (unsigned 32-bit, C D A B, two registers)";
    case kAoFpBB: return "FP BB (IEEE 754 single, B A D C, two registers)";
    case kAoFpL: return "FP L (IEEE 754 single, D C B A, two registers)";
    case kAoFpLB: return "FP LB (IEEE 754 single, C D A B, two registers)";
    default: return "code " + std::to_string(code) + " (not written)";
    }
}

namespace {

double RoundHalfAway(double v) { return std::round(v); }

// Saturating conversions: a command beyond the target range writes its end.
uint32_t ToInt32Raw(double v) {
    const double r = RoundHalfAway(v);
    // NaN must go first: std::clamp would hand it through, and casting it to an integer is
    // undefined.
    if (std::isnan(r)) return 0;
    const double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return static_cast<uint32_t>(static_cast<int32_t>(std::clamp(r, lo, hi)));
}

uint32_t ToUInt32Raw(double v) {
    const double r = RoundHalfAway(v);
    if (std::isnan(r)) return 0;
    // A negative command becomes 0 and one above the range 4294967295, both exact in a double, so
    // the cast cannot overflow.
    return static_cast<uint32_t>(std::clamp(r, 0.0, 4294967295.0));
}

// Cuts the fraction off, 12.9 to 12 and -12.9 to -12, and limits the result to what fits 32 bits
// as either a signed or an unsigned number.
int64_t Truncated(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int64_t>(std::clamp(std::trunc(v), -2147483648.0, 4294967295.0));
}

// Clamps an old setup's command into the input range and maps it onto -1 .. 1.
double OldSetupInput(double v, const AoScale& s) {
    // Equal ends mean that no input range is set; the command passes unchanged, and the division
    // below cannot be by zero.
    if (s.imin == s.imax) return v;
    const double lo = std::min(s.imin, s.imax), hi = std::max(s.imin, s.imax);
    const double f = std::clamp(v, lo, hi);
    // Uses the ends as given, not the sorted ones, so a reversed range turns the direction round.
    // With 0 to 100, 75 gives 0.5 and 150 is first clamped to 100 and gives 1.
    return 2 * (f - s.imin) / (s.imax - s.imin) - 1;
}

uint32_t SwapHalves(uint32_t raw) { return (raw << 16) | (raw >> 16); }

}  // namespace

// On false, raw and floatValue are left untouched; floatValue is written for the four float codes
// alone.
bool EncodeAnalogOutput(int code, double v, bool normalised, bool oldSetup, const AoScale& s, uint32_t& raw,
                        double* floatValue) {
    switch (code) {
    case kAoNormalized: {
        // This value stands when neither branch below replaces it, as for a command of a newer
        // setup that is not normalised.
        int64_t r = Truncated(v);
        if (!normalised && oldSetup) {
            const double f = OldSetupInput(v, s);
            r = static_cast<int64_t>(s.omin == s.omax ? RoundHalfAway(f)
                                                      : RoundHalfAway(s.omin + (f + 1) * (s.omax - s.omin) / 2));
        } else if (normalised) {
            // Without an output range the full signed 16-bit range is used, with a factor for each
            // side: 1 gives 32767 and -1 gives -32768.
            if (s.omin == 0 && s.omax == 0)
                r = static_cast<int64_t>(v > 0 ? RoundHalfAway(v * 32767) : RoundHalfAway(v * 32768));
            else if (oldSetup)
                r = static_cast<int64_t>(RoundHalfAway(s.omin + (s.omax - s.omin) * (v + 1) / 2));
        }
        raw = static_cast<uint32_t>(r);
        return true;
    }
    case kAoInt32:
    case kAoIntW:
    case kAoUInt32:
    case kAoUIntW: {
        const bool isSigned = code == kAoInt32 || code == kAoIntW;
        double x = v;
        if (normalised) {
            if (s.omin == 0 && s.omax == 0)
                x = v > 0 ? RoundHalfAway(v * 32767) : RoundHalfAway(v * 32768);
            else if (oldSetup)
                x = RoundHalfAway(s.omin + (s.omax - s.omin) * (v + 1) / 2);
        }
        raw = isSigned ? ToInt32Raw(x) : ToUInt32Raw(x);
        // AoRegisters sends the high half first, so swapping the halves here puts the low register
        // first on the wire.
        if (code == kAoIntW || code == kAoUIntW) raw = SwapHalves(raw);
        return true;
    }
    case kAoFloat:
    case kAoFpBB:
    case kAoFpL:
    case kAoFpLB: {
        double f = v;
        if (oldSetup) {
            if (!normalised) f = OldSetupInput(v, s);
            // Maps -1 to 1 onto the output range: with 4 to 20, 0.5 gives 4 + 1.5 * 16 / 2 = 16.
            // Equal ends leave the value as it is.
            if (s.omin != s.omax) f = s.omin + (f + 1) * (s.omax - s.omin) / 2;
        }
        if (floatValue) *floatValue = f;
        raw = FloatBits(static_cast<float>(f));
        if (code == kAoFpL)
            raw = ((raw & 0xFF) << 24) | ((raw & 0xFF00) << 8) | ((raw >> 8) & 0xFF00) | (raw >> 24);
        else if (code == kAoFpLB)
            raw = SwapHalves(raw);
        else if (code == kAoFpBB)
            raw = ((raw & 0x00FF00FFu) << 8) | ((raw >> 8) & 0x00FF00FFu);
        return true;
    }
    default: return false;
    }
}

// Raw 0x41200000 becomes 0x4120, 0x0000. With a single register the high half is dropped.
std::vector<uint16_t> AoRegisters(int code, uint32_t raw, bool singleRegister) {
    if (code == kAoNormalized || singleRegister) return {static_cast<uint16_t>(raw & 0xFFFF)};
    return {static_cast<uint16_t>(raw >> 16), static_cast<uint16_t>(raw & 0xFFFF)};
}

std::string ExceptionText(uint8_t fc, uint32_t code) {
    if (code == 1) return "Function code not supported!";
    if (code == 0 || code > 4) return "Unknown exception code!";
    if (fc == 1 || fc == 2 || fc == 3 || fc == 4) {
        if (code == 2) return "Wrong starting address!";
        if (code == 3) return "Wrong number of registers requested!";
        return "Failed to read registers!";
    }
    if (fc == 5) {
        if (code == 2) return "Bad output address!";
        if (code == 3) return "Bad output value!";
        return "Failed to set single output!";
    }
    return "Function code not implented";
}

// Looks at the first occurrence of the key alone, even inside a longer word, and gives the value
// in lower case, since it is cut from the lowered copy: "aoBatchMode = Fill; x" yields "fill".
std::string GetCommentOption(const std::string& comment, const std::string& key) {
    std::string lower = comment;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find(k);
    if (at == std::string::npos) return "";
    std::size_t i = at + k.size();
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    if (i >= lower.size() || lower[i] != '=') return "";
    ++i;
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    std::size_t end = i;
    while (end < lower.size() && !std::isspace(static_cast<unsigned char>(lower[end])) && lower[end] != ',' &&
           lower[end] != ';')
        ++end;
    return lower.substr(i, end - i);
}

bool ParseWindowMs(const std::string& text, uint32_t& value) {
    // Nine digits at most keep the number within 32 bits, so std::stoul cannot throw. On false the
    // caller's value stays as it was.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const uint32_t v = static_cast<uint32_t>(std::stoul(text));
    if (v == 0) return false;
    value = v;
    return true;
}

}  // namespace Gateway::Protocol::Modbus
