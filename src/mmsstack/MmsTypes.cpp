/*
 * Maps access error codes to their text, orders object names so that they can be keys of sorted
 * containers, and converts names to and from text.
 */
#include "mmsstack/MmsTypes.h"

#include <tuple>

namespace Gateway::MmsStack {

const char* DataAccessErrorName(int code) {
    static const char* const kNames[] = {
        "object-invalidated",    "hardware-fault",        "temporarily-unavailable",
        "object-access-denied",  "object-undefined",      "invalid-address",
        "type-unsupported",      "type-inconsistent",     "object-attribute-inconsistent",
        "object-access-unsupported", "object-non-existent", "object-value-invalid"};
    // Any code outside 0 to 11 gives "unknown", also a negative one, so the table is never indexed
    // out of range.
    return code >= 0 && code < int(sizeof kNames / sizeof kNames[0]) ? kNames[code] : "unknown";
}

bool ObjectName::operator<(const ObjectName& o) const {
    return std::tie(scope, domain, item) < std::tie(o.scope, o.domain, o.item);
}

std::string ObjectName::Text() const {
    switch (scope) {
        case Scope::Domain: return domain + "/" + item;
        case Scope::Association: return "@" + item;
        default: return item;
    }
}

bool ObjectName::Parse(const std::string& text, ObjectName& out) {
    if (text.empty()) return false;
    if (text[0] == '@') {
        if (text.size() == 1) return false;
        out = Association(text.substr(1));
        return true;
    }
    // Only the first slash separates: "LD/a/b" gives domain "LD" and item "a/b". When Parse
    // returns false, out keeps its former value.
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        out = Vmd(text);
        return true;
    }
    if (slash == 0 || slash + 1 == text.size()) return false;
    out = Domain(text.substr(0, slash), text.substr(slash + 1));
    return true;
}

}  // namespace Gateway::MmsStack
