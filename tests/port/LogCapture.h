#pragma once
// Collects the messages logged on one logger (and its children) during a test.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace porttest {
using namespace log4cxx;  // the object macros name helpers:: unqualified

class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
    DECLARE_LOG4CXX_OBJECT(CaptureAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CaptureAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    void close() override {}
    bool requiresLayout() const override { return false; }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    int Count(const std::string& part) const {
        int n = 0;
        for (const auto& m : Messages()) n += m.find(part) != std::string::npos;
        return n;
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(event->getRenderedMessage());
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Attaches a capture appender to the named logger for the life of the object, at the given level.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName, const log4cxx::LevelPtr& level = log4cxx::Level::getTrace())
        : logger_(log4cxx::Logger::getLogger(loggerName)), appender_(std::make_shared<CaptureAppender>()) {
        logger_->setLevel(level);
        logger_->addAppender(appender_);
    }
    ~LogCapture() { logger_->removeAppender(appender_); }
    const log4cxx::LoggerPtr& Logger() const { return logger_; }
    std::vector<std::string> Messages() const { return appender_->Messages(); }
    int Count(const std::string& part) const { return appender_->Count(part); }

private:
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<CaptureAppender> appender_;
};

}  // namespace porttest
