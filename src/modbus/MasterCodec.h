#pragma once
// Pure codec functions of the Modbus master: address notation, read planning constants,
// decoding of register values into numbers and encoding of analog output commands.
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

// Modbus request limits.
constexpr uint16_t kMaxReadBits = 2000;
constexpr uint16_t kMaxReadRegisters = 125;
constexpr uint16_t kMaxWriteCoils = 1968;
constexpr uint16_t kMaxWriteRegisters = 123;
// Single-bit inputs of registers: at most this many registers per read.
constexpr uint16_t kMaxAiBitRegisters = 120;

// Read function code of a request start (address - 1) by its table digit: 1 coils,
// 2 discrete inputs, 3 holding registers, 4 input registers; 3 for any higher digit.
uint8_t FunctionCodeForAddress(uint32_t start);
// The offset on the wire: start modulo 10000, modulo 100000 from 100000 up.
uint32_t WireOffset(uint32_t start);
// Registers that one analog input of the data type code takes: 2 for 1-6 and 13-15,
// 4 for 8-12, 1 otherwise.
uint32_t RegistersPerAnalogInput(int code);
// Data bytes one analog input of the code takes in a read answer.
uint32_t BytesPerAnalogInput(int code);

// One decoded analog value: the number, the bytes it took and the 32-bit raw word that the
// "mc7x0" formats start from.
struct DecodedAnalog {
    double value = 0.0;
    uint32_t size = 2;
    uint32_t raw = 0;
};

// Decodes one analog input of the data type code at offset of the buffer (plain master).
// Integers of every width go to double as integers; single-precision floats are widened.
// integraInverted (device sub-type 12) reads code 1 word-swapped.
DecodedAnalog DecodeAnalog(const Gateway::Port::Buffer& data, uint32_t offset, int code, bool integraInverted);
// The VIP device's own table: no 64-bit codes; 5 and 6 are floats in A B C D and C D A B.
DecodedAnalog DecodeAnalogVip(const Gateway::Port::Buffer& data, uint32_t offset, int code, bool integraInverted);
// mantissa x 10^exponent, exponent = bits 31..24 (signed), mantissa = bits 23..0, taken as
// unsigned (type 5) or as a signed 24-bit number (type 6); single precision.
double DecodeMc7x0(uint32_t raw, bool signedMantissa, int* exponent = nullptr, int32_t* mantissa = nullptr);

// Analog output data type codes.
enum AoCode : int {
    kAoNormalized = 0,
    kAoScaled = 1,
    kAoFloat = 2,
    kAoInt32 = 3,
    kAoUInt32 = 4,
    kAoIntW = 5,
    kAoUIntW = 6,
    kAoFpBB = 7,
    kAoFpL = 8,
    kAoFpLB = 9,
};

// How an analog output of the code is written, for the log: "Float (IEEE 754 single, A B C D, two
// registers)" and the like.
std::string AoFormatDescription(int code);

// Registers of an analog output in the batching: 2 for codes 2 to 9, 1 otherwise.
uint32_t AoWidth(int code);

struct AoScale {
    double imin = 0, imax = 0, omin = 0, omax = 0;
};

// The 32-bit raw value of an analog output command, or false for an unsupported code.
// oldSetup: the setup tool version is 2190 or less (input scaling of old setups).
bool EncodeAnalogOutput(int code, double value, bool normalised, bool oldSetup, const AoScale& scale, uint32_t& raw,
                        double* floatValue = nullptr);
// The registers that carry the raw value: one for code 0 and for single-register outputs (the
// low half), two otherwise (high half first).
std::vector<uint16_t> AoRegisters(int code, uint32_t raw, bool singleRegister);

// Text of an exception response by function code and exception code.
std::string ExceptionText(uint8_t functionCode, uint32_t exceptionCode);

// Value of a "key = value" option in a channel comment (case-insensitive key, value up to
// white space, "," or ";"); empty when the key, the "=" or the value is missing.
std::string GetCommentOption(const std::string& comment, const std::string& key);
// A decimal number that consumes the whole text and is not 0.
bool ParseWindowMs(const std::string& text, uint32_t& value);

}  // namespace Gateway::Protocol::Modbus
