#pragma once
// The text of a JSON value and the value of a JSON text. nlohmann/json's parser and serializer
// are compiled in JsonText.cpp only: each unit that called parse() or dump() itself spent
// seconds compiling the same lexer, parser and number formatting again.
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace libcpp {

// value.dump(): compact; a string that is not valid UTF-8 throws nlohmann::json::type_error.
std::string JsonText(const nlohmann::json& value);
// As JsonText, but bytes that are not valid UTF-8 are written as U+FFFD.
std::string JsonTextReplacingInvalid(const nlohmann::json& value);
// nlohmann::json::parse(text): the whole text is one value; throws nlohmann::json::parse_error.
nlohmann::json ParseJson(const std::string& text);

}  // namespace libcpp
