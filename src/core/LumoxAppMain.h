#pragma once
// The main program of lumox-app: start-up in its fixed order, the wait for the task runners,
// the orderly teardown and the exit code of whatever ended the run.
#include "core/Vx3.h"

#include <functional>
#include <string>

namespace Lumox::App {

// Exit codes by what ended the program.
enum ExitCode : int {
    EXIT_NORMAL = 0,
    EXIT_UNRECOGNIZED = 1,    // a thrown object that is no std::exception; also "help"
    EXIT_EXCEPTION = 2,       // std::exception (an unknown option, an undeclared setting)
    EXIT_RUNTIME = 3,         // std::runtime_error
    EXIT_MEMORY = 4,          // std::bad_alloc
    EXIT_TYPE_CAST = 5,       // boost::bad_any_cast (a setting without value or of another type)
    EXIT_DB_RUNTIME = 6,      // Gateway::Database::DbRuntimeError
    EXIT_DB_CREATE = 7,       // Gateway::Database::DbCreateError
    EXIT_DB_INIT = 8,         // Gateway::Database::DbInitError
};

struct AppParts {
    // Makes the gateway core (required).
    Vx3::CoreFactory coreFactory;
    // Called with the name of each start-up stage once it is done ("database", "configured");
    // what it throws ends the program like a failure of that stage.
    std::function<void(const std::string& stage)> afterStage;
    // Called once the gateway core is gone, before logging ends, however the run ends (the
    // program's process-wide protocol services shut down there).
    std::function<void()> afterCore;
};

// The parts of the real program: the gateway core CGateway and no stage hook.
AppParts DefaultParts();

// Runs the program and ends the process with its exit code; never returns.
[[noreturn]] void RunLumoxApp(int argc, const char* const argv[], const AppParts& parts);

}  // namespace Lumox::App
