#pragma once
// Runs the bslflash program as a child process and collects what it printed.
#include <filesystem>
#include <string>
#include <vector>

namespace bsltest {

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs bslflash with the arguments; gpioFile (when not empty) describes its GPIO lines.
ProgramResult RunBslflash(const std::vector<std::string>& args, const std::filesystem::path& workDir,
                          const std::filesystem::path& gpioFile);

}  // namespace bsltest
