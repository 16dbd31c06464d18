/*
 * Bridges the stack's log callback to log4cxx. DoLumoxUaLog is the entry point and swallows
 * exceptions; Log does the work: it formats the message, maps the level, asks the logger whether
 * that level is enabled and writes one line headed by the category name. The logger travels as the
 * untyped context of the record that MakeLumoxUaLogger builds.
 */
#include "uastack/LogBridge.h"

#include <log4cxx/logger.h>

#include <cstdio>
#include <vector>

namespace Gateway::Protocol::OpcUa {

namespace {
// Indexed by the category's number, so the order matters: 0 gives "network", 6 "securitypolicy".
const char* const kCategoryNames[] = {"network", "channel", "session", "server", "client", "userland", "securitypolicy"};

// Null means no counterpart, and Log then drops the message.
log4cxx::LevelPtr MapLevel(int level) {
    switch (level) {
    case UA_LOGLEVEL_TRACE:
    case UA_LOGLEVEL_DEBUG:
    case UA_LOGLEVEL_INFO: return log4cxx::Level::getTrace();
    case UA_LOGLEVEL_WARNING: return log4cxx::Level::getWarn();
    case UA_LOGLEVEL_ERROR: return log4cxx::Level::getError();
    case UA_LOGLEVEL_FATAL: return log4cxx::Level::getFatal();
    default: return nullptr;
    }
}

void DoNothing(void*) {}
}  // namespace

const char* UaLogCategoryName(int category) {
    if (category < 0 || category >= static_cast<int>(sizeof(kCategoryNames) / sizeof(kCategoryNames[0]))) return nullptr;
    return kCategoryNames[category];
}

namespace {
void Log(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args) {
    // Format first, measuring the whole length, so that no message is cut.
    std::string text;
    if (msg) {
        // Each pass over the arguments consumes a va_list, so both passes work on copies and the
        // caller's list stays unread.
        va_list measure;
        va_copy(measure, args);
        const int length = std::vsnprintf(nullptr, 0, msg, measure);
        va_end(measure);
        if (length < 0) {
            text = std::string("(unformattable message) ") + msg;
        } else {
            // The measured length leaves out the terminator: "abc" measures 3, needs 4 bytes, and
            // 3 are kept.
            std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
            va_list format;
            va_copy(format, args);
            std::vsnprintf(buffer.data(), buffer.size(), msg, format);
            va_end(format);
            text.assign(buffer.data(), static_cast<size_t>(length));
        }
    }
    auto* logger = static_cast<log4cxx::Logger*>(context);
    const log4cxx::LevelPtr mapped = MapLevel(level);
    if (!logger || !mapped || !logger->isEnabledFor(mapped)) return;
    const char* name = UaLogCategoryName(category);
    const std::string line = std::string(name ? name : "unknown") + " " + text;
    // The level was checked above, so forcedLog can skip that test.
    logger->forcedLog(mapped, line, LOG4CXX_LOCATION);
}
}  // namespace

void DoLumoxUaLog(void* context, UA_LogLevel level, UA_LogCategory category, const char* msg, va_list args) {
    // A message that cannot be formatted or logged (no memory) is dropped: nothing reaches the stack.
    try {
        Log(context, level, category, msg, args);
    } catch (...) {
    }
}

UA_Logger MakeLumoxUaLogger(void* context) { return UA_Logger{DoLumoxUaLog, context, DoNothing}; }

}  // namespace Gateway::Protocol::OpcUa
