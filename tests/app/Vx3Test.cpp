#include "core/Vx3.h"

#include "../board/FakeBoardRoot.h"
#include "AppTestSupport.h"
#include "FakeGateway.h"
#include "RecordingActions.h"
#include "board/GpioFs.h"
#include "core/Reset.h"
#include "runtime/TaskIo.h"
#include "support/LogCapture.h"
#include "xmlconfig/SetupNode.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using libcpp::Hardware::DigitalOutput;
using lumox::test::FakeGateway;

constexpr uint32_t kButtonLine = 101;
constexpr uint32_t kLowPowerLine = 102;

class Vx3Test : public ::testing::Test {
protected:
    void SetUp() override {
        board = std::make_unique<lumox::test::FakeBoardRoot>();
        board->DefineLine(1, kButtonLine, "_DIRECTION=in\n", "1");
        board->DefineLine(2, kLowPowerLine, "_DIRECTION=in\n", "0");
        board->DefineLine(5, 105, "_DIRECTION=out\n");
        board->DefineLine(6, 106, "_DIRECTION=out\n");
        board->DefineLine(28, 128, "_DIRECTION=out\n");
        hal.reset(new libcpp::Hardware::GpioFs::NewGpioFs());
        // Tasks are added but never run: the test drives the task bodies itself.
        taskIo->Stop();
        libcpp::SetTimerClock([this] { return now; });
    }
    void TearDown() override { libcpp::SetTimerClock({}); }

    std::unique_ptr<Vx3> MakeShell(bool withCore = true) {
        auto shell = std::make_unique<Vx3>(hal, taskIo);
        shell->SetCoreFactory([this](auto&&...) -> std::shared_ptr<GatewayIface> { return core; });
        shell->SetShellRunner([this](const std::string& command) { shellCommands.push_back(command); });
        shell->SetProcessExit([this](int code) { exits.push_back(code); });
        if (withCore) shell->SetCore(nullptr, SetupNode(), running);
        return shell;
    }
    void Press(bool pressed) { board->SetValue(kButtonLine, pressed ? "0" : "1"); }
    // Advances the clock by ms and runs the button task once.
    void Step(Vx3& shell, bool pressed, int ms = 200) {
        Press(pressed);
        now.tv_usec += ms * 1000;
        now.tv_sec += now.tv_usec / 1000000;
        now.tv_usec %= 1000000;
        shell.CheckIsClearSetup();
    }
    void Hold(Vx3& shell, int ms) {
        for (int t = 0; t < ms; t += 100) Step(shell, true, 100);
    }
    bool Led(uint32_t index) { return hal->Create<DigitalOutput>(index)->IsSet(); }
    std::vector<std::string> Resets() const {
        std::vector<std::string> out;
        for (const auto& call : core->Calls())
            if (call.rfind("Reset ", 0) == 0) out.push_back(call);
        return out;
    }

    lumox::test::UnitDirs dirs;
    std::unique_ptr<lumox::test::FakeBoardRoot> board;
    boost::shared_ptr<libcpp::Hardware::HalBase> hal;
    std::shared_ptr<Gw::TaskIo> taskIo = std::make_shared<Gw::TaskIo>(1);
    std::shared_ptr<FakeGateway> core = std::make_shared<FakeGateway>();
    std::atomic<bool> running{true};
    timeval now{1000, 0};
    std::vector<std::string> shellCommands;
    std::vector<int> exits;
};

TEST_F(Vx3Test, ConstructionLightsRunAndIfrAndDarkensError) {
    auto shell = MakeShell(false);
    EXPECT_TRUE(Led(5));
    EXPECT_TRUE(Led(28));
    EXPECT_FALSE(Led(6));
    EXPECT_EQ(shell->RunLed().GetMode(), LedState::ModeBlink);
    EXPECT_EQ(shell->ErrorLed().GetMode(), LedState::ModeBlink);
    EXPECT_EQ(shell->GetCommandPath(), dirs.Var());
}

TEST_F(Vx3Test, LedModesOnOffAndBlink) {
    auto shell = MakeShell(false);
    LedState& led = shell->ErrorLed();
    led.On();
    EXPECT_TRUE(Led(6));
    led.Off();
    EXPECT_FALSE(Led(6));
    led.Blink();
    EXPECT_TRUE(Led(6));
    led.Run();
    EXPECT_FALSE(Led(6));
    led.Run();
    EXPECT_TRUE(Led(6));
}

TEST_F(Vx3Test, ShellTasksAreAddedWithoutPinIfrOnOtherBoards) {
    auto shell = MakeShell();
    const auto stats = taskIo->PrintStatistics();
    std::vector<std::string> names;
    for (const auto& [name, line] : stats) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Check clear setup file", "Check command files", "Check low power",
                                               "Error LED", "Run LED"}));
}

// The checks of the clear-setup button and the low-power input run only on a board that has
// the pin; without it the task is kept but never armed.
TEST_F(Vx3Test, TheInputChecksAreArmedOnlyWhereTheBoardHasThePin) {
    struct Case {
        const char* task;
        uint32_t index, line;
        const Gateway::PeriodicErrTask* (Vx3::*get)() const;
    };
    for (const Case& c : {Case{"Check clear setup file", 1, kButtonLine, &Vx3::GetClearSetupTask},
                          Case{"Check low power", 2, kLowPowerLine, &Vx3::GetLowPowerTask}}) {
        for (const bool withPin : {true, false}) {
            SCOPED_TRACE(std::string(c.task) + (withPin ? ", with the pin" : ", without the pin"));
            board = std::make_unique<lumox::test::FakeBoardRoot>();
            if (withPin) board->DefineLine(c.index, c.line, "_DIRECTION=in\n", "1");
            hal.reset(new libcpp::Hardware::GpioFs::NewGpioFs());
            taskIo = std::make_shared<Gw::TaskIo>(1);
            taskIo->Stop();
            auto shell = MakeShell();
            EXPECT_EQ(taskIo->PrintStatistics().count(c.task), 1u);
            const Gateway::PeriodicErrTask* task = ((*shell).*c.get)();
            ASSERT_NE(task, nullptr);
            EXPECT_EQ(!task->GetDeadline().is_not_a_date_time(), withPin);
        }
    }
}

TEST_F(Vx3Test, HoldingJustUnderFiveSecondsRequestsNothing) {
    auto shell = MakeShell();
    Step(*shell, false);
    Hold(*shell, 4900);
    Step(*shell, false);
    EXPECT_EQ(shell->GetButtonState(), Vx3::ButtonIdle);
    EXPECT_TRUE(Resets().empty());
}

TEST_F(Vx3Test, HoldFiveSecondsThenReleaseRequestsOneClearSetup) {
    lumox::test::LogCapture log("Vx3");
    auto shell = MakeShell();
    Step(*shell, false);
    Hold(*shell, 5200);
    EXPECT_EQ(shell->GetButtonState(), Vx3::ButtonArmed);
    EXPECT_EQ(shell->ErrorLed().GetTask()->GetPeriod(), boost::posix_time::milliseconds(75));
    Step(*shell, false);
    EXPECT_EQ(Resets(), std::vector<std::string>{"Reset 3"});
    EXPECT_TRUE(shell->IsClearRequested());
    EXPECT_EQ(log.Count("INFO Clear setup button pressed!"), 1u);
    EXPECT_FALSE(Led(6));  // restored: no error

    // A second hold-and-release asks nothing more.
    for (int i = 0; i < 5; ++i) Step(*shell, false);
    Hold(*shell, 5200);
    Step(*shell, false);
    EXPECT_EQ(Resets(), std::vector<std::string>{"Reset 3"});
}

TEST_F(Vx3Test, HoldingTwoSecondsLongerCancels) {
    auto shell = MakeShell();
    shell->SetError(true);
    Step(*shell, false);
    Hold(*shell, 5200);
    ASSERT_EQ(shell->GetButtonState(), Vx3::ButtonArmed);
    Hold(*shell, 2100);
    EXPECT_EQ(shell->GetButtonState(), Vx3::ButtonIdle);
    EXPECT_TRUE(Led(6));  // restored: the unit is in error
    Step(*shell, false);
    EXPECT_TRUE(Resets().empty());
}

TEST_F(Vx3Test, ButtonIsIgnoredWhileTheI2cBusIsInError) {
    auto shell = MakeShell();
    lumox::test::WriteFile((dirs.Var() / "errors" / "i2c-bus"), "");
    Step(*shell, false);
    Hold(*shell, 5200);
    Step(*shell, false);
    EXPECT_EQ(shell->GetButtonState(), Vx3::ButtonIdle);
    EXPECT_TRUE(Resets().empty());
}

TEST_F(Vx3Test, CommandFilesOneARunInTheirOrder) {
    lumox::test::LogCapture log("Vx3");
    auto shell = MakeShell();
    for (const char* name : {"reboot", "reset_1", "pack_logs", "reset_2", "clear_setup"})
        lumox::test::WriteFile((dirs.Var() / name), "");
    struct Step {
        const char* handled;
        std::vector<std::string> resets;
        std::vector<std::string> commands;
    };
    const Step steps[] = {
        {"reset_1", {"Reset 1"}, {}},
        {"reset_2", {"Reset 1", "Reset 2"}, {}},
        {"clear_setup", {"Reset 1", "Reset 2", "Reset 3"}, {}},
        {"reboot", {"Reset 1", "Reset 2", "Reset 3", "Reset 100"}, {}},
        {"pack_logs", {"Reset 1", "Reset 2", "Reset 3", "Reset 100"}, {Vx3::kPackLogsCommand}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.handled);
        shell->CheckCommandFiles();
        EXPECT_FALSE(fs::exists(dirs.Var() / step.handled));
        EXPECT_EQ(Resets(), step.resets);
        EXPECT_EQ(shellCommands, step.commands);
        EXPECT_EQ(log.Count(std::string("INFO Command file, ") + step.handled + ", found"), 1u);
    }
    EXPECT_TRUE(shell->IsClearRequested());
    shell->CheckCommandFiles();
    EXPECT_EQ(Resets().size(), 4u);
}

TEST_F(Vx3Test, ButtonHeldAtStartClearsTheSetupWithTheNoRestartFlagFirstAndExits) {
    auto actions = std::make_shared<lumox::test::FlagCheckingActions>(dirs.Var());
    Lumox::Reset::CReset reset(taskIo, nullptr, actions);
    Press(true);
    auto shell = MakeShell(false);
    shell->SetResetComponent(&reset);
    shell->SetCore(nullptr, SetupNode(), running);
    EXPECT_EQ(core->Calls(), (std::vector<std::string>{"SetResetComponent", "ClearSetupAndReboot"}));
    EXPECT_EQ(actions->Lines(), std::vector<std::string>{"reboot Clear Setup [no-restart] [clear-setup]"});
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(Vx3Test, ButtonHeldAtStartWithI2cBusErrorOnlyMarksTheError) {
    lumox::test::LogCapture log("Vx3");
    lumox::test::WriteFile((dirs.Var() / "errors" / "i2c-bus"), "");
    Press(true);
    auto shell = MakeShell();
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(shell->HasError());
    EXPECT_EQ(log.Count("FATAL I2C bus error"), 1u);
    shell->UpdateErrorLed();
    EXPECT_TRUE(Led(6));
}

TEST_F(Vx3Test, ABoardWithoutTheButtonNeverReadsAPress) {
    board.reset();
    hal.reset();
    board = std::make_unique<lumox::test::FakeBoardRoot>();
    hal.reset(new libcpp::Hardware::GpioFs::NewGpioFs());
    auto shell = MakeShell();
    EXPECT_FALSE(shell->IsClearSetupButtonPressed());
    EXPECT_TRUE(exits.empty());
    Hold(*shell, 8000);
    EXPECT_TRUE(Resets().empty());
}

TEST_F(Vx3Test, ResetIsPassedToTheCore) {
    auto shell = MakeShell();
    shell->Reset(Lumox::Reset::RESET_APP_RESTART);
    EXPECT_EQ(Resets(), std::vector<std::string>{"Reset 1"});
}

}  // namespace
