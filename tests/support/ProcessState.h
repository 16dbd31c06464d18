#pragma once
// A process as /proc/<pid>/stat shows it: its state letter and its parent.
#include <sys/types.h>

#include <sstream>
#include <string>
#include <utility>

#include "support/TempDir.h"

namespace lumox::test {

// The state letter and parent of a process ('?' when it is gone).
inline std::pair<char, pid_t> StateOf(pid_t pid) {
    const std::string stat = TempDir::Read("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return {'?', 0};
    std::istringstream fields(stat.substr(close + 1));
    char state = '?';
    long parent = 0;
    fields >> state >> parent;
    return {state, static_cast<pid_t>(parent)};
}

}  // namespace lumox::test
