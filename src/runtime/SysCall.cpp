/*
 * Starts child programs with posix_spawn and waits for them on the calling thread. Spawn prepares
 * descriptors and signals for both ways in: SysCall shares the standard streams and returns the
 * raw wait status, while RunCommand collects output through a pipe and decodes the status. The
 * formatted and shell variants build on these two, and the reboot and power-off functions hand
 * over to the current system actions.
 */
#include "runtime/SysCall.h"

#include "runtime/SystemActions.h"

#include <boost/format.hpp>
#include <log4cxx/logger.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace libcpp {

namespace {

log4cxx::LoggerPtr SysCallLogger() {
    static log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.SysCall");
    return logger;
}

// Turns a wait status into a shell-style code: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9
// = 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts the program (searched on PATH when search is true) with the caller's file actions,
// after which every descriptor from 3 on is closed: the child holds standard input, output and
// error and nothing else of this program. It starts with no signal blocked and with SIGPIPE at
// its default action (this program ignores it). 0 or the error number.
int Spawn(pid_t& pid, const char* program, bool search, posix_spawn_file_actions_t& actions, char* const argv[]) {
    // File actions run in the order they were added, so this one comes last: a pipe end must be
    // duplicated before it is closed.
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc != 0) return rc;
    posix_spawnattr_t attributes;
    rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    rc = search ? ::posix_spawnp(&pid, program, &actions, &attributes, argv, environ)
                : ::posix_spawn(&pid, program, &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    return rc;
}

}  // namespace

int SysCall(const std::string& command, bool /*flag*/) {
    LOG4CXX_DEBUG(SysCallLogger(), command);
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
    // argv takes writable pointers, so the words live in local strings that outlast the spawn.
    std::string shell = "sh", option = "-c", line = command;
    char* argv[] = {shell.data(), option.data(), line.data(), nullptr};
    pid_t pid = -1;
    const int rc = Spawn(pid, "/bin/sh", false, actions, argv);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        LOG4CXX_DEBUG(SysCallLogger(), "cannot run /bin/sh: " << std::strerror(rc));
        return -1;
    }
    int status = 0;
    // EINTR only means that a signal handler ran; the child still has to be reaped, so the wait is
    // repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Nothing can be escaped inside single quotes, so a quote in the text closes the quoting, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. An empty text becomes '', which is still
// one word.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

int SysCallFormatted(const std::string& format, const std::vector<std::string>& arguments) {
    boost::format f(format);
    // Surplus arguments are ignored, but a format that wants more than it gets still throws.
    f.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
    for (const auto& a : arguments) f % ShellQuote(a);
    return SysCall(f.str());
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty()) return result;
    {
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        LOG4CXX_DEBUG(SysCallLogger(), line);
    }
    int fds[2];
    // Close-on-exec keeps the pipe out of programs that other threads start by other means; the
    // copies made by dup2 do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // A program that reads its input gets end of file at once and cannot hang on a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The pointers borrow the strings of argv, which outlives the spawn; the list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = Spawn(pid, args[0], true, actions, args.data());
    // The parent's write end must be closed as well, or the read loop would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    char buffer[4096];
    // Output is drained before waitpid: a child that fills the pipe would block while the parent
    // waited for it to end. The loop lasts until the last holder of the write end closes it, which
    // includes background processes that inherited it.
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A failed wait keeps the collected output and leaves the exit code at -1.
        if (errno != EINTR) return result;
    }
    result.exitCode = ExitCodeOf(status);
    return result;
}

CommandResult RunShell(const std::string& command) {
    return RunCommand({"/bin/sh", "-c", command});
}

int Reboot(const std::string& reason) {
    LOG4CXX_INFO(SysCallLogger(), "Rebooting. Reason: " << reason);
    return GetSystemActions()->Reboot(reason);
}

int Poweroff(const std::string& reason) {
    LOG4CXX_INFO(SysCallLogger(), "Powering off. Reason: " << reason);
    return GetSystemActions()->Poweroff(reason);
}

}  // namespace libcpp
