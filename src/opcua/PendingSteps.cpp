// The steps of the address space whose parts of the model are not built yet: each answers Good
// (or does nothing), so that the registration completes. Each part replaces its entry here with
// a file of its own.
#include "opcua/Callbacks.h"
#include "opcua/CallbackGuard.h"
#include "opcua/OpcUaServer.h"
#include "opcua/ServerContext.h"

namespace Gateway::Protocol::OpcUa {

// The stored rules.
UA_StatusCode OpcUaServer::InitRules() { return UA_STATUSCODE_GOOD; }

namespace {

UA_StatusCode NotBuilt(void* context, const char* name, size_t outputSize, UA_Variant* output) {
    auto* base = static_cast<ServerDetail::baseContext*>(context);
    return Guarded(base ? base->GetLogger() : log4cxx::LoggerPtr(), name,
                   UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
                       if (outputSize > 0 && output != nullptr) {
                           const UA_Boolean result = false;
                           UA_Variant_setScalarCopy(&output[0], &result, &UA_TYPES[0]);
                       }
                       return UA_StatusCode(0x80400000u);   // BadNotImplemented
                   });
}

}  // namespace

// The rule methods answer BadNotImplemented with false.
UA_StatusCode RuleMethodCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                 const UA_NodeId*, void*, size_t, const UA_Variant*, size_t outputSize,
                                 UA_Variant* output) {
    return NotBuilt(methodContext, "RuleMethodCallback", outputSize, output);
}
UA_StatusCode RemoveRuleCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                 const UA_NodeId*, void*, size_t, const UA_Variant*, size_t outputSize,
                                 UA_Variant* output) {
    return NotBuilt(methodContext, "RemoveRuleCallback", outputSize, output);
}
UA_StatusCode RemoveRuleAllCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                    const UA_NodeId*, void*, size_t, const UA_Variant*, size_t outputSize,
                                    UA_Variant* output) {
    return NotBuilt(methodContext, "RemoveRuleAllCallback", outputSize, output);
}


}  // namespace Gateway::Protocol::OpcUa
