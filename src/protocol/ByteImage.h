/*
 * Stores and reads integers and floats least significant byte first, using shifts, so the result
 * does not depend on the machine's byte order: 0x1234 becomes 34 12. The caller provides 2, 4 or 8
 * bytes at p.
 */
#pragma once
// Little-endian field access for the fixed record images.
#include <cstdint>
#include <cstring>

namespace protocol {

inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
    uint32_t v = 0;
    // Starts at the highest byte, so p[0] ends in the lowest eight bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t GetLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void PutFloatLe(uint8_t* p, float f) {
    uint32_t v;
    // Copies the bit pattern; a cast would convert the value.
    std::memcpy(&v, &f, 4);
    PutLe32(p, v);
}
inline float GetFloatLe(const uint8_t* p) {
    const uint32_t v = GetLe32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

}  // namespace protocol
