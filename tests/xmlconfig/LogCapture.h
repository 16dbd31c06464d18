/*
 * Attaches a file appender to the named logger on construction and takes it off and closes it on
 * destruction. Lines reads the file afresh at each call and returns entries such as "INFO text", a
 * level and its message. A message with a line break inside comes back as several entries.
 */
#pragma once
// Collects the lines written to one logger (and its children) while it lives.
#include "support/TempDir.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName) : logger_(log4cxx::Logger::getLogger(loggerName)) {
        auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %m%n"));
        appender_ = std::make_shared<log4cxx::FileAppender>(layout, (dir_ / "log.txt").string(), false);
        logger_->addAppender(appender_);
    }
    ~LogCapture() {
        logger_->removeAppender(appender_);
        appender_->close();
    }
    std::vector<std::string> Lines() const {
        std::istringstream in(lumox::test::TempDir::Read(dir_ / "log.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Declared first and so destroyed last: the directory exists before the appender opens its
    // file and until the appender is gone.
    lumox::test::TempDir dir_;
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<log4cxx::FileAppender> appender_;
};
