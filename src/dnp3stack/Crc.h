#pragma once
// The 16-bit CRC that protects the link header and every data block of a DNP3 frame.
#include <cstddef>
#include <cstdint>

namespace Gateway::Dnp3Stack {

// CRC over data[0..length): reflected polynomial 0xA6BC, initial 0, result inverted.
uint16_t Crc16(const uint8_t* data, size_t length);

// Appends nothing: true when the two bytes after data[0..length) hold its CRC, low byte first.
bool CrcMatches(const uint8_t* data, size_t length);

}  // namespace Gateway::Dnp3Stack
