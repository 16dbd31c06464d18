#pragma once
// Qualified names and localized texts that own their text: the stack's records borrow it and
// stay valid while the owner lives.
#include "uastack/Ua.h"

#include <string>

namespace Gateway::Protocol::OpcUa {

struct QualifiedNameText {
    UA_UInt16 namespaceIndex = 0;
    std::string name;
    UA_QualifiedName View() const { return UA_QUALIFIEDNAME(namespaceIndex, name.c_str()); }
};

struct LocalizedTextValue {
    std::string locale;
    std::string text;
    UA_LocalizedText View() const { return UA_LOCALIZEDTEXT(locale.c_str(), text.c_str()); }
};

}  // namespace Gateway::Protocol::OpcUa
