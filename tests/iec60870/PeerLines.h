#pragma once
// What the tests read from a scripted peer or a program they ran: how many of the peer's lines
// start with a prefix, the last line of an output.
#include <cstddef>
#include <string>

#include "support/ChildProcess.h"
#include "support/WaitForMs.h"

namespace lumox::test {

inline std::size_t CountPrefix(ChildProcess& peer, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : peer.Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The last line of a program's output (pymodbus logs its failed connection attempts before it).
inline std::string LastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace lumox::test
