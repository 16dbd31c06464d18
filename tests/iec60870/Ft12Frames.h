/*
 * Builds FT1.2 frames octet by octet and returns them as hex text, ready to compare with what a
 * link sent or to inject into its receive ring. Both builders end a frame with a modulo-256 sum
 * and 0x16. CountingAsdu supplies recognisable user data for VariableFrame.
 */
#pragma once
// FT1.2 frames written out for the tests, from the frame formats (not from the links' code).
#include <cstdint>
#include <string>
#include <vector>

#include "support/Hex.h"

namespace lumox::test {

inline std::string FixedFrame(uint8_t control, uint32_t address = 1, uint32_t addressLength = 1) {
    std::vector<uint8_t> f = {0x10, control, static_cast<uint8_t>(address & 0xFF)};
    // Low octet first: address 300 goes out as 2C 01.
    if (addressLength == 2) f.push_back(static_cast<uint8_t>(address >> 8));
    uint8_t sum = 0;
    // The sum skips the start octet: control 0x49 with address 1 gives 0x4A.
    for (std::size_t i = 1; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f.push_back(sum);
    f.push_back(0x16);
    return HexOf(f);
}

inline std::string VariableFrame(uint8_t control, const std::vector<uint8_t>& asdu, uint32_t address = 1,
                                 uint32_t addressLength = 1) {
    std::vector<uint8_t> body = {control, static_cast<uint8_t>(address & 0xFF)};
    if (addressLength == 2) body.push_back(static_cast<uint8_t>(address >> 8));
    body.insert(body.end(), asdu.begin(), asdu.end());
    // The length, sent twice, counts control, address and ASDU. It must fit one octet, so an ASDU
    // may have at most 253 octets with a one-octet address, 252 with two.
    std::vector<uint8_t> f = {0x68, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size()), 0x68};
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(sum);
    f.push_back(0x16);
    return HexOf(f);
}

// An ASDU of the given length whose octets count from first.
inline std::vector<uint8_t> CountingAsdu(uint8_t first, std::size_t length = 10) {
    std::vector<uint8_t> bytes(length);
    // Values wrap after 0xFF, so long ASDUs repeat from 0x00.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

}  // namespace lumox::test
