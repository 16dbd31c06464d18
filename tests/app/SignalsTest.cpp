#include "core/Signals.h"

#include "runtime/StopSignals.h"
#include "runtime/SysCall.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace Lumox::Signals;

// Sends standard error of this process to a file while it lives.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& file) : file_(file) {
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { Restore(); }
    void Restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string Text() const { return lumox::test::TempDir::Read(file_); }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Three registered children that end with the statuses 3, 4 and 5 when Release() closes the
// pipe they wait on.
class GatedChildren {
public:
    GatedChildren() {
        int gate[2];
        if (::pipe(gate) != 0) return;
        for (int i = 0; i < 3; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char byte;
                while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::_exit(3 + i);
            }
            pids_.push_back(pid);
            registered_ = RegisterChildProcess(pid) && registered_;
        }
        ::close(gate[0]);
        release_ = gate[1];
    }
    ~GatedChildren() { Release(); }
    // All three forked and registered.
    bool Ready() const { return pids_.size() == 3 && registered_; }
    void Release() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
    }
    bool AnyRegistered() const {
        return std::any_of(pids_.begin(), pids_.end(), [](pid_t pid) { return IsChildProcessRegistered(pid); });
    }
    const std::vector<pid_t>& Pids() const { return pids_; }

private:
    std::vector<pid_t> pids_;
    bool registered_ = true;
    int release_ = -1;
};

// Runs the body in a child process with its standard error in a file; the child's wait status.
int InChild(const std::filesystem::path& errFile, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(SignalLine, TenDigitsAndALineEnd) {
    struct Case {
        const char* message;
        int number;
        std::string line;
    };
    const Case cases[] = {
        {"Caught unknown signal: ", 5, "Caught unknown signal: 0000000005\n"},
        {"Child process exited with status: ", 0, "Child process exited with status: 0000000000\n"},
        {"x", 2147483647, "x2147483647\n"},
        {"neg ", -1, "neg 3709551615\n"},  // last ten digits of 18446744073709551615
        {"", 17, "0000000017\n"},
    };
    for (const auto& c : cases) {
        char out[256];
        const std::size_t length = FormatSignalLine(out, sizeof out, c.message, c.number);
        EXPECT_EQ(std::string(out, length), c.line);
    }
}

TEST(SignalLine, ALongMessageIsCutSoTheDigitsStillFit) {
    const std::string message(400, 'm');
    char out[256];
    const std::size_t length = FormatSignalLine(out, sizeof out, message.c_str(), 42);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(std::string(out + length - 11, 11), "0000000042\n");
    EXPECT_EQ(out[length], 0);
}

TEST(CrashHandler, ErrorTextNamesEverySetBitInOrder) {
    EXPECT_EQ(CrashHandlerErrorText(0), "");
    EXPECT_EQ(CrashHandlerErrorText(SIGALTSTACK_FN), "SIGALTSTACK_FN ");
    EXPECT_EQ(CrashHandlerErrorText(SIGSTACK_SS_SP | SIGACTION_FN | BACKTRACE_FN),
              "SIGSTACK_SS_SP (probably malloc) SIGACTION_FN BACKTRACE_FN ");
}

TEST(CrashHandler, InstallsWithoutErrors) {
    EXPECT_EQ(InstallCrashHandler(), 0u);
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);
    EXPECT_TRUE(ok);
    EXPECT_EQ(failures, "");
}

TEST(CrashHandler, FaultWritesAReportAndEndsWithTheSignal) {
    lumox::test::TempDir dir;
    const auto err = dir / "stderr";
    for (int signal : {SIGSEGV, SIGABRT}) {
        const int status = InChild(err, [signal] {
            InstallCrashHandler();
            bool ok = true;
            std::string failures;
            InstallSignalHandlers(ok, failures);
            ::raise(signal);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << signal;
        EXPECT_EQ(WTERMSIG(status), signal);
        const std::string text = lumox::test::TempDir::Read(err);
        EXPECT_EQ(Count(text, "Signal [extended] [experimental] " + std::to_string(signal) + "\n"), 1u) << text;
        char digits[11];
        std::snprintf(digits, sizeof digits, "%010d", signal);
        EXPECT_EQ(Count(text, std::string("SafeBacktraceStderr Signal number: ") + digits + "\n"), 1u) << text;
        EXPECT_EQ(Count(text, "Backtrace:"), 1u);
    }
}

TEST(ControlSignals, TermBeforeTheShellEndsAtOnceWith143) {
    lumox::test::TempDir dir;
    const auto err = dir / "stderr";
    const int status = InChild(err, [] {
        bool ok = true;
        std::string failures;
        InstallSignalHandlers(ok, failures);
        ::kill(::getpid(), SIGTERM);
        ::pause();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(lumox::test::TempDir::Read(err), "Closing application, caught signal: 0000000015\n");
}

class RecordingShell : public SignalShell {
public:
    void Reset(Lumox::Reset::EResetMode mode) override { modes.push_back(mode), ++calls; }
    std::vector<int> modes;
    std::atomic<int> calls{0};
};

TEST(ControlSignals, TermAndIntWithAShellBecomeRestartRequestsOnANormalThread) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);
    RecordingShell shell;
    SetShellForSignals(&shell);
    ::raise(SIGTERM);
    for (int i = 0; i < 200 && shell.calls < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::raise(SIGINT);
    for (int i = 0; i < 200 && shell.calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SetShellForSignals(nullptr);
    err.Restore();
    EXPECT_EQ(shell.modes, (std::vector<int>{1, 1}));
    EXPECT_EQ(err.Text(),
              "Closing application, caught signal: 0000000015\nClosing application, caught signal: 0000000002\n");
}

TEST(ControlSignals, UserSignalsCountTheirStopRequests) {
    using libcpp::GetStopSignalCount;
    using libcpp::StopSignal;
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);
    const uint32_t usr1 = GetStopSignalCount(StopSignal::Usr1);
    const uint32_t usr2 = GetStopSignalCount(StopSignal::Usr2);
    ::raise(SIGUSR1);
    EXPECT_EQ(GetStopSignalCount(StopSignal::Usr1), usr1 + 1);
    EXPECT_EQ(GetStopSignalCount(StopSignal::Usr2), usr2);
    ::raise(SIGUSR2);
    ::raise(SIGUSR2);
    EXPECT_EQ(GetStopSignalCount(StopSignal::Usr1), usr1 + 1);
    EXPECT_EQ(GetStopSignalCount(StopSignal::Usr2), usr2 + 2);
}

TEST(ControlSignals, BrokenPipeDoesNotEndTheProcessNorSpinOnABrokenStderr) {
    lumox::test::TempDir dir;
    const int status = InChild(dir / "unused", [] {
        bool ok = true;
        std::string failures;
        InstallSignalHandlers(ok, failures);
        int err[2];
        ::pipe(err);
        ::close(err[0]);
        ::dup2(err[1], 2);  // standard error is a broken pipe now
        ::raise(SIGPIPE);
        errno = 0;
        const bool failed = ::write(2, "x", 1) == -1 && errno == EPIPE;
        SafeBacktraceStderr(SIGSYS);  // a report on a broken stderr returns
        ::_exit(failed ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ControlSignals, BadSystemCallWritesAReportAndGoesOn) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);
    ::raise(SIGSYS);
    err.Restore();
    EXPECT_EQ(Count(err.Text(), "SafeBacktraceStderr Signal number: 0000000031\n"), 1u);
}

// Three registered children end together while a shell command runs: one SIGCHLD (or a few)
// reaps all three, and the shell command keeps its own exit status.
TEST(ChildProcesses, RegisteredChildrenAreReapedAndSystemKeepsItsStatus) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);

    GatedChildren children;
    ASSERT_TRUE(children.Ready());

    std::atomic<int> systemStatus{-2};
    std::thread shell([&] { systemStatus = libcpp::SysCall("sleep 0.4; exit 7"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    children.Release();  // all three end now

    for (int i = 0; i < 400 && children.AnyRegistered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shell.join();
    err.Restore();

    EXPECT_FALSE(children.AnyRegistered());
    ASSERT_TRUE(WIFEXITED(systemStatus.load()));
    EXPECT_EQ(WEXITSTATUS(systemStatus.load()), 7);
    const std::string text = err.Text();
    for (int code : {3, 4, 5})
        EXPECT_EQ(Count(text, "Child process exited with status: 000000000" + std::to_string(code) + "\n"), 1u)
            << text;
    EXPECT_GE(Count(text, "Child process terminated, caught signal: 0000000017\n"), 1u);
    for (pid_t pid : children.Pids()) {
        errno = 0;
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// Reapers on several threads at once (SIGCHLD handled on two threads, or a registration's own
// reap beside a handler): only one of them collects each child, and that one reports it.
TEST(ChildProcesses, ConcurrentReapersReportEveryChildOnce) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        GatedChildren children;
        ASSERT_TRUE(children.Ready());
        std::atomic<bool> go{false};
        std::vector<std::thread> reapers;
        for (int t = 0; t < 4; ++t)
            reapers.emplace_back([&] {
                while (!go) {
                }
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (children.AnyRegistered() && std::chrono::steady_clock::now() < deadline) ReapRegisteredChildren();
            });
        go = true;
        children.Release();  // all three end now
        for (auto& reaper : reapers) reaper.join();
        ASSERT_FALSE(children.AnyRegistered());
    }
    err.Restore();
    const std::string text = err.Text();
    for (int code : {3, 4, 5})
        EXPECT_EQ(Count(text, "Child process exited with status: 000000000" + std::to_string(code) + "\n"),
                  std::size_t(kRounds))
            << text;
}

TEST(ChildProcesses, AChildThatEndedBeforeItsRegistrationIsReapedAtOnce) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
    EXPECT_TRUE(RegisterChildProcess(pid));
    err.Restore();
    EXPECT_FALSE(IsChildProcessRegistered(pid));
    EXPECT_EQ(Count(err.Text(), "Child process exited with status: 0000000000\n"), 1u);
}

TEST(ChildProcesses, ChildrenNotRegisteredAreLeftToTheirOwner) {
    lumox::test::TempDir dir;
    StderrToFile err(dir / "stderr");
    bool ok = true;
    std::string failures;
    InstallSignalHandlers(ok, failures);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(9);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its SIGCHLD has come
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 9);
    err.Restore();
    EXPECT_EQ(Count(err.Text(), "Child process exited"), 0u);
}

}  // namespace
