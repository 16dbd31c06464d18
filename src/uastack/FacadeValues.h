#pragma once
// Conversions between the C-style records of Ua.h and the stack's own types, shared by the
// facade's source files.
#include "uastack/Types.h"
#include "uastack/Ua.h"

namespace Gateway::OpcUaStack::Facade {

NodeId NodeIdFromC(const UA_NodeId& id);
UA_NodeId NodeIdToC(const NodeId& id);   // clear with UA_NodeId_clear
uint32_t DataValueFromC(const UA_DataValue& in, DataValue& out);

}  // namespace Gateway::OpcUaStack::Facade
