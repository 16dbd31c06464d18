#pragma once
// A whole number of a JSON text read from outside, range-checked before it is converted: a
// number beyond the target type makes the conversion undefined (1e30 into an int), and a large
// integer is cut to a small one by it (4294967297 into an int is 1). For nlohmann::json and
// nlohmann::ordered_json alike; include it where the JSON library is included already.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace libcpp {

// A number outside the range its field takes; what() names the field, the number and the range,
// e.g. "\"seq\" 4294967297 is outside 0 to 2147483646".
class JsonRangeError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The whole number of a field: an integer, a floating-point number whose fraction is cut off
// (as the JSON library converts it), or a boolean (1 or 0), from min to max. JsonRangeError for
// one outside (also NaN and the infinities), before any conversion; the JSON library's type
// error for a value that is no number.
template <class Json>
int64_t JsonWholeNumber(const Json& value, const std::string& name, int64_t min, int64_t max) {
    const auto refuse = [&](const std::string& text) {
        return JsonRangeError("\"" + name + "\" " + text + " is outside " + std::to_string(min) + " to " +
                              std::to_string(max));
    };
    if (value.is_boolean()) {
        const int64_t number = value.template get<bool>() ? 1 : 0;
        if (number < min || number > max) throw refuse(number != 0 ? "true" : "false");
        return number;
    }
    if (value.is_number_unsigned()) {
        const uint64_t number = value.template get<uint64_t>();
        if (max < 0 || number > static_cast<uint64_t>(max) || static_cast<int64_t>(number) < min)
            throw refuse(std::to_string(number));
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) {
        const int64_t number = value.template get<int64_t>();
        if (number < min || number > max) throw refuse(std::to_string(number));
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.template get<double>();
        // Cut toward zero within (min - 1, max + 1); the bounds as doubles are exact enough for
        // every range a field has (a range near 2^63 rounds, and is refused at its edge).
        if (!(number > static_cast<double>(min) - 1.0 && number < static_cast<double>(max) + 1.0)) {
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", number);
            throw refuse(text);
        }
        const int64_t whole = static_cast<int64_t>(number);
        if (whole < min || whole > max) throw refuse(std::to_string(whole));
        return whole;
    }
    return value.template get<int64_t>();  // the library's type error
}

// The same for a member of an object, or `fallback` when the object has no such member.
template <class Json>
int64_t JsonWholeMember(const Json& object, const std::string& name, int64_t fallback, int64_t min, int64_t max) {
    const auto it = object.find(name);
    if (it == object.end()) return fallback;
    return JsonWholeNumber(*it, name, min, max);
}

}  // namespace libcpp
