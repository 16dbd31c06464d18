#pragma once
// An example's run.sh (examples/<name>/run.sh <build dir>) in a process group of its own, its
// output in a log file, ended with SIGINT as Ctrl-C would end it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace lumox::test {

// Option lines (for an example's LUMOX_EXTRA_OPTIONS) that move a unit's periodic interrogation,
// by default at 5 minutes past every hour of the clock, to an hour after its start: a test that
// counts interrogations then counts the same whatever the time of day it runs at.
inline std::string NoHourlyInterrogation(const std::string& moreOptions = "") {
    std::string lines = "protocol.periodical-gi.use-interval=true\nprotocol.periodical-gi.offset=01:00:00";
    if (!moreOptions.empty()) lines += "\n" + moreOptions;
    return lines;
}

class ExampleRun {
public:
    // Starts the example with the environment variables added (LUMOX_RUN_DIR among them).
    ExampleRun(const std::string& example, const std::filesystem::path& log,
               const std::map<std::string, std::string>& environment);
    ~ExampleRun() { Stop(); }
    ExampleRun(const ExampleRun&) = delete;
    ExampleRun& operator=(const ExampleRun&) = delete;

    // True when the program ended within 30 s of Ctrl-C; its exit code in `code`
    // (-1 when a signal ended it). A program that does not end is killed.
    bool Stop(int* code = nullptr);
    // True when the program ended by itself within the time; its exit code in `code`.
    bool EndsWithin(std::chrono::milliseconds limit, int* code = nullptr);
    // Ends the example's process group at once with SIGKILL, as a power cut would.
    void Kill();

private:
    pid_t pid_ = -1;
};

}  // namespace lumox::test
