/*
 * Bounds a JSON text with a scan that tracks only strings and brackets, then lets nlohmann/json
 * parse it; also writes values back as text.
 */
#include "runtime/JsonText.h"

#include <nlohmann/json.hpp>

namespace libcpp {

void JsonBoundsScanner::Feed(std::string_view piece) {
    // The total runs on over all pieces and is tested before the scan, so a piece that is too long
    // is refused unread.
    bytes_ += piece.size();
    if (bytes_ > bounds_.maxBytes)
        throw JsonBoundsError("JSON text of " + std::to_string(bytes_) + " bytes is longer than " +
                              std::to_string(bounds_.maxBytes));
    for (const char c : piece) {
        // String and escape state outlive the call: a piece that ends in a backslash makes a quote
        // at the start of the next one part of the string.
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            continue;
        }
        switch (c) {
        case '"': inString_ = true; break;
        case '[':
        case '{':
            // With maxDepth 2, [[1]] passes and a third open bracket throws.
            if (++depth_ > bounds_.maxDepth)
                throw JsonBoundsError("JSON text nested deeper than " + std::to_string(bounds_.maxDepth) + " levels");
            break;
        case ']':
        case '}':
            // A closing bracket too many is the parser's fault to report.
            if (depth_ > 0) --depth_;
            break;
        default: break;
        }
    }
}

void CheckJsonBounds(std::string_view text, const JsonBounds& bounds) { JsonBoundsScanner(bounds).Feed(text); }

std::string JsonText(const nlohmann::json& value) { return value.dump(); }

std::string JsonTextReplacingInvalid(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseJson(const std::string& text, const JsonBounds& bounds) {
    CheckJsonBounds(text, bounds);
    return nlohmann::json::parse(text);
}

}  // namespace libcpp
