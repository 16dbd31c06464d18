#pragma once
// Conversions between the C-style records of Ua.h and the stack's own types, shared by the
// facade's source files.
#include "uastack/Types.h"
#include "uastack/AddressSpace.h"
#include "uastack/Ua.h"

namespace Gateway::OpcUaStack::Facade {

NodeId NodeIdFromC(const UA_NodeId& id);
UA_NodeId NodeIdToC(const NodeId& id);   // clear with UA_NodeId_clear
uint32_t DataValueFromC(const UA_DataValue& in, DataValue& out);
// The server's shared callback record for a data source's C functions (null until made).
std::shared_ptr<const ValueSource>& SharedSource(UA_Server* server, uintptr_t read, uintptr_t write, uintptr_t prefetch);
std::shared_ptr<const ValueHooks>& SharedHooks(UA_Server* server, uintptr_t onRead, uintptr_t onWrite);

}  // namespace Gateway::OpcUaStack::Facade
