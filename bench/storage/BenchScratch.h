#pragma once
// What the storage benchmarks share: a scratch directory removed with its owner, and the logs
// quiet but for errors.
#include <log4cxx/basicconfigurator.h>
#include <log4cxx/logger.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumox::bench {

inline const bool kQuietLogs = [] {
    log4cxx::BasicConfigurator::configure();
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getError());
    return true;
}();

class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumox-bench-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lumox::bench
