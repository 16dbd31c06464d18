#include "runtime/Settings.h"
#include "runtime/SysCall.h"
#include "runtime/SystemActions.h"

#include "support/Descriptors.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

using lumox::test::TempDir;

namespace {

// PATH set to one directory while the object lives.
class PathOnly {
public:
    explicit PathOnly(const std::filesystem::path& directory) {
        const char* old = std::getenv("PATH");
        if (old != nullptr) old_ = old;
        ok_ = ::setenv("PATH", directory.c_str(), 1) == 0 && directory.string() == std::getenv("PATH");
    }
    ~PathOnly() { ::setenv("PATH", old_.c_str(), 1); }
    bool Ok() const { return ok_; }

private:
    std::string old_;
    bool ok_ = false;
};

// Runs start on a thread of its own; the child it starts writes its process number into the file
// and becomes "sleep 30" (exec keeps its descriptors). The child's descriptors, read from /proc
// before it is ended: once it holds none from 3 on, or as they are after 3 s.
std::map<int, std::string> ChildDescriptors(const std::function<void()>& start, const std::filesystem::path& pidFile) {
    std::thread runner(start);
    long pid = 0;
    std::map<int, std::string> open;
    const bool started = lumox::test::WaitFor([&] {
        const std::string text = TempDir::Read(pidFile);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stol(text);
        // Until exec the shell may still hold what it opened for itself.
        std::ifstream command("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return std::getline(command, name) && name == "sleep";
    });
    // Right after exec the loader still has the libraries it maps open: what stays is the child's.
    if (started) {
        lumox::test::WaitFor([&] {
            open = lumox::test::OpenDescriptors(pid);
            return !open.empty() && open.rbegin()->first <= 2;
        }, std::chrono::seconds(3));
    }
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    runner.join();
    return open;
}

TEST(SysCall, ReturnsTheShellStatus) {
    EXPECT_EQ(0, libcpp::SysCall("true"));
    int status = libcpp::SysCall("exit 3", false);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST(SysCall, FormattedArgumentsCannotChangeTheLine) {
    TempDir dir;
    auto victim = dir.Write("victim", "x");
    auto out = dir / "out";
    const std::string hostile[] = {
        "a; rm " + victim.string(), "$(rm " + victim.string() + ")", "`rm " + victim.string() + "`",
        "it's", "a b  c", "\"q\"", "x\ny", "",
    };
    for (const auto& arg : hostile) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(0, libcpp::SysCall("printf %%s %1% > %2%", arg, out.string()));
        EXPECT_EQ(arg, TempDir::Read(out));
        EXPECT_TRUE(std::filesystem::exists(victim));
    }
}

// Every kind of child the program starts - a shell line, a formatted shell line, a program with
// an argument vector, a shell line with its output collected, and the system actions that run
// tools - holds standard input, output and error only: none of the program's acceptors, files
// and pipes, even those opened without close-on-exec.
TEST(SysCall, ChildrenGetOnlyStandardInputOutputAndError) {
    TempDir dir;
    lumox::test::InheritableStandIns standIns(dir / "held");
    ASSERT_EQ(standIns.Targets().size(), 4u);
    const std::string pid = (dir / "pid").string();
    const std::string line = "echo $$ > '" + pid + "'; exec /bin/sleep 30";
    // The tools of the system actions, found on a PATH of this directory only.
    const std::filesystem::path bin = dir / "bin";
    for (const char* tool : {"killall", "lumox-network-tool"}) {
        const auto script = dir.Write(std::string("bin/") + tool, "#!/bin/sh\n" + line + "\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    struct Case {
        const char* kind;
        std::function<void()> start;
    };
    const auto actions = libcpp::MakeRealSystemActions();
    const Case cases[] = {
        {"SysCall", [&] { libcpp::SysCall(line); }},
        {"SysCall formatted", [&] { libcpp::SysCall("echo $$ > %1%; exec /bin/sleep 30", pid); }},
        {"RunCommand", [&] { libcpp::RunCommand({"/bin/sh", "-c", line}); }},
        {"RunShell", [&] { libcpp::RunShell(line); }},
        {"system action KillAll", [&] { actions->KillAll("lumox-no-such-process"); }},
        {"system action RunNetworkTool", [&] { actions->RunNetworkTool({"lumox-network-tool", "eth9", "down"}); }},
    };
    PathOnly path(bin);
    ASSERT_TRUE(path.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove(pid);
        const std::map<int, std::string> open = ChildDescriptors(c.start, pid);
        ASSERT_FALSE(open.empty());
        std::vector<int> numbers;
        std::string held;
        const std::vector<std::string> mine = standIns.Targets();
        for (const auto& [fd, target] : open) {
            numbers.push_back(fd);
            if (std::find(mine.begin(), mine.end(), target) != mine.end()) held += target + " ";
        }
        std::string all;
        for (const auto& [fd, target] : open) all += std::to_string(fd) + " -> " + target + "\n";
        EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << all;
        EXPECT_EQ(held, "");
    }
}

TEST(RunCommand, ExitCodeAndOutputComeBack) {
    struct Case {
        std::vector<std::string> argv;
        int exitCode;
        std::string output;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, 4, "out\nerr\n"},
        {{"echo", "a; b", "$(c)"}, 0, "a; b $(c)\n"},
        {{"/bin/sh", "-c", "kill -9 $$"}, 128 + 9, ""},
    };
    for (const auto& c : cases) {
        auto r = libcpp::RunCommand(c.argv);
        EXPECT_EQ(c.exitCode, r.exitCode);
        EXPECT_EQ(c.output, r.output);
    }
    EXPECT_EQ(-1, libcpp::RunCommand({"/no/such/program"}).exitCode);
    auto shell = libcpp::RunShell("printf 'x y'; exit 2");
    EXPECT_EQ(2, shell.exitCode);
    EXPECT_EQ("x y", shell.output);
}

TEST(SystemActions, RecordingFormWritesOneLinePerActionAndTouchesNothing) {
    TempDir dir;
    auto file = dir / "actions.log";
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("system.actions.record", std::filesystem::path(file));

    auto actions = libcpp::GetSystemActions();
    timeval tv{1700000000, 42};
    EXPECT_TRUE(actions->SetSystemClock(tv));
    EXPECT_EQ(0, actions->SyncHardwareClock());
    EXPECT_EQ(0, actions->SetHardwareClock(tv));
    EXPECT_EQ(0, actions->KillAll("mmsprovd"));
    auto r = actions->RunNetworkTool({"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", "1", "-s", "10.0.0.1", "-j", "DROP"});
    EXPECT_EQ(0, r.exitCode);
    actions->RunNetworkTool({"ifconfig", "eth0; reboot", "down"});
    EXPECT_EQ(0, libcpp::Reboot("setup changed"));
    EXPECT_EQ(0, libcpp::Poweroff("battery low"));

    EXPECT_EQ("set-system-clock 1700000000.000042\n"
              "sync-hardware-clock\n"
              "set-hardware-clock 1700000000.000042\n"
              "killall mmsprovd\n"
              "run /usr/sbin/iptables -t filter -I INPUT 1 -s 10.0.0.1 -j DROP\n"
              "run ifconfig 'eth0; reboot' down\n"
              "reboot setup changed\n"
              "poweroff battery low\n",
              TempDir::Read(file));
    settings.Erase("system.actions.record");
}

TEST(SystemActions, EmptySettingChoosesTheRealForm) {
    auto& settings = Gateway::System::Settings::Instance();
    settings.Set("system.actions.record", std::string());
    auto a = libcpp::GetSystemActions();
    TempDir dir;
    settings.Set("system.actions.record", std::string((dir / "x").string()));
    auto b = libcpp::GetSystemActions();
    EXPECT_NE(a, b);
    settings.Erase("system.actions.record");
    EXPECT_EQ(a, libcpp::GetSystemActions());
}

}  // namespace
