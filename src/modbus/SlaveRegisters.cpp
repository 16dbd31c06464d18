/*
 * Turns analog values into Modbus register bytes and translates the setup's names, addresses and
 * comments into the codes the slave works with. EncodeAnalog is the centre: it takes a type code,
 * such as one TypeOverrideFromComment found through DataTypeFromName, converts the value with the
 * saturating helpers and hands the result to a Put function, which fixes the word and byte order.
 * No mutable state is kept between calls, so they may come in any order.
 */
#include "modbus/SlaveRegisters.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace Gateway::Protocol::Modbus {

namespace {

struct TypeName {
    DataType type;
    const char* name;
};

// Searched both by name and by code, so names and codes must each stay unique. TypeNone has no
// entry, which is how DataTypeName comes to answer "unsupported" for it.
constexpr TypeName kTypeNames[] = {
    {TypeBool, "bool"},         {TypeInt16, "int16"},         {TypeUInt16, "uint16"},
    {TypeInt32, "int32"},       {TypeUInt32BB, "uint32bb"},   {TypeInt32BB, "int32bb"},
    {TypeUInt32, "uint32"},     {TypeInt64, "int64"},         {TypeUInt64, "uint64"},
    {TypeFloat32B, "float32b"}, {TypeFloat32BB, "float32bb"}, {TypeFloat32L, "float32l"},
    {TypeFloat32LB, "float32lb"}, {TypeDouble, "double"},
};

// memcpy takes the bits without a numeric conversion or an aliasing violation: 1.0f gives
// 0x3F800000.
uint32_t BitsOfFloat(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void PutWordBE(uint8_t* out, uint16_t word) {
    out[0] = static_cast<uint8_t>(word >> 8);
    out[1] = static_cast<uint8_t>(word);
}

void PutWordLE(uint8_t* out, uint16_t word) {
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
}

// High word first, each word most significant byte first.
void Put32BE(uint8_t* out, uint32_t value) {
    // 0x12345678 goes out as 12 34 56 78.
    PutWordBE(out, static_cast<uint16_t>(value >> 16));
    PutWordBE(out + 2, static_cast<uint16_t>(value));
}

// Low word first, each word most significant byte first.
void Put32WordSwapped(uint8_t* out, uint32_t value) {
    // 0x12345678 goes out as 56 78 12 34.
    PutWordBE(out, static_cast<uint16_t>(value));
    PutWordBE(out + 2, static_cast<uint16_t>(value >> 16));
}

// Least significant byte first.
void Put32LE(uint8_t* out, uint32_t value) {
    // 0x12345678 goes out as 78 56 34 12.
    PutWordLE(out, static_cast<uint16_t>(value));
    PutWordLE(out + 2, static_cast<uint16_t>(value >> 16));
}

// High word first, each word least significant byte first.
void Put32ByteSwapped(uint8_t* out, uint32_t value) {
    // 0x12345678 goes out as 34 12 78 56.
    PutWordLE(out, static_cast<uint16_t>(value >> 16));
    PutWordLE(out + 2, static_cast<uint16_t>(value));
}

// A normalised 1.0 becomes 0x08000000, so the signed 32-bit result saturates from 16.0 upward.
constexpr double kScale27 = 134217728.0;  // 2^27

// The 16-bit register of an int16 value: normalised from the flag, else the plain integer's
// low 16 bits.
uint16_t Int16Register(double value, float single, bool normalizedBit) {
    // A plain value is not clamped to 16 bits: 70000 is 0x11170 and leaves 0x1170, -1 leaves
    // 0xFFFF.
    return normalizedBit ? NormalizedToInt16(single) : static_cast<uint16_t>(ToInt32(value));
}

}  // namespace

DataType DataTypeFromName(const std::string& name) {
    // Handled outside the table, so the alias is accepted here while DataTypeName still answers
    // "float32b".
    if (name == "float32") {
        return TypeFloat32B;
    }
    for (const TypeName& entry : kTypeNames) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return TypeNone;
}

const char* DataTypeName(uint32_t type) {
    for (const TypeName& entry : kTypeNames) {
        if (type == entry.type) {
            return entry.name;
        }
    }
    return "unsupported";
}

uint32_t DataTypeWidth(uint32_t type) {
    switch (type) {
    case TypeInt32:
    case TypeUInt32BB:
    case TypeInt32BB:
    case TypeUInt32:
    case TypeFloat32B:
    case TypeFloat32BB:
    case TypeFloat32L:
    case TypeFloat32LB: return 2;
    case TypeInt64:
    case TypeUInt64:
    case TypeDouble: return 4;
    default: return 1;
    }
}

SlaveAddress ParseSlaveAddress(uint32_t address) {
    const uint32_t divisor = address > 99999 ? 100000 : 10000;
    SlaveAddress result;
    // 40001 gives register 0 and digit 4, 400001 the same through the larger divisor, 30005
    // register 4 and digit 3. A remainder of 0 wraps in the unsigned subtraction, so address 0
    // gives register 65535.
    result.reg = static_cast<uint16_t>(address % divisor - 1);
    switch (address / divisor) {
    case 0: result.function = 1; break;
    case 1: result.function = 2; break;
    case 2: result.function = 3; break;
    case 3: result.function = 4; break;
    default: result.function = 3; break;
    }
    return result;
}

uint32_t SanitizeFunctionCode(long long function) {
    // Tested in the wide type before narrowing, so a negative or very large number cannot turn
    // into an accepted code.
    if ((function >= 0 && function <= 6) || function == 16) {
        return static_cast<uint32_t>(function);
    }
    return 0;
}

DataType TypeOverrideFromComment(const std::string& comment, bool* found) {
    static const std::string kKey = "mbtype:";
    const std::size_t at = comment.find(kKey);
    // Set before the early return, so a caller can tell a missing key from an unknown name; both
    // return TypeNone.
    if (found != nullptr) {
        *found = at != std::string::npos;
    }
    if (at == std::string::npos) {
        return TypeNone;
    }
    std::string run;
    for (std::size_t i = at + kKey.size(); i < comment.size(); ++i) {
        const char c = comment[i];
        // "mbtype:int16, pump" yields "int16", while "mbtype: int16" yields an empty run and so
        // TypeNone.
        if ((c < 'a' || c > 'z') && (c < '0' || c > '9')) {
            break;
        }
        run.push_back(c);
    }
    return DataTypeFromName(run);
}

int32_t ToInt32(double value) {
    // NaN has to go first: it fails both range comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

uint32_t ToUInt32(double value) {
    if (std::isnan(value) || value <= 0.0) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

namespace {

double NormalizedProduct(float value) {
    // NaN fails the comparison and stays NaN in the second product; the callers' conversions then
    // make it 0.
    return value >= 0.0f ? static_cast<double>(value) * 32768.0 : static_cast<double>(value) * 32767.0;
}

}  // namespace

uint16_t NormalizedToInt16(float value) {
    int32_t number = ToInt32(NormalizedProduct(value));
    // +1.0 arrives as 32768 and must be clamped before the narrowing cast, or it would become
    // 0x8000, the lowest value. -1.0 arrives as -32767 and passes unchanged.
    if (number > 32767) {
        number = 32767;
    } else if (number < -32768) {
        number = -32768;
    }
    return static_cast<uint16_t>(static_cast<int16_t>(number));
}

uint16_t NormalizedToUInt16(float value) {
    // Negative values end at 0 and +1.0 is 32768 (0x8000), so the upper clamp acts only from about
    // 2.0 on.
    uint32_t number = ToUInt32(NormalizedProduct(value));
    if (number > 65535) {
        number = 65535;
    }
    return static_cast<uint16_t>(number);
}

uint32_t EncodeAnalog(double value, bool normalizedBit, uint32_t typeOverride, bool subTypeNormalized,
                      uint8_t out[4]) {
    // Serves the normalised products and the float layouts. Plain integers are taken from the
    // double, because a float would turn 16777217 into 16777216.
    const float single = static_cast<float>(value);
    // The integer overrides look at normalizedBit alone; the float layouts test subTypeNormalized
    // first and use normalizedBit only inside that branch.
    switch (typeOverride) {
    case TypeInt16:
        PutWordBE(out, Int16Register(value, single, normalizedBit));
        return 2;
    case TypeUInt16:
        PutWordBE(out, normalizedBit ? NormalizedToUInt16(single) : static_cast<uint16_t>(ToUInt32(value)));
        return 2;
    case TypeInt32:
    case TypeInt32BB: {
        const int32_t number = normalizedBit ? ToInt32(static_cast<double>(single) * kScale27) : ToInt32(value);
        if (typeOverride == TypeInt32) {
            Put32BE(out, static_cast<uint32_t>(number));
        } else {
            Put32WordSwapped(out, static_cast<uint32_t>(number));
        }
        return 4;
    }
    case TypeUInt32:
    case TypeUInt32BB: {
        const uint32_t number = normalizedBit ? ToUInt32(static_cast<double>(single) * kScale27) : ToUInt32(value);
        if (typeOverride == TypeUInt32) {
            Put32BE(out, number);
        } else {
            Put32WordSwapped(out, number);
        }
        return 4;
    }
    case TypeFloat32BB:
        if (subTypeNormalized) {
            PutWordLE(out, Int16Register(value, single, normalizedBit));
            return 2;
        }
        Put32WordSwapped(out, BitsOfFloat(single));
        return 4;
    case TypeFloat32L:
        if (subTypeNormalized) {
            PutWordLE(out, Int16Register(value, single, normalizedBit));
            return 2;
        }
        Put32LE(out, BitsOfFloat(single));
        return 4;
    case TypeFloat32LB:
        if (subTypeNormalized) {
            PutWordBE(out, Int16Register(value, single, normalizedBit));
            return 2;
        }
        Put32ByteSwapped(out, BitsOfFloat(single));
        return 4;
    // Codes without a case of their own, such as TypeNone, bool and the 64-bit types, share the
    // float32b layout.
    default:
        if (subTypeNormalized) {
            PutWordBE(out, Int16Register(value, single, normalizedBit));
            return 2;
        }
        Put32BE(out, BitsOfFloat(single));
        return 4;
    }
}

}  // namespace Gateway::Protocol::Modbus
