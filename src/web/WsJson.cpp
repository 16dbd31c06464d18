/*
 * Converts between property trees and JSON text, and escapes single strings for lines that are put
 * together by hand. Errors of the bounds check and of the reader pass through to the caller.
 */
#include "web/WsJson.h"

#include "runtime/JsonText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace Gateway::Web {

void AppendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Plain char may be signed: a UTF-8 byte such as 0xc3 would then be negative and pass the
        // "< 0x20" test below as a control character.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0f];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::string JsonLine(const boost::property_tree::ptree& tree) {
    std::ostringstream text;
    // The last argument turns off indentation, so the whole tree stays on one line.
    boost::property_tree::write_json(text, tree, false);
    return text.str();
}

boost::property_tree::ptree ParseJsonTree(const std::string& text) {
    // The reader descends once per level: the bound keeps it within the thread's stack.
    libcpp::CheckJsonBounds(text);
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace Gateway::Web
