/*
 * Grants a write or call to a session with a non-empty user name and denies it to others, whatever
 * the node; MakeAccessControl pairs this hook with the logger it receives as its context.
 */
#include "opcua/AccessPolicy.h"

#include "opcua/NodeIdText.h"

namespace Gateway::Protocol::OpcUa {

UA_StatusCode AllowLoggedInUsers(void* context, const char* userName, UA_AccessKind kind, const UA_NodeId* nodeId,
                                 const UA_NodeId*) {
    if (userName != nullptr && *userName != '\0') return UA_STATUSCODE_GOOD;
    // Building or writing the text may throw; swallowing that keeps the refusal below independent
    // of logging.
    try {
        auto* logger = static_cast<log4cxx::Logger*>(context);
        if (logger != nullptr && logger->isDebugEnabled()) {
            const std::string text = std::string("Anonymous ") + (kind == UA_ACCESSKIND_CALL ? "call of " : "write of ") +
                                     (nodeId ? NodeIdText(*nodeId) : std::string("?")) +
                                     " refused: anonymous clients only read";
            logger->forcedLog(log4cxx::Level::getDebug(), text, LOG4CXX_LOCATION);
        }
    } catch (...) {
    }
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

UA_AccessControl MakeAccessControl(log4cxx::Logger* logger) { return UA_AccessControl{AllowLoggedInUsers, logger}; }

}  // namespace Gateway::Protocol::OpcUa
