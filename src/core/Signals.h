#pragma once
// Signal and crash handling of the main program. Everything that runs inside a handler writes
// through fixed buffers (static ones, or on the stack where two threads may report at once)
// with write(2) on standard error and allocates nothing, so a report is still written when
// the heap is damaged.
#include "core/ResetInterface.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Lumox::Signals {

// Bits of the result of InstallCrashHandler.
enum CrashHandlerError : unsigned {
    CRASH_HANDLER_OK = 0,
    SIGSTACK_SS_SP = 1,  // allocating the alternate stack failed
    SIGALTSTACK_FN = 2,  // sigaltstack failed
    SIGACTION_FN = 4,    // installing the SIGSEGV handler failed
    BACKTRACE_FN = 8,    // the trial backtrace returned no frame
};

// Whoever takes the stop request of SIGTERM and SIGINT (the device shell).
class SignalShell {
public:
    virtual ~SignalShell() = default;
    virtual void Reset(Lumox::Reset::EResetMode mode) = 0;
};

// Loads the unwinder, sets up the alternate signal stack and the SIGSEGV handler.
unsigned InstallCrashHandler();
// The name of every set bit, each followed by " ".
std::string CrashHandlerErrorText(unsigned bits);

// Installs the handlers of SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD, the fatal signals
// (SIGBUS, SIGFPE, SIGILL, SIGABRT) and SIGSYS (a report, then the process goes on); SIGPIPE is
// ignored, so a write to a closed socket or pipe fails with EPIPE. A failed installation clears ok and
// appends the signal's name to failures; all are attempted.
void InstallSignalHandlers(bool& ok, std::string& failures);

// From now on SIGTERM and SIGINT become a restart request to the shell (passed on by a thread
// of its own, never from signal context); null: they end the process at once with 128 + signal.
// A stop request kept while no shell was there (see KeepEarlyStopRequests) is passed to the
// new shell.
void SetShellForSignals(SignalShell* shell);
// From now on, while no shell takes requests, the first SIGTERM or SIGINT is kept instead of
// ending the process (a second one still ends it at once), so a start can end in order.
void KeepEarlyStopRequests();
// The signal of a kept stop request, 0 when none is waiting.
int PendingStopSignal();

// One line on standard error: the message, the number as ten digits (the last ten of its
// 64-bit two's complement value) and a line end; the message is cut to fit 256 bytes.
void WriteSignalSafe(const char* message, int number);
// The same line, built into the buffer; returns its length (test seam of WriteSignalSafe).
std::size_t FormatSignalLine(char* out, std::size_t size, const char* message, int number);

// The handlers.
void OnControlSignal(int signal);
void OnFatalSignal(int signal, siginfo_t* info, void* context);
void SafeBacktraceStderr(int signal);

// Children that the program forked and exec'd itself. SIGCHLD reaps only these, so system()
// and every other waiter keep the exit statuses of their own children. The table is fixed and
// read without locks or allocation in the handler.
constexpr std::size_t kMaxRegisteredChildren = 64;
// Registers the child (a child that already ended is reaped at once); false when the table is full.
bool RegisterChildProcess(pid_t pid);
// Forgets the child without reaping it (the caller waits for it itself).
void UnregisterChildProcess(pid_t pid);
bool IsChildProcessRegistered(pid_t pid);
// Reaps every registered child that has ended, writing one line per child; async-signal-safe.
void ReapRegisteredChildren();

}  // namespace Lumox::Signals
