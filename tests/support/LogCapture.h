#pragma once
// Collects what is logged during a test: on one logger and its children, or on every logger
// (the root). Each line keeps its logger, its level and its message.
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace lumox::test {

struct LogLine {
    std::string logger;
    std::string level;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"
    std::string message;
};

class LogCapture {
public:
    // Everything from the root logger down, which is set to DEBUG.
    LogCapture();
    // The named logger and its children; the logger is set to the level. The logger gets back
    // its own level (or none, inheriting its parent's) when the capture ends, so a capture never
    // changes what a later one in the same process sees.
    explicit LogCapture(const std::string& name, const log4cxx::LevelPtr& level = log4cxx::Level::getTrace());
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const log4cxx::LoggerPtr& Logger() const { return logger_; }

    std::vector<LogLine> Records() const;
    // Each line as "<LEVEL> <message>".
    std::vector<std::string> Lines() const;
    std::vector<std::string> Messages() const;
    // Lines of one logger.
    std::vector<LogLine> Of(const std::string& logger) const;
    // How many lines ("<LEVEL> <message>") contain the text.
    std::size_t Count(const std::string& text) const;
    // How many lines have exactly this message (and this level, when one is given).
    std::size_t CountExactly(const std::string& message, const std::string& level = {}) const;
    void Clear();

private:
    class Appender;
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr previous_;
    std::shared_ptr<Appender> appender_;
};

}  // namespace lumox::test
