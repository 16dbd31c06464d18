/*
 * Hooks an in-memory appender onto a log4cxx logger for as long as the capture object lives. The
 * constructors save the logger's level, set their own and attach the appender; logging calls then
 * reach append, which stores each line under a mutex. The reading methods build on Records, so
 * they filter and count a snapshot while other threads may go on logging. The destructor detaches
 * the appender before it puts the level back.
 */
#include "support/LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace lumox::test {

class LogCapture::Appender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        // Built before the lock is taken, so that logging threads hold the mutex only for the
        // push.
        LogLine line{event->getLoggerName(), event->getLevel()->toString(), event->getRenderedMessage()};
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

LogCapture::LogCapture()
    : logger_(log4cxx::Logger::getRootLogger()), previous_(logger_->getLevel()), appender_(std::make_shared<Appender>()) {
    logger_->setLevel(log4cxx::Level::getDebug());
    logger_->addAppender(appender_);
}

LogCapture::LogCapture(const std::string& name, const log4cxx::LevelPtr& level)
    : logger_(log4cxx::Logger::getLogger(name)), previous_(logger_->getLevel()), appender_(std::make_shared<Appender>()) {
    logger_->setLevel(level);
    logger_->addAppender(appender_);
}

LogCapture::~LogCapture() {
    logger_->removeAppender(appender_);
    // The root logger always has a level; any other may have none and inherit.
    if (previous_ || logger_ != log4cxx::Logger::getRootLogger()) logger_->setLevel(previous_);
}

// The copy is complete before the lock is released, so the caller can walk it without the mutex.
std::vector<LogLine> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(appender_->mutex);
    return appender_->lines;
}

std::vector<std::string> LogCapture::Lines() const {
    std::vector<std::string> out;
    for (const LogLine& line : Records()) out.push_back(line.level + " " + line.message);
    return out;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> out;
    for (const LogLine& line : Records()) out.push_back(line.message);
    return out;
}

std::vector<LogLine> LogCapture::Of(const std::string& logger) const {
    std::vector<LogLine> out;
    for (const LogLine& line : Records()) {
        if (line.logger == logger) out.push_back(line);
    }
    return out;
}

// The text is looked for in level and message together: "INFO" counts the line "INFO started". A
// line that holds the text twice counts once.
std::size_t LogCapture::Count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& line : Lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

// An empty level matches every level.
std::size_t LogCapture::CountExactly(const std::string& message, const std::string& level) const {
    std::size_t n = 0;
    for (const LogLine& line : Records()) {
        if (line.message == message && (level.empty() || line.level == level)) ++n;
    }
    return n;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(appender_->mutex);
    appender_->lines.clear();
}

}  // namespace lumox::test
