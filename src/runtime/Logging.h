#pragma once
// Logger helpers used by every component.
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <string>

using log4cxx::LoggerPtr;

// Whether the logger takes lines of that level. The usual levels are checked against the
// logger's cached threshold first, so that a disabled per-value line costs no walk up the
// logger hierarchy and no call.
inline bool LoggerTakes(const LoggerPtr& logger, const log4cxx::LevelPtr& level) {
    switch (level->toInt()) {
    case log4cxx::Level::TRACE_INT: return log4cxx::Logger::isTraceEnabledFor(logger);
    case log4cxx::Level::DEBUG_INT: return log4cxx::Logger::isDebugEnabledFor(logger);
    case log4cxx::Level::INFO_INT: return log4cxx::Logger::isInfoEnabledFor(logger);
    case log4cxx::Level::WARN_INT: return log4cxx::Logger::isWarnEnabledFor(logger);
    case log4cxx::Level::ERROR_INT: return log4cxx::Logger::isErrorEnabledFor(logger);
    default: return logger && logger->isEnabledFor(level);
    }
}

// The logger named parent's name + "." + suffix; created when new, shared by name, never throws.
void GetChildLogger(LoggerPtr& out, const LoggerPtr& parent, const std::string& suffix);
inline LoggerPtr GetChildLogger(const LoggerPtr& parent, const std::string& suffix) {
    LoggerPtr out;
    GetChildLogger(out, parent, suffix);
    return out;
}

// For each byte a blank and two upper-case hexadecimal digits; empty input gives "".
std::string HexDump(const uint8_t* data, unsigned length);
// The same for data[start] .. data[length - 1].
std::string HexDumpFrom(const uint8_t* data, unsigned length, unsigned start);

#include <chrono>
#include <filesystem>

// Re-reads the log4cxx XML configuration whenever the file's modification time changes,
// checked every period on a thread of its own; replaces an earlier watch. The thread ends
// before the process's static objects go away.
void WatchLogConfiguration(const std::filesystem::path& path, std::chrono::milliseconds period);
void StopLogConfigurationWatch();

// Counts the readings of the log configuration: whoever keeps what a reading said (which
// loggers it names) looks again when the count has changed. Asked per value: read inline.
inline std::atomic<unsigned> gLogConfigurationGeneration{0};
inline unsigned LogConfigurationGeneration() { return gLogConfigurationGeneration.load(std::memory_order_acquire); }
void NoteLogConfigurationRead();
