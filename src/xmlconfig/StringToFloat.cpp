/*
 * Reads numbers from filter parameters and gives 0 instead of an error, so a caller cannot tell a
 * bad text from a real zero.
 */
#include "xmlconfig/StringToFloat.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace Gateway::Filter::Helper {

float StringToFloat(const char* text) {
    if (text == nullptr) return 0.0f;
    std::istringstream in(text);
    float value = 0.0f;
    in >> value;
    return in.fail() ? 0.0f : value;
}

uint32_t StringToUnsigned(const char* text) {
    if (text == nullptr || *text == '\0' || *text == '-') return 0;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would reject a good
    // number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno != 0 || value > 0xFFFFFFFFull) return 0;
    return static_cast<uint32_t>(value);
}

}  // namespace Gateway::Filter::Helper
