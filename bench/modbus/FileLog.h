#pragma once
// The log as the program has it during a Modbus benchmark: the root logger at a level, writing
// to a file in /tmp (kept with LUMOX_BENCH_KEEP_LOG).
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace modbusbench {

class FileLog {
public:
    FileLog(const log4cxx::LevelPtr& level, const std::string& name)
        : path_("/tmp/lumox-bench-" + name + "-" + std::to_string(::getpid()) + ".log") {
        auto root = log4cxx::Logger::getRootLogger();
        root->removeAllAppenders();
        appender_ = std::make_shared<log4cxx::FileAppender>(
            std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p %c - %m%n")), path_, false);
        root->addAppender(appender_);
        root->setLevel(level);
    }
    ~FileLog() {
        auto root = log4cxx::Logger::getRootLogger();
        root->removeAppender(appender_);
        root->setLevel(log4cxx::Level::getError());
        if (std::getenv("LUMOX_BENCH_KEEP_LOG") == nullptr) ::unlink(path_.c_str());
    }
    FileLog(const FileLog&) = delete;
    FileLog& operator=(const FileLog&) = delete;

    long Bytes() const {
        struct stat info {};
        return ::stat(path_.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
    }

private:
    std::string path_;
    std::shared_ptr<log4cxx::FileAppender> appender_;
};

}  // namespace modbusbench
