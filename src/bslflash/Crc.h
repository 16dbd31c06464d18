#pragma once
// CRC-16-CCITT as the bootstrap loader frames use it: polynomial 0x1021, initial value 0xFFFF,
// no reflection, no final XOR.
#include <cstddef>
#include <cstdint>

namespace bsl {

std::uint16_t Crc16Ccitt(const std::uint8_t* data, std::size_t size, std::uint16_t crc = 0xFFFF);

}  // namespace bsl
