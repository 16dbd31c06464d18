/*
 * Defines ToJson here because the header only forward-declares nlohmann::json.
 */
#include "support/BufferDouble.h"

#include <nlohmann/json.hpp>

namespace lumox::test {

nlohmann::json LatestValuesDouble::ToJson() { return nlohmann::json::object(); }

}  // namespace lumox::test
