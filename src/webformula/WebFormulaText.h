#pragma once
// Small text helpers that the web formula sources share.
#include <cstdio>
#include <string>

namespace Gateway {

// The text, or an empty one for a null pointer.
inline std::string text(const char* value) { return value != nullptr ? value : ""; }

// "true" or "1".
inline bool isTrueText(const std::string& value) { return value == "true" || value == "1"; }

// The number with six decimals, as printf's "%f" writes it.
inline std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace Gateway
