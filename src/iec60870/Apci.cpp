#include "iec60870/Apci.h"

namespace iec104 {

namespace {

// The number is taken modulo 32768 and then shifted: 300 becomes 600, 0x0258, written as 0x58
// 0x02. Bit 0 of the first octet stays clear, which in control octet 1 marks an I-frame.
void PutSequence(uint16_t number, uint8_t* out) {
    const auto shifted = static_cast<uint16_t>((number & kSequenceMask) << 1);
    out[0] = static_cast<uint8_t>(shifted & 0xFF);
    out[1] = static_cast<uint8_t>(shifted >> 8);
}

}  // namespace

Format FormatOf(uint8_t control1) {
    if ((control1 & 0x01) == 0) return Format::I;
    return (control1 & 0x03) == 0x01 ? Format::S : Format::U;
}

const char* UCodeName(uint8_t code) {
    switch (code) {
        case STARTDT_ACT: return "STARTDT_ACT";
        case STARTDT_CON: return "STARTDT_CON";
        case STOPDT_ACT: return "STOPDT_ACT";
        case STOPDT_CON: return "STOPDT_CON";
        case TESTFR_ACT: return "TESTFR_ACT";
        case TESTFR_CON: return "TESTFR_CON";
        default: return "UFORMAT_UNKNOWN";
    }
}

bool IsActivation(uint8_t code) { return code == STARTDT_ACT || code == STOPDT_ACT || code == TESTFR_ACT; }

// The masked difference works across the wrap: n 2 against reference 32767 gives 3, so true; equal
// numbers give 0, so false.
bool IsAhead(uint16_t n, uint16_t reference) {
    const uint16_t distance = static_cast<uint16_t>(n - reference) & kSequenceMask;
    return distance >= 1 && distance <= 16383;
}

Apci IFrame(uint32_t asduLength, uint16_t sendNumber, uint16_t receiveNumber) {
    // asduLength may be at most kMaxAsduLength, as the sum is cut to one octet.
    Apci apci{kStartByte, static_cast<uint8_t>(asduLength + 4), 0, 0, 0, 0};
    PutSequence(sendNumber, &apci[2]);
    PutSequence(receiveNumber, &apci[4]);
    return apci;
}

Apci SFrame(uint16_t receiveNumber) {
    Apci apci{kStartByte, 4, 0x01, 0x00, 0, 0};
    PutSequence(receiveNumber, &apci[4]);
    return apci;
}

Apci UFrame(uint8_t code) { return Apci{kStartByte, 4, code, 0, 0, 0}; }

}  // namespace iec104
