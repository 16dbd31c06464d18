/*
 * Writes a double as its shortest round-trip text; NaN is handled apart because to_chars would
 * spell it in lower case, and 64 characters hold the longest result.
 */
#include "database/NumberText.h"

#include <charconv>
#include <cmath>

namespace Gateway::Value {

void AppendNumberText(std::string& text, double value) {
    if (std::isnan(value)) {
        text += "NaN";
        return;
    }
    char digits[64];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

std::string NumberText(double value) {
    std::string text;
    AppendNumberText(text, value);
    return text;
}

}  // namespace Gateway::Value
