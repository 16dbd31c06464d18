/*
 * Compiles a regular expression once, at construction, and matches whole texts against it, with
 * std::regex kept behind a pointer.
 */
#include "runtime/TextPattern.h"

#include <regex>

namespace libcpp {

struct TextPattern::Compiled {
    explicit Compiled(const char* expression) : regex(expression) {}
    std::regex regex;
};

TextPattern::TextPattern(const char* expression) : compiled_(std::make_unique<const Compiled>(expression)) {}

// Defaulted here because unique_ptr needs the complete Compiled to delete it.
TextPattern::~TextPattern() = default;

bool TextPattern::Matches(std::string_view text) const {
    return std::regex_match(text.begin(), text.end(), compiled_->regex);
}

bool TextPattern::Matches(std::string_view text, std::vector<std::string>& groups) const {
    groups.clear();
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, compiled_->regex)) return false;
    groups.reserve(match.size());
    // str() copies, so groups may outlive text; (a)|(b) on "b" gives "b", "", "b".
    for (const auto& group : match) groups.push_back(group.str());
    return true;
}

}  // namespace libcpp
