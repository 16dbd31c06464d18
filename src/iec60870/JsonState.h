#pragma once
// Reading the JSON states that a redundant partner sends (event queues, ASDUs, port buffers, the
// 104 link): every field is checked for its type and range before anything is changed, so a
// state is taken whole or refused whole.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace iec60870 {

// A state that is well-formed JSON but not a state this side can take.
class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& what) : std::runtime_error(what) {}
};

// The member of an object; StateError when it is missing.
const nlohmann::json& Member(const nlohmann::json& object, const char* key);
// A number within [0, max]: an integer, a floating-point number (its fraction cut off) or a
// boolean (0 or 1). Another type raises the JSON library's type error ("type must be number,
// but is ..."), a value outside the range StateError.
uint64_t ReadUnsigned(const nlohmann::json& value, const char* name, uint64_t max);
// A boolean; another type raises the JSON library's type error ("type must be boolean, ...").
bool ReadBool(const nlohmann::json& value);
// An array of at most maxCount integers of 0 to 255.
std::vector<uint8_t> ReadBytes(const nlohmann::json& value, const char* name, std::size_t maxCount);
// The "TYPE" member as a string (the JSON library's type error otherwise); true when it names
// the class, false when the state belongs to another one.
bool IsStateOf(const nlohmann::json& state, const char* className);

}  // namespace iec60870
