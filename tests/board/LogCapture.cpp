/*
 * Keeps log4cxx events in memory by attaching an appender to the root logger for the lifetime of
 * the capture. Events may arrive from several threads and are stored under the appender's mutex.
 * The counting and filtering methods work on a copy made by Lines, so the lock is not held while
 * they compare and logging can go on meanwhile.
 */
#include "LogCapture.h"

#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

namespace lumox::test {

class LogCapture::Appender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::string level;
        // Depending on how log4cxx is built, LogString may hold wide characters. Level names are
        // plain ASCII, so copying character by character loses nothing.
        log4cxx::LogString text = event->getLevel()->toString();
        level.assign(text.begin(), text.end());
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({event->getLoggerName(), level, event->getMessage()});
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture() : appender_(std::make_shared<Appender>()) {
    auto root = log4cxx::Logger::getRootLogger();
    // Without this, debug events could be dropped by the logger's level before they reach the
    // appender.
    root->setLevel(log4cxx::Level::getDebug());
    root->addAppender(appender_);
}

LogCapture::~LogCapture() {
    log4cxx::Logger::getRootLogger()->removeAppender(appender_);
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(appender_->mutex);
    return appender_->lines;
}

size_t LogCapture::Count(const std::string& message, const std::string& level) const {
    size_t n = 0;
    for (const auto& line : Lines()) {
        if (line.message == message && (level.empty() || line.level == level)) ++n;
    }
    return n;
}

size_t LogCapture::CountContaining(const std::string& text) const {
    size_t n = 0;
    for (const auto& line : Lines()) {
        if (line.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

std::vector<LogLine> LogCapture::Of(const std::string& logger) const {
    std::vector<LogLine> out;
    for (const auto& line : Lines()) {
        if (line.logger == logger) out.push_back(line);
    }
    return out;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(appender_->mutex);
    appender_->lines.clear();
}

}  // namespace lumox::test
