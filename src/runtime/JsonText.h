#pragma once
// The text of a JSON value and the value of a JSON text. nlohmann/json's parser and serializer
// are compiled in JsonText.cpp only: each unit that called parse() or dump() itself spent
// seconds compiling the same lexer, parser and number formatting again.
//
// Every JSON text read from outside (websocket messages, the redundancy link, stored states)
// passes CheckJsonBounds before a parser sees it: its size and the nesting depth of its arrays
// and objects are bounded, so that no reader (the recursive property tree reader, or code that
// walks the parsed value) can exhaust the stack or the memory of the thread that reads it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace libcpp {

struct JsonBounds {
    // The longest text, in bytes.
    std::size_t maxBytes = 32u << 20;
    // The deepest nesting of arrays and objects: [[1]] nests 2 deep. A web formula's expression
    // of 256 levels nests about 520 deep.
    std::size_t maxDepth = 1000;
};

// A JSON text past its bounds; what() says which bound, e.g. "JSON text nested deeper than 1000
// levels" or "JSON text of 40000000 bytes is longer than 33554432".
class JsonBoundsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws JsonBoundsError when the text is longer than maxBytes or opens more than maxDepth arrays
// and objects at once (brackets inside strings do not count). Any other fault of the text is left
// to the parser: a text within bounds passes whether or not it is JSON.
void CheckJsonBounds(std::string_view text, const JsonBounds& bounds = {});

// CheckJsonBounds over a text that comes in pieces: each piece is fed in order, and the one that
// takes the text past a bound throws.
class JsonBoundsScanner {
public:
    explicit JsonBoundsScanner(const JsonBounds& bounds = {}) : bounds_(bounds) {}
    void Feed(std::string_view piece);

private:
    JsonBounds bounds_;
    std::size_t bytes_ = 0;
    std::size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

// value.dump(): compact; a string that is not valid UTF-8 throws nlohmann::json::type_error.
std::string JsonText(const nlohmann::json& value);
// As JsonText, but bytes that are not valid UTF-8 are written as U+FFFD.
std::string JsonTextReplacingInvalid(const nlohmann::json& value);
// nlohmann::json::parse(text) of a text within the bounds: the whole text is one value; throws
// JsonBoundsError past the bounds and nlohmann::json::parse_error for a text that is no JSON.
nlohmann::json ParseJson(const std::string& text, const JsonBounds& bounds = {});

}  // namespace libcpp
