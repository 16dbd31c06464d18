/*
 * Folds bytes into one running CRC, so successive calls checksum their joined bytes.
 */
#include "modbus/Crc16.h"

#include "port/Buffer.h"

namespace Gateway::Protocol::Modbus {

void Crc16::Update(uint8_t byte) {
    crc_ ^= byte;
    for (int i = 0; i < 8; ++i) {
        // Saved before the shift, which drops the bit that decides the XOR.
        const bool low = (crc_ & 1u) != 0;
        crc_ = static_cast<uint16_t>(crc_ >> 1);
        if (low) crc_ ^= 0xA001;
    }
}

void Crc16::Update(const Gateway::Port::Buffer& buffer, uint32_t count, uint32_t start) {
    // A zero count leaves the CRC unchanged.
    for (uint32_t i = 0; i < count; ++i) Update(static_cast<uint8_t>(buffer.at(start + i)));
}

void Crc16::Update(const Gateway::Port::Buffer& buffer) { Update(buffer, buffer.Size(), 0); }

}  // namespace Gateway::Protocol::Modbus
