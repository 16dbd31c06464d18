#pragma once
// lumoxpythonserver: runs the functions of one user Python module for the main program,
// serving exactly one connection on a Unix-domain socket.
#include <string>
#include <vector>

namespace Gateway::PythonCalc {

// Default paths; the socket lives in a directory private to the program's user.
extern const char* const kDefaultModulePath;
extern const char* const kDefaultSocketPath;

struct ServerOptions {
    std::string modulePath = kDefaultModulePath;
    std::string socketPath = kDefaultSocketPath;
    bool logging = false;
    bool help = false;
    bool anyArgument = false;
};

ServerOptions ParseServerArguments(const std::vector<std::string>& args);
// The usage text, three lines, each ended by a newline.
std::string ServerUsage(const std::string& programName);
// Runs the server; returns the process exit status.
int RunServer(const ServerOptions& options);

}  // namespace Gateway::PythonCalc
