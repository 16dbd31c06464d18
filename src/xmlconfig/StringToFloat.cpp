#include "xmlconfig/StringToFloat.h"

#include <sstream>

namespace Gateway::Filter::Helper {

float StringToFloat(const char* text) {
    if (text == nullptr) return 0.0f;
    std::istringstream in(text);
    float value = 0.0f;
    in >> value;
    return in.fail() ? 0.0f : value;
}

}  // namespace Gateway::Filter::Helper
