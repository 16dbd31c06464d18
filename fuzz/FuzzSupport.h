#pragma once
// What every fuzz program shares: logging that formats every line at every level (so the
// arguments of log statements are exercised too) and prints none, and input as text or as a
// file when the decoder reads files.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumox::fuzz {

class DiscardingAppender : public log4cxx::AppenderSkeleton {
public:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        volatile std::size_t n = event->getRenderedMessage().size();
        (void)n;
    }
    void close() override {}
    bool requiresLayout() const override { return false; }
};

// Once per program: every level enabled, nothing printed.
inline void QuietLogging() {
    static const bool done = [] {
        auto root = log4cxx::Logger::getRootLogger();
        root->removeAllAppenders();
        root->setLevel(log4cxx::Level::getAll());
        root->addAppender(std::make_shared<DiscardingAppender>());
        return true;
    }();
    (void)done;
}

// Takes the first byte of the input (a fuzz program's choices) off it; false for an empty input.
inline bool TakeChoice(const uint8_t*& data, std::size_t& size, uint8_t& choice) {
    if (size < 1) return false;
    choice = data[0];
    ++data;
    --size;
    return true;
}

// The input as a NUL-terminated text (a NUL inside ends it early, as it would for a reader of
// C strings).
inline std::string Text(const uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// "$TMPDIR/lumox-fuzz-<pid>-<name>" (or under /tmp), a path of this process alone.
inline std::string ProcessPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/lumox-fuzz-" + std::to_string(::getpid()) + "-" + name;
}

// A file of this process that holds the input; rewritten for every input.
class InputFile {
public:
    explicit InputFile(const char* name) : path_(ProcessPath(name)) {}
    ~InputFile() { std::remove(path_.c_str()); }
    const std::string& Write(const uint8_t* data, std::size_t size) {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f) {
            if (size) std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
        return path_;
    }

private:
    std::string path_;
};

// A directory of this process for what a decoder writes; emptied for every input.
class ScratchDir {
public:
    explicit ScratchDir(const char* name) : path_(ProcessPath(name)) {}
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& Fresh() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::create_directories(path_, ignored);
        return path_;
    }

private:
    std::filesystem::path path_;
};

}  // namespace lumox::fuzz
