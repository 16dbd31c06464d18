#pragma once
// Bytes written as hexadecimal pairs in tests: "68 04 07 00 00 00" and back.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumox::test {

// Pairs of hexadecimal digits; blanks are ignored.
inline std::vector<uint8_t> HexBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

// Upper-case pairs separated by blanks.
inline std::string HexOf(const uint8_t* data, std::size_t size) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, i != 0 ? " %02X" : "%02X", data[i]);
        text += pair;
    }
    return text;
}
inline std::string HexOf(const std::vector<uint8_t>& bytes) { return HexOf(bytes.data(), bytes.size()); }

}  // namespace lumox::test
