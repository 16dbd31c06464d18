#pragma once
// The Modbus RTU CRC-16: initial value 0xFFFF, reflected polynomial 0xA001, no final XOR.
// It goes on the line least significant byte first.
#include <cstdint>

namespace Gateway::Port {
class Buffer;
}

namespace Gateway::Protocol::Modbus {

class Crc16 {
public:
    Crc16() = default;
    void Update(uint8_t byte);
    // Bytes start .. start + count - 1 of the buffer.
    void Update(const Gateway::Port::Buffer& buffer, uint32_t count, uint32_t start = 0);
    // Every byte of the buffer.
    void Update(const Gateway::Port::Buffer& buffer);
    uint16_t Value() const { return crc_; }

private:
    uint16_t crc_ = 0xFFFF;
};

}  // namespace Gateway::Protocol::Modbus
