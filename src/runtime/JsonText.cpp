#include "runtime/JsonText.h"

#include <nlohmann/json.hpp>

namespace libcpp {

void CheckJsonBounds(std::string_view text, const JsonBounds& bounds) {
    if (text.size() > bounds.maxBytes)
        throw JsonBoundsError("JSON text of " + std::to_string(text.size()) + " bytes is longer than " +
                              std::to_string(bounds.maxBytes));
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > bounds.maxDepth)
                throw JsonBoundsError("JSON text nested deeper than " + std::to_string(bounds.maxDepth) + " levels");
            break;
        case ']':
        case '}':
            // A closing bracket too many is the parser's fault to report.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

std::string JsonText(const nlohmann::json& value) { return value.dump(); }

std::string JsonTextReplacingInvalid(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseJson(const std::string& text, const JsonBounds& bounds) {
    CheckJsonBounds(text, bounds);
    return nlohmann::json::parse(text);
}

}  // namespace libcpp
