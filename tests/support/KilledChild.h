#pragma once
// Crash tests: run a program, kill it with SIGKILL after a delay and keep what it printed.
#include <chrono>
#include <string>
#include <vector>

namespace lumox::test {

struct KilledChild {
    bool killed = false;  // ended by the signal, not by itself
    int status = 0;       // the wait status
    std::string output;   // its standard output
};

// Starts `argv[0]` with the arguments, sends SIGKILL after the delay and waits for it.
KilledChild RunAndKill(const std::vector<std::string>& argv, std::chrono::milliseconds delay);

}  // namespace lumox::test
