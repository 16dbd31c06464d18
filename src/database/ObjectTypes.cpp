/*
 * Maps setup type names to codes and codes to display names through two separate lists; "TX/ST"
 * read back gives Unknown.
 */
#include "database/ObjectTypes.h"

namespace Gateway::Object {

ObjectTypes TypeFromString(const std::string& text) {
    struct Entry {
        const char* name;
        ObjectTypes code;
    };
    static const Entry table[] = {
        {"DI", DI}, {"AI", AI}, {"CN", CN}, {"DO", DO}, {"DO_FN", DO}, {"DO_P139", DO},
        {"AO", AO}, {"TX", TX_ST}, {"ST", TX_ST},
    };
    for (const Entry& entry : table) {
        if (text == entry.name) {
            return entry.code;
        }
    }
    return Unknown;
}

// Takes a plain int, so a number outside the enumeration is accepted and gives "unknown".
const char* TypeToString(int code) {
    switch (code) {
    case DI: return "DI";
    case AI: return "AI";
    case CN: return "CN";
    case DO: return "DO";
    case AO: return "AO";
    case TX_ST: return "TX/ST";
    default: return "unknown";
    }
}

}  // namespace Gateway::Object
