#pragma once
// A regular expression (ECMAScript grammar, as std::regex) compiled once and matched against
// whole texts. The std::regex code is compiled in TextPattern.cpp only: each unit that used
// <regex> itself spent seconds compiling the same matcher templates again.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace libcpp {

class TextPattern {
public:
    // Throws std::regex_error for an invalid expression.
    explicit TextPattern(const char* expression);
    ~TextPattern();
    TextPattern(const TextPattern&) = delete;
    TextPattern& operator=(const TextPattern&) = delete;

    // Whether the whole text matches (std::regex_match).
    bool Matches(std::string_view text) const;
    // As above; on a match groups holds the whole match and then each group's text (empty for a
    // group that took no part), else groups is left empty.
    bool Matches(std::string_view text, std::vector<std::string>& groups) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
};

}  // namespace libcpp
