#include "core/Signals.h"

#include "runtime/StopSignals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace Lumox::Signals {

namespace {

constexpr std::size_t kBufferSize = 256;
constexpr int kMaxFrames = 50;
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr const char kFaultLabel[] = "Signal [extended] [experimental] ";

// Static storage used from signal context: nothing here allocates.
void* backtraceFrames[kMaxFrames];
void* fatalFrames[kMaxFrames];
char faultLabel[kBufferSize];
struct sigaction previousSegvAction = [] {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    return defaults;
}();

std::atomic<SignalShell*> shellForSignals{nullptr};
// While the program starts and no shell takes requests yet, the first SIGTERM or SIGINT is kept
// here, so the start can end in order; a second one ends the process at once.
std::atomic<bool> earlyStopArmed{false};
std::atomic<int> earlyStopSignal{0};
// The restart requests of SIGTERM and SIGINT travel through this pipe to a normal thread.
int requestPipe[2] = {-1, -1};
std::mutex shellMutex;  // held while the dispatcher talks to the shell

std::atomic<pid_t> registeredChildren[kMaxRegisteredChildren];

void WriteAll(const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(2, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void WriteText(const char* text) {
    WriteAll(text, std::strlen(text));
}

void FormatTenDigits(char* out, int number) {
    uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(number));
    for (int i = 9; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Unpadded decimal right after position in the buffer, ended by a 0 byte.
void FormatDecimal(char* buffer, std::size_t size, std::size_t position, uint64_t value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 24);
    std::size_t at = position;
    while (count > 0 && at + 1 < size) buffer[at++] = digits[--count];
    buffer[at] = 0;
}

void* ProgramCounter(void* context) {
    if (!context) return nullptr;
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
    return reinterpret_cast<void*>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
    return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

void DispatchRequests() {
    for (;;) {
        char signal = 0;
        const ssize_t n = ::read(requestPipe[0], &signal, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(shellMutex);
        if (SignalShell* shell = shellForSignals.load()) shell->Reset(Lumox::Reset::RESET_APP_RESTART);
    }
}

void StartDispatcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(requestPipe, O_CLOEXEC) != 0) return;
        ::fcntl(requestPipe[1], F_SETFL, ::fcntl(requestPipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(DispatchRequests).detach();
    });
}

void ReportChild(int status) {
    if (WIFEXITED(status))
        WriteSignalSafe("Child process exited with status: ", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        WriteSignalSafe("Child process killed by signal: ", WTERMSIG(status));
    else
        WriteSignalSafe("Child process terminated abnormally: ", status);
}

}  // namespace

std::size_t FormatSignalLine(char* out, std::size_t size, const char* message, int number) {
    if (size < 13) return 0;
    const std::size_t room = size - 10 - 1 - 1;  // ten digits, line end, terminator
    std::size_t length = 0;
    if (message)
        while (message[length] != 0 && length < room) ++length;
    std::memcpy(out, message, length);
    FormatTenDigits(out + length, number);
    length += 10;
    out[length++] = '\n';
    out[length] = 0;
    return length;
}

void WriteSignalSafe(const char* message, int number) {
    const int savedErrno = errno;
    // The line is built on the stack: handlers running on two threads at once must not build
    // their lines in one shared buffer.
    char line[kBufferSize];
    const std::size_t length = FormatSignalLine(line, sizeof line, message, number);
    WriteAll(line, length);
    errno = savedErrno;
}

void SafeBacktraceStderr(int signal) {
    const int savedErrno = errno;
    const int frames = ::backtrace(backtraceFrames, kMaxFrames);
    WriteText("Backtrace:\n");
    ::backtrace_symbols_fd(backtraceFrames, frames, 2);
    char line[kBufferSize];
    const std::size_t length = FormatSignalLine(line, sizeof line, "SafeBacktraceStderr Signal number: ", signal);
    WriteAll(line, length);
    errno = savedErrno;
}

void OnFatalSignal(int signal, siginfo_t*, void* context) {
    void* pc = ProgramCounter(context);
    const int frames = ::backtrace(fatalFrames, kMaxFrames);
    if (frames >= 2) {
        fatalFrames[1] = pc;
    } else if (frames == 1) {
        fatalFrames[0] = pc;
    } else {
        char line[64] = "Caller address: ";
        const std::size_t at = std::strlen(line);
        FormatDecimal(line, sizeof line - 1, at, reinterpret_cast<uintptr_t>(pc));
        std::size_t length = std::strlen(line);
        line[length++] = '\n';
        WriteAll(line, length);
    }
    if (frames > 0) ::backtrace_symbols_fd(fatalFrames, frames, 2);

    const std::size_t labelLength = sizeof kFaultLabel - 1;
    std::memcpy(faultLabel, kFaultLabel, labelLength);
    FormatDecimal(faultLabel, sizeof faultLabel - 1, labelLength, static_cast<uint64_t>(signal));
    std::size_t length = std::strlen(faultLabel);
    faultLabel[length++] = '\n';
    WriteAll(faultLabel, length);

    SafeBacktraceStderr(signal);

    // Back to the default action, which ends the process and writes a core dump.
    if (signal == SIGSEGV) {
        ::sigaction(SIGSEGV, &previousSegvAction, nullptr);
    } else {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(1);
}

void OnControlSignal(int signal) {
    const int savedErrno = errno;
    switch (signal) {
    case SIGTERM:
    case SIGINT:
        WriteSignalSafe("Closing application, caught signal: ", signal);
        if (shellForSignals.load() && requestPipe[1] >= 0) {
            const char byte = static_cast<char>(signal);
            if (::write(requestPipe[1], &byte, 1) != 1) {
                // A full pipe already holds a request.
            }
        } else {
            int none = 0;
            if (!earlyStopArmed.load() || !earlyStopSignal.compare_exchange_strong(none, signal)) {
                ::_exit(128 + signal);
            }
        }
        break;
    case SIGUSR1:
        libcpp::CountStopSignal(libcpp::StopSignal::Usr1);  // every 104 link stops its transfer
        break;
    case SIGUSR2:
        libcpp::CountStopSignal(libcpp::StopSignal::Usr2);
        break;
    case SIGCHLD:
        WriteSignalSafe("Child process terminated, caught signal: ", signal);
        ReapRegisteredChildren();
        break;
    default:
        WriteSignalSafe("Caught unknown signal: ", signal);
        break;
    }
    errno = savedErrno;
}

unsigned InstallCrashHandler() {
    // Loads the unwinder now, not for the first time inside a fault handler.
    const unsigned backtraceBit = ::backtrace(backtraceFrames, kMaxFrames) == 0 ? static_cast<unsigned>(BACKTRACE_FN) : 0u;

    // The alternate stack lives until the process ends; kept here, so a second install reuses it
    // (and leak checkers see it in use).
    static void* altStack = nullptr;
    if (!altStack) altStack = std::malloc(kAltStackSize);
    stack_t stack{};
    stack.ss_sp = altStack;
    if (!stack.ss_sp) return SIGSTACK_SS_SP | backtraceBit;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) return SIGALTSTACK_FN | backtraceBit;

    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (::sigaction(SIGSEGV, &action, &previous) != 0) return SIGACTION_FN | backtraceBit;
    // Installed twice, the handler must not become its own default.
    if ((previous.sa_flags & SA_SIGINFO) == 0 || previous.sa_sigaction != OnFatalSignal) previousSegvAction = previous;
    return backtraceBit;
}

std::string CrashHandlerErrorText(unsigned bits) {
    static const std::pair<unsigned, const char*> names[] = {
        {SIGSTACK_SS_SP, "SIGSTACK_SS_SP (probably malloc)"},
        {SIGALTSTACK_FN, "SIGALTSTACK_FN"},
        {SIGACTION_FN, "SIGACTION_FN"},
        {BACKTRACE_FN, "BACKTRACE_FN"},
    };
    std::string text;
    for (const auto& [bit, name] : names)
        if (bits & bit) text += std::string(name) + " ";
    return text;
}

void InstallSignalHandlers(bool& ok, std::string& failures) {
    auto fail = [&](int signal) {
        ok = false;
        if (!failures.empty()) failures += " ";
        failures += ::strsignal(signal);
    };
    // Control signals restart interrupted system calls: SIGCHLD comes with every ended child,
    // and no thread of the program should see a read or write fail for it.
    for (int signal : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGCHLD}) {
        struct sigaction action {};
        action.sa_handler = OnControlSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) fail(signal);
    }
    {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_ONSTACK | SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGSEGV, &action, nullptr) != 0) fail(SIGSEGV);
    }
    for (int signal : {SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (::sigaction(signal, &action, nullptr) != 0) fail(signal);
    }
    {
        // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
        // No report for it: with standard error itself a broken pipe, every report would
        // raise the next SIGPIPE and the process would spin writing reports.
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGPIPE, &action, nullptr) != 0) fail(SIGPIPE);
    }
    {
        struct sigaction action {};
        action.sa_handler = SafeBacktraceStderr;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGSYS, &action, nullptr) != 0) fail(SIGSYS);
    }
}

void SetShellForSignals(SignalShell* shell) {
    if (shell) StartDispatcher();
    {
        std::lock_guard<std::mutex> lock(shellMutex);
        shellForSignals.store(shell);
    }
    // A stop request that came while no shell was there goes to the new one.
    const int pending = shell != nullptr ? earlyStopSignal.exchange(0) : 0;
    if (pending != 0 && requestPipe[1] >= 0) {
        const char byte = static_cast<char>(pending);
        if (::write(requestPipe[1], &byte, 1) != 1) {
            // A full pipe already holds a request.
        }
    }
}

void KeepEarlyStopRequests() { earlyStopArmed.store(true); }

int PendingStopSignal() { return earlyStopSignal.load(); }

bool RegisterChildProcess(pid_t pid) {
    if (pid <= 0) return false;
    bool stored = false;
    for (auto& slot : registeredChildren) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) {
            stored = true;
            break;
        }
    }
    // A child that ended before it was registered left its SIGCHLD unanswered.
    if (stored) ReapRegisteredChildren();
    return stored;
}

void UnregisterChildProcess(pid_t pid) {
    for (auto& slot : registeredChildren) {
        pid_t expected = pid;
        slot.compare_exchange_strong(expected, 0);
    }
}

bool IsChildProcessRegistered(pid_t pid) {
    return std::any_of(std::begin(registeredChildren), std::end(registeredChildren),
                       [pid](const std::atomic<pid_t>& slot) { return slot.load() == pid; });
}

void ReapRegisteredChildren() {
    const int savedErrno = errno;
    for (auto& slot : registeredChildren) {
        pid_t pid = slot.load();
        if (pid <= 0) continue;
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            // Only this waitpid collected the child: report it even when a reaper on another
            // thread, finding it gone, has cleared the slot first.
            slot.compare_exchange_strong(pid, 0);
            ReportChild(status);
        } else if (result < 0 && errno == ECHILD) {
            slot.compare_exchange_strong(pid, 0);  // not (or no longer) our child
        }
    }
    errno = savedErrno;
}

}  // namespace Lumox::Signals
