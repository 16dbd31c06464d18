#pragma once
// The text form of node identifiers: "ns=1;i=25" (namespace 0: "i=7").
#include "uastack/Ua.h"

#include <string>

namespace Gateway::Protocol::OpcUa {

// A numeric identifier from "ns=<n>;i=<m>" or "i=<m>" (the whole text); the null identifier for
// a null or empty text and for anything else. The namespace is kept in 16 bits, the number in
// 32. Safe from any thread.
UA_NodeId NodeIdFromText(const char* text);

// "ns=<n>;i=<m>" ("i=<m>" in namespace 0); a string identifier as "ns=<n>;s=<text>".
std::string NodeIdText(const UA_NodeId& id);

}  // namespace Gateway::Protocol::OpcUa
