#pragma once
// Collects the log lines written while it exists, for tests that check what was logged.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>

#include <mutex>
#include <string>
#include <vector>

namespace lumox::test {

struct LogLine {
    std::string logger;
    std::string level;  // "DEBUG", "INFO", "WARN", "ERROR", ...
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Number of lines with exactly this message (and level, when given).
    size_t Count(const std::string& message, const std::string& level = {}) const;
    // Number of lines whose message contains the text.
    size_t CountContaining(const std::string& text) const;
    // Lines of one logger.
    std::vector<LogLine> Of(const std::string& logger) const;
    void Clear();

private:
    class Appender;
    std::shared_ptr<Appender> appender_;
};

}  // namespace lumox::test
