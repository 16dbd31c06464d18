#pragma once
// Start-up: the settings from the command line and the options files, and the log set-up.
#include "runtime/Settings.h"

#include <log4cxx/logger.h>

#include <functional>
#include <iosfwd>
#include <string>

namespace Gateway::System {

// Where ParseProgramOptions writes its messages and how it ends the process on "help".
struct ProgramOptionsIo {
    std::ostream* err = nullptr;          // standard error when null
    std::ostream* out = nullptr;          // standard output when null
    std::function<void(int)> exit;        // std::exit when empty; must not return
};

// Fills the settings from the command line, the user options file ("conf.user.path") and the
// options file ("conf-path"), in that precedence, then the defaults of the option table.
// "help" prints the allowed options and ends the process with exit code 1. A malformed command
// line, an unknown key in an options file or a value of the wrong type throws the option
// library's exception (boost::program_options::error).
Settings& ParseProgramOptions(int argc, const char* const argv[], Settings& settings,
                              const ProgramOptionsIo& io = {});

// Text printed for "help".
std::string AllowedOptionsText();

}  // namespace Gateway::System

// The same on the process-wide settings object.
Gateway::System::Settings& ParseProgramOptions(int argc, const char* const argv[]);

// Configures log4cxx from the XML file (watched for changes every 30 s) and returns the logger
// of the given root name, which becomes the bootstrap logger name; throws std::runtime_error
// "Logging initialization failed" when there is no such logger.
log4cxx::LoggerPtr InitializeLogger(const char* path, const char* rootName);

// The root logger name given to InitializeLogger ("Gateway" before it ran).
std::string GetBootstrapLoggerName();
