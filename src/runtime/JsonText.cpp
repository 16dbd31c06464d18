#include "runtime/JsonText.h"

#include <nlohmann/json.hpp>

namespace libcpp {

std::string JsonText(const nlohmann::json& value) { return value.dump(); }

std::string JsonTextReplacingInvalid(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseJson(const std::string& text) { return nlohmann::json::parse(text); }

}  // namespace libcpp
