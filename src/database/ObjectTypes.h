#pragma once
// Object type codes of the setup's "type" attribute.
#include <string>

namespace Gateway::Object {

enum ObjectTypes {
    Unknown = 1000,  // any other type name
    DI = 1001,
    AI = 1002,
    CN = 1003,
    DO = 1004,
    AO = 1005,
    TX_ST = 1006,  // text and status points: digital inputs without value holder and chain
};

// "DI" 1001, "AI" 1002, "CN" 1003, "DO", "DO_FN" and "DO_P139" 1004, "AO" 1005,
// "TX" and "ST" 1006, anything else 1000.
ObjectTypes TypeFromString(const std::string& text);

// The short name of a code ("DI", "AI", "CN", "DO", "AO", "TX/ST"; "unknown" for the rest).
const char* TypeToString(int code);

}  // namespace Gateway::Object
