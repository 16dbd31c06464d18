/*
 * Converts node identifiers to text and back. The two directions aren't symmetric: NodeIdText also
 * writes string identifiers, but NodeIdFromText reads numeric ones only, so "ns=1;s=abc" comes
 * back as the null identifier.
 */
#include "opcua/NodeIdText.h"

#include <cstdlib>

#include "runtime/TextPattern.h"

namespace Gateway::Protocol::OpcUa {

UA_NodeId NodeIdFromText(const char* text) {
    UA_NodeId id = UA_NODEID_NUMERIC(0, 0);
    if (text == nullptr || *text == '\0') return id;
    // Compiled once, on first use (a thread-safe static initialisation).
    static const libcpp::TextPattern withNamespace("ns=(\\d+);i=(\\d+)");
    static const libcpp::TextPattern plain("i=(\\d+)");
    std::vector<std::string> m;
    if (withNamespace.Matches(text, m)) {
        // The cast keeps the low 16 bits, so "ns=65538;i=5" ends up in namespace 2.
        id.namespaceIndex = static_cast<UA_UInt16>(std::strtoul(m[1].c_str(), nullptr, 10));
        id.identifier.numeric = static_cast<UA_UInt32>(std::strtoul(m[2].c_str(), nullptr, 10));
    } else if (plain.Matches(text, m)) {
        id.identifier.numeric = static_cast<UA_UInt32>(std::strtoul(m[1].c_str(), nullptr, 10));
    }
    return id;
}

std::string NodeIdText(const UA_NodeId& id) {
    std::string text = id.namespaceIndex == 0 ? std::string() : "ns=" + std::to_string(id.namespaceIndex) + ";";
    if (id.identifierType == UA_NODEIDTYPE_STRING) {
        const UA_String& s = id.identifier.string;
        // The length is passed because a UA_String isn't null-terminated.
        return text + "s=" + std::string(reinterpret_cast<const char*>(s.data), s.length);
    }
    return text + "i=" + std::to_string(id.identifier.numeric);
}

}  // namespace Gateway::Protocol::OpcUa
