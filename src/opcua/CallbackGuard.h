#pragma once
// Every function the stack calls back (method, data source, value hook, repeated callback, log
// of the model) runs through one of these guards, so that no exception leaves into the stack:
// an exception is logged at ERROR with the callback's name and the guard's fallback is the result.
#include <log4cxx/logger.h>

#include <exception>
#include <utility>

namespace Gateway::Protocol::OpcUa {

// The logger of what the callbacks say ("Gateway.Protocol.OpcUa.Callback").
inline const log4cxx::LoggerPtr& CallbackLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Protocol.OpcUa.Callback");
    return logger;
}

namespace Detail {
inline void LogEscaped(const log4cxx::LoggerPtr& logger, const char* name, const char* what) noexcept {
    try {
        const log4cxx::LoggerPtr target = logger ? logger : log4cxx::Logger::getLogger("Gateway.OpcUa");
        LOG4CXX_ERROR(target, name << " failed: " << what);
    } catch (...) {
    }
}
}  // namespace Detail

// The result of f(), or `fallback` when f throws.
template <class R, class F>
R Guarded(const log4cxx::LoggerPtr& logger, const char* name, R fallback, F&& f) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (const std::exception& e) {
        Detail::LogEscaped(logger, name, e.what());
    } catch (...) {
        Detail::LogEscaped(logger, name, "unknown exception");
    }
    return fallback;
}

// For callbacks without a result.
template <class F>
void GuardedVoid(const log4cxx::LoggerPtr& logger, const char* name, F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        Detail::LogEscaped(logger, name, e.what());
    } catch (...) {
        Detail::LogEscaped(logger, name, "unknown exception");
    }
}

}  // namespace Gateway::Protocol::OpcUa
