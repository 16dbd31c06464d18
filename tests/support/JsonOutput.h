#pragma once
// The JSON object a helper program prints as its last line (libraries may print warnings
// before it); nlohmann::json::parse_error when that line is no JSON.
#include <string>

#include <nlohmann/json.hpp>

namespace lumox::test {

inline nlohmann::json LastJson(const std::string& output) {
    const std::size_t end = output.find_last_not_of("\n");
    const std::size_t start = output.find_last_of('\n', end == std::string::npos ? 0 : end);
    return nlohmann::json::parse(output.substr(start == std::string::npos ? 0 : start + 1));
}

}  // namespace lumox::test
