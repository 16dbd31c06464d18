#pragma once
// The APCI of IEC 60870-5-104: start byte 0x68, the length of the rest of the APDU and four
// control octets. I-frames carry N(S) and N(R), S-frames N(R), U-frames one function code. The
// sequence numbers are 15 bits, sent shifted left by one in 16 bits little-endian.
#include <array>
#include <cstdint>

namespace iec104 {

constexpr uint8_t kStartByte = 0x68;
constexpr uint32_t kApciLength = 6;
// The length octet counts the four control octets and the ASDU.
constexpr uint32_t kMaxApduLength = 253;
constexpr uint32_t kMaxAsduLength = kMaxApduLength - 4;
constexpr uint16_t kSequenceMask = 0x7FFF;

using Apci = std::array<uint8_t, kApciLength>;

enum class Format { I, S, U };
// By the first control octet: bit 0 clear I, bits 0-1 01 S, 11 U.
Format FormatOf(uint8_t control1);

enum UCode : uint8_t {
    STARTDT_ACT = 0x07,
    STARTDT_CON = 0x0B,
    STOPDT_ACT = 0x13,
    STOPDT_CON = 0x23,
    TESTFR_ACT = 0x43,
    TESTFR_CON = 0x83,
};
// "STARTDT_ACT" ... "TESTFR_CON", "UFORMAT_UNKNOWN" for any other code.
const char* UCodeName(uint8_t code);
// The three act codes ask for a confirmation.
bool IsActivation(uint8_t code);

// A sequence number from its two octets.
inline uint16_t ReadSequence(uint8_t low, uint8_t high) {
    return static_cast<uint16_t>(((low & 0xFE) | (high << 8)) >> 1);
}
// True when n is ahead of reference, (n - reference) modulo 32768 in 1 to 16383: an
// acknowledgement of frames that were never sent.
bool IsAhead(uint16_t n, uint16_t reference);

Apci IFrame(uint32_t asduLength, uint16_t sendNumber, uint16_t receiveNumber);
Apci SFrame(uint16_t receiveNumber);
Apci UFrame(uint8_t code);

}  // namespace iec104
