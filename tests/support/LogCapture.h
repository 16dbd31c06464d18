#pragma once
// Collects the messages logged on one logger during a test.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace lumox::test {

class CapturingAppender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(event->getLevel()->toString() + " " + event->getRenderedMessage());
    }
    void close() override {}
    bool requiresLayout() const override { return false; }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // How many lines contain the text.
    std::size_t Count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Attaches a capturing appender to the named logger for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const std::string& name)
        : logger_(log4cxx::Logger::getLogger(name)), appender_(std::make_shared<CapturingAppender>()) {
        logger_->setLevel(log4cxx::Level::getTrace());
        logger_->addAppender(appender_);
    }
    ~LogCapture() { logger_->removeAppender(appender_); }
    const log4cxx::LoggerPtr& Logger() const { return logger_; }
    std::size_t Count(const std::string& text) const { return appender_->Count(text); }
    std::vector<std::string> Lines() const { return appender_->Lines(); }

private:
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<CapturingAppender> appender_;
};

}  // namespace lumox::test
