#pragma once
// Reading of the numeric parameters of filters.

#include <cstdint>

namespace Gateway::Filter::Helper {

// The text's leading number as a float (leading white space skipped, the rest ignored);
// 0 for a null text and for a text from which no number can be read. Never throws.
float StringToFloat(const char* text);

// The text as an unsigned decimal number of at most 32 bits; 0 for a null or empty text, a
// leading minus, a text without a number and a number above 32 bits. Never throws.
uint32_t StringToUnsigned(const char* text);

}  // namespace Gateway::Filter::Helper
