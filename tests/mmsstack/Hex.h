/*
 * Turns byte strings written as readable hex into vectors and back for the tests; both directions
 * put a single space between two-digit pairs, and parsing accepts more spaces or none.
 */
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mmstest {

// "83 01 ff" to bytes; "'ab'" inside is taken as the characters' codes.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
        } else if (text[i] == '\'') {
            const size_t end = text.find('\'', i + 1);
            // The quotes themselves are left out, so 'ab' adds 61 62.
            out.insert(out.end(), text.begin() + long(i) + 1, text.begin() + long(end));
            i = end + 1;
        } else {
            out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
    std::string out;
    // Space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        out += b;
    }
    return out;
}

}  // namespace mmstest
