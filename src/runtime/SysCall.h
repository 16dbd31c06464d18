#pragma once
// Running other programs: through the shell (SysCall) or directly with an argument vector.
// Every child started here gets standard input, output and error and no other descriptor of
// the program: no socket, acceptor, serial port, database, log file or pipe stays open in it,
// whether or not its descriptor was opened close-on-exec.
#include <sstream>
#include <string>
#include <vector>

namespace libcpp {

// Logs the command at DEBUG on "Gateway.SysCall", runs it with "/bin/sh -c" as system() does
// (the program's standard input, output and error) and returns the status as system() does:
// the wait status of the shell, -1 when it could not be started. The flag is accepted for
// callers that pass one and has no effect.
int SysCall(const std::string& command, bool flag = false);

// The text in single quotes, safe as one word of a shell line.
std::string ShellQuote(const std::string& text);

// Fills a "%1%", "%2%" ... format with the arguments, each shell-quoted, and runs the result
// with SysCall: no argument can add words or commands to the line.
int SysCallFormatted(const std::string& format, const std::vector<std::string>& arguments);

template <class First, class... Rest>
int SysCall(const std::string& format, const First& first, const Rest&... rest) {
    std::vector<std::string> texts;
    auto add = [&texts](const auto& value) {
        std::ostringstream s;
        s << value;
        texts.push_back(s.str());
    };
    add(first);
    (add(rest), ...);
    return SysCallFormatted(format, texts);
}

struct CommandResult {
    int exitCode = -1;   // the program's exit code; 128 + signal when killed; -1 when it could not run
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched on PATH when it has no slash) with the arguments, without a shell,
// and collects its output. Logs the command at DEBUG on "Gateway.SysCall".
CommandResult RunCommand(const std::vector<std::string>& argv);

// Runs a shell line ("/bin/sh -c") and collects its exit code and output.
CommandResult RunShell(const std::string& command);

// Log INFO "Rebooting. Reason: " / "Powering off. Reason: " and go through the system actions.
int Reboot(const std::string& reason);
int Poweroff(const std::string& reason);

}  // namespace libcpp
