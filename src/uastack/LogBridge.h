#pragma once
// Sends the stack's diagnostics to a log4cxx logger: the context of the logger record is the
// log4cxx logger (a log4cxx::Logger*), which stays owned by its protocol.
#include "uastack/UaLog.h"

namespace Gateway::Protocol::OpcUa {

// Stack level -> log4cxx: TRACE, DEBUG and INFO -> TRACE; WARNING -> WARN; ERROR -> ERROR;
// FATAL -> FATAL; any other level is dropped. The text is the category name, a space and the
// formatted message, however long.
void DoLumoxUaLog(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args);

// The logger record {DoLumoxUaLog, context, a clean-up hook that does nothing}.
UA_Logger MakeLumoxUaLogger(void* context);

// The name of a stack log category ("network" ... "securitypolicy"); null for an unknown one.
const char* UaLogCategoryName(int category);

}  // namespace Gateway::Protocol::OpcUa
