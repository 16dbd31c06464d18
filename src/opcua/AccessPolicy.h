#pragma once
// Who may change the unit over OPC UA. With users configured ("protocol.opc-ua.users") only
// logged-in users have sessions, and they may write and call; without, anonymous sessions
// browse, read, subscribe and read history, but every write and call is refused with
// BadUserAccessDenied.
#include "uastack/Ua.h"

#include <log4cxx/logger.h>

namespace Gateway::Protocol::OpcUa {

// The stack's access hook; the context is the log4cxx logger (a log4cxx::Logger*) on which
// refusals are logged at DEBUG.
UA_StatusCode AllowLoggedInUsers(void* context, const char* userName, UA_AccessKind kind, const UA_NodeId* nodeId,
                                 const UA_NodeId* objectId);

// The hook record {AllowLoggedInUsers, the logger}.
UA_AccessControl MakeAccessControl(log4cxx::Logger* logger);

}  // namespace Gateway::Protocol::OpcUa
