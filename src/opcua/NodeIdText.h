#pragma once
// The text form of node identifiers: "ns=1;i=25" (namespace 0: "i=7").
#include "opcua/NodeIds.h"
#include "uastack/Ua.h"

#include <string>

namespace Gateway::Protocol::OpcUa {

// Numeric identifiers in namespace 0 and in the application namespace.
inline UA_NodeId Ns0Id(uint32_t id) { return UA_NODEID_NUMERIC(0, id); }
inline UA_NodeId Ns2Id(uint32_t id) { return UA_NODEID_NUMERIC(NodeIds::kNamespace, id); }

// A numeric identifier from "ns=<n>;i=<m>" or "i=<m>" (the whole text); the null identifier for
// a null or empty text and for anything else. The namespace is kept in 16 bits, the number in
// 32. Safe from any thread.
UA_NodeId NodeIdFromText(const char* text);

// "ns=<n>;i=<m>" ("i=<m>" in namespace 0); a string identifier as "ns=<n>;s=<text>".
std::string NodeIdText(const UA_NodeId& id);

}  // namespace Gateway::Protocol::OpcUa
