#include "runtime/Settings.h"
#include "runtime/SysCall.h"
#include "runtime/SystemActions.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

using lumox::test::TempDir;

namespace {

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
