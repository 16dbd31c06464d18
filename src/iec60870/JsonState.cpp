/*
 * Checked reading of a partner's JSON state. Member finds a field and the Read functions turn its
 * value into a C++ type, throwing on the first thing that does not fit. StateError reports a
 * missing member, a wrong container or a value out of range, the JSON library's own exception a
 * wrong type, so callers have to expect both. Nothing here stores anything: a caller that reads
 * every field before it assigns any keeps its old state on a refusal.
 */
#include "iec60870/JsonState.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "runtime/JsonText.h"

namespace iec60870 {

using nlohmann::json;

const json& Member(const json& object, const char* key) {
    if (!object.is_object()) throw StateError(std::string("a state object is expected, not ") + object.type_name());
    const auto it = object.find(key);
    if (it == object.end()) throw StateError(std::string("\"") + key + "\" is missing");
    return *it;
}

uint64_t ReadUnsigned(const json& value, const char* name, uint64_t max) {
    if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
    // Tested before the signed case, because is_number_integer is true for unsigned numbers too
    // and values above the int64_t range would not survive that branch.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v <= max) return v;
    } else if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v >= 0 && static_cast<uint64_t>(v) <= max) return static_cast<uint64_t>(v);
    } else if (value.is_number_float()) {
        // 3.9 gives 3 and -0.5 gives 0, since the fraction goes before the range check; NaN fails
        // both comparisons and ends in the StateError.
        const double v = std::trunc(value.get<double>());
        if (v >= 0 && v <= static_cast<double>(max)) return static_cast<uint64_t>(v);
    } else {
        return value.get<uint64_t>();  // the library's type error
    }
    throw StateError(std::string(name) + " " + libcpp::JsonText(value) + " is outside 0 to " + std::to_string(max));
}

bool ReadBool(const json& value) { return value.get<bool>(); }

std::vector<uint8_t> ReadBytes(const json& value, const char* name, std::size_t maxCount) {
    if (!value.is_array()) value.get<json::array_t>();  // the library's type error
    // The size is checked before the reserve, so an oversized array costs no allocation.
    if (value.size() > maxCount)
        throw StateError(std::string(name) + " holds " + std::to_string(value.size()) + " bytes, more than " +
                         std::to_string(maxCount));
    std::vector<uint8_t> bytes;
    bytes.reserve(value.size());
    for (const json& b : value) {
        // Stricter than ReadUnsigned: 5.0 and true are refused here. An unsigned number beyond
        // int64_t turns negative in the conversion and is refused as well.
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255)
            throw StateError(std::string(name) + " holds " + libcpp::JsonText(b) + ", not a byte");
        bytes.push_back(static_cast<uint8_t>(b.get<int64_t>()));
    }
    return bytes;
}

bool IsStateOf(const json& state, const char* className) {
    return Member(state, "TYPE").get<std::string>() == className;
}

}  // namespace iec60870
