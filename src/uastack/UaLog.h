#pragma once
// The stack's log hook: a record of a printf-style callback, its context and a clean-up hook.
// The stack's own diagnostics all go through it.
#include <cstdarg>

extern "C" {

typedef enum {
    UA_LOGLEVEL_TRACE = 0,
    UA_LOGLEVEL_DEBUG = 1,
    UA_LOGLEVEL_INFO = 2,
    UA_LOGLEVEL_WARNING = 3,
    UA_LOGLEVEL_ERROR = 4,
    UA_LOGLEVEL_FATAL = 5
} UA_LogLevel;

typedef enum {
    UA_LOGCATEGORY_NETWORK = 0,
    UA_LOGCATEGORY_SECURECHANNEL = 1,
    UA_LOGCATEGORY_SESSION = 2,
    UA_LOGCATEGORY_SERVER = 3,
    UA_LOGCATEGORY_CLIENT = 4,
    UA_LOGCATEGORY_USERLAND = 5,
    UA_LOGCATEGORY_SECURITYPOLICY = 6
} UA_LogCategory;

typedef struct {
    void (*log)(void* logContext, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args);
    void* context;
    void (*clear)(void* context);
} UA_Logger;

}  // extern "C"

namespace Gateway::OpcUaStack {

// Sends one message through a logger record; a record without a callback drops it.
void StackLog(const UA_Logger* logger, UA_LogLevel level, UA_LogCategory category, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace Gateway::OpcUaStack
