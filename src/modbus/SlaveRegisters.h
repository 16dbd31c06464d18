#pragma once
// The register side of the Modbus slave: where an object's address puts it, the data type
// names of the setup, and how an analog value becomes register bytes. Pure functions.
#include <cstdint>
#include <string>

namespace Gateway::Protocol::Modbus {

// Data type codes of the slave's objects; the same names serve the "Type" element and the
// "mbtype:" override of an analog input's comment.
enum DataType : uint32_t {
    TypeNone = 0,
    TypeBool = 1,
    TypeInt16 = 2,
    TypeUInt16 = 3,
    TypeInt32 = 4,
    TypeUInt32BB = 5,
    TypeInt32BB = 6,
    TypeUInt32 = 7,
    TypeInt64 = 8,
    TypeUInt64 = 9,
    TypeFloat32B = 10,
    TypeFloat32BB = 11,
    TypeFloat32L = 12,
    TypeFloat32LB = 13,
    TypeDouble = 14,
};

// The code of a name, exact and case-sensitive ("float32" is accepted as "float32b");
// TypeNone for any other text.
DataType DataTypeFromName(const std::string& name);
// The name of a code; "unsupported" for TypeNone and unknown codes.
const char* DataTypeName(uint32_t type);
// Registers a value of the type occupies: 1 for bool and the 16-bit types, 2 for the 32-bit
// ones, 4 for int64, uint64 and double (and 1 for TypeNone).
uint32_t DataTypeWidth(uint32_t type);

// Where an object's address (traditional five- or six-digit notation) puts it: the register
// number ((address modulo divisor) - 1, truncated to 16 bits; divisor 100000 above 99999, else
// 10000) and the read function code of its table digit (0: 1, 1: 2, 2: 3, 3: 4, above: 3).
struct SlaveAddress {
    uint16_t reg = 0;
    uint32_t function = 0;
};
SlaveAddress ParseSlaveAddress(uint32_t address);

// The function code of an object's "Fn" element: 0 to 6 and 16 stay, anything else is 0.
uint32_t SanitizeFunctionCode(long long function);

// The "mbtype:" override of a comment (its words already joined by single blanks): the run of
// characters a-z and 0-9 right after the first "mbtype:" looked up by name; TypeNone when the
// comment has no "mbtype:" or the run names no type. `found` tells whether "mbtype:" occurs.
DataType TypeOverrideFromComment(const std::string& comment, bool* found = nullptr);

// Saturating conversions toward zero; NaN gives 0.
int32_t ToInt32(double value);
uint32_t ToUInt32(double value);
// A normalised value (-1.0 .. +1.0) as a signed 16-bit register: x 32768 at or above 0,
// x 32767 below, saturated to -32768 .. 32767, so +1.0 is 0x7FFF.
uint16_t NormalizedToInt16(float value);
// The same products as an unsigned 16-bit register, saturated to 0 .. 65535.
uint16_t NormalizedToUInt16(float value);

// The bytes of an analog value in a read answer, chosen by the type override and whether
// the object's SubType is "Normalized"; `normalizedBit` is the event's Normalized flag.
// Writes 2 or 4 bytes into out and returns their count.
uint32_t EncodeAnalog(double value, bool normalizedBit, uint32_t typeOverride, bool subTypeNormalized,
                      uint8_t out[4]);

}  // namespace Gateway::Protocol::Modbus
