#pragma once
// The functions the stack calls back for the model's nodes: method callbacks, the read of the
// input variables, the write hook of the properties and the repeated callbacks. Each runs in
// the thread that iterates the server and lets no exception out (CallbackGuard.h).
#include "uastack/Ua.h"

namespace Gateway::Protocol::OpcUa {

// The arguments of every method callback.
#define LUMOX_OPCUA_METHOD_ARGS                                                                                      \
    UA_Server *server, const UA_NodeId *sessionId, void *sessionContext, const UA_NodeId *methodId,                  \
        void *methodContext, const UA_NodeId *objectId, void *objectContext, size_t inputSize, const UA_Variant *input, \
        size_t outputSize, UA_Variant *output

// "Reset" of the cabinet type (method context: the server protocol, a CProtocol): asks the
// gateway for a device restart and answers true.
UA_StatusCode ResetCallback(LUMOX_OPCUA_METHOD_ARGS);
// "BufferingCtrl" (method context: the server context): 1 stops, 2 starts the buffering pass.
UA_StatusCode BufferingMethodCallback(LUMOX_OPCUA_METHOD_ARGS);
// The output methods (method context: the method's node context).
UA_StatusCode MethodCallback(LUMOX_OPCUA_METHOD_ARGS);
// "TimeControl" and "LuxControl", "RuleRemove" and "RemoveAll" of the rules type (method
// context: the server context).
UA_StatusCode RuleMethodCallback(LUMOX_OPCUA_METHOD_ARGS);
UA_StatusCode RemoveRuleCallback(LUMOX_OPCUA_METHOD_ARGS);
UA_StatusCode RemoveRuleAllCallback(LUMOX_OPCUA_METHOD_ARGS);

#undef LUMOX_OPCUA_METHOD_ARGS

// The read of every DI, AI and CN variable (node context: its nodeContext): the stored
// {flags, value} structure with its time stamps.
UA_StatusCode VariableReadDataSourceCallback(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                             const UA_NodeId* nodeId, void* nodeContext,
                                             UA_Boolean includeSourceTimeStamp, const void* range,
                                             UA_DataValue* value);
// Its data source's prefetch: the node context's line that the read touches, then what that
// line points at (nodeContext::PrefetchRead).
void PrefetchVariableRead(const void* nodeContext, UA_UInt32 stage);

// After a client wrote a property of a node that has a node context (all but Flags and Value).
void PropWriteCallback(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId* nodeId,
                       void* nodeContext, const void* range, const UA_DataValue* data);

// The repeated callbacks: the buffering pass (data: the server context) and the periodical
// republishing (data: the periodical update context).
void BufferingThread(UA_Server* server, void* data);
void PeriodicalUpdateThread(UA_Server* server, void* data);

}  // namespace Gateway::Protocol::OpcUa
