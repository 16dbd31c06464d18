#pragma once
// Reading of the numeric parameters of filters.

namespace Gateway::Filter::Helper {

// The text's leading number as a float (leading white space skipped, the rest ignored);
// 0 for a null text and for a text from which no number can be read. Never throws.
float StringToFloat(const char* text);

}  // namespace Gateway::Filter::Helper
