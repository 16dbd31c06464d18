/*
 * Computes the DNP3 CRC a byte at a time from a 256-entry table built on first use, and checks
 * received blocks against it.
 */
#include "dnp3stack/Crc.h"

#include <array>

namespace Gateway::Dnp3Stack {

namespace {
// Entry 1, for example, becomes 0x365E after its eight shifts.
std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA6BC) : uint16_t(crc >> 1);
        table[i] = crc;
    }
    return table;
}
}  // namespace

uint16_t Crc16(const uint8_t* data, size_t length) {
    static const std::array<uint16_t, 256> table = MakeTable();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return uint16_t(~crc);
}

// The buffer must hold length + 2 readable bytes.
bool CrcMatches(const uint8_t* data, size_t length) {
    uint16_t crc = Crc16(data, length);
    return data[length] == (crc & 0xFF) && data[length + 1] == (crc >> 8);
}

}  // namespace Gateway::Dnp3Stack
