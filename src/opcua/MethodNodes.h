#pragma once
// The method nodes of the model's object types, built from their kind (arguments and callback),
// and the lookup of a child node by its browse name.
#include "uastack/Ua.h"

namespace Gateway::Protocol::OpcUa {

// The status of a call whose input names nothing that exists (BadNoMatch).
constexpr UA_StatusCode kBadNoMatch = 0x806F0000u;

// The kinds of method nodes: their input argument and the callback bound.
enum class MethodKind : int {
    TimeControl = 0,     // "CmdControlUInt32Array" (UInt32[]), RuleMethodCallback
    LuxControl = 1,      // "CmdControlInt32Array" (Int32[]), RuleMethodCallback
    RuleRemove = 2,      // "CmdControlUInt32" (UInt32), RemoveRuleCallback
    RemoveAll = 3,       // no input, RemoveRuleAllCallback
    DigitalOutput = 4,   // "CmdControlByte" (Byte), MethodCallback
    AnalogOutput = 5,    // "CmdControlFloat" (Float), MethodCallback
    Reset = 6            // no input, ResetCallback
};

// Adds the method node `nodeId` under `parent` (HasComponent) with the browse name
// (namespace `browseNamespace`), the arguments and callback of the kind and the node context,
// then marks it Mandatory (HasModellingRule). The result is the OR of the three steps' statuses.
UA_StatusCode AddMethodNodeOfKind(UA_Server* server, UA_UInt16 browseNamespace, const UA_NodeId& nodeId,
                                  const UA_NodeId& parent, const UA_MethodAttributes& attributes,
                                  const char* browseName, MethodKind kind, void* nodeContext);

// The child of `start` reached by one forward reference of the type ns=0;i=<referenceType>
// (subtypes not followed) with the browse name (browseNamespace, name), copied into `out`.
// No such child: Good, and `out` stays as it was; a bad status of the lookup is returned.
UA_StatusCode FindChildByBrowseName(UA_Server* server, UA_NodeId& out, UA_UInt32 referenceType,
                                    UA_UInt16 browseNamespace, const char* name, const UA_NodeId& start);

}  // namespace Gateway::Protocol::OpcUa
