#pragma once
// The device shell: owns the gateway core, drives the front-panel LEDs (run, IFR, error),
// watches the clear-setup button and the low-power input, and polls the command-file directory
// through which scripts and the web interface ask for a restart, reboot, setup clear or log
// packing. All its periodic work runs as named tasks on the shared task runner.
#include "core/ResetInterface.h"
#include "core/Signals.h"
#include "runtime/StatusFile.h"
#include "runtime/Timer.h"

#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class GatewayIface;
class SetupIface;
class SetupNode;
namespace Gw {
class TaskIo;
}
namespace Gateway {
class PeriodicErrTask;
}
namespace libcpp::Hardware {
class HalBase;
class DigitalInput;
class DigitalOutput;
}  // namespace libcpp::Hardware

// One front-panel LED.
class LedState {
public:
    enum Mode : int { ModeOff = 15, ModeOn = 16, ModeBlink = 17 };

    // Applies initialMode once, then keeps mode for the later runs.
    LedState(boost::shared_ptr<libcpp::Hardware::DigitalOutput> output, int initialMode, int mode);
    ~LedState();
    LedState(const LedState&) = delete;
    LedState& operator=(const LedState&) = delete;

    // Applies the mode: Off clears a set output, On sets a clear one, Blink toggles. An output
    // that throws is skipped for this run.
    void Run();
    void On();
    void Off();
    void Blink();
    // New period of the LED's task, re-armed from its last deadline.
    void SetPeriodMs(unsigned ms);
    void BlinkWithPeriod(unsigned ms);
    // A periodic task (no first delay, re-armed after every run) that calls Run.
    void StartTask(Gw::TaskIo& taskIo, const std::string& name, unsigned periodMs);

    int GetMode() const { return mode_.load(); }
    Gateway::PeriodicErrTask* GetTask() const { return task_; }

private:
    boost::shared_ptr<libcpp::Hardware::DigitalOutput> output_;
    Gateway::PeriodicErrTask* task_ = nullptr;
    std::atomic<int> mode_;
};

class Vx3 : public Lumox::Signals::SignalShell {
public:
    // Makes the gateway core for SetCore.
    using CoreFactory = std::function<std::shared_ptr<GatewayIface>(
        SetupIface* setup, boost::shared_ptr<libcpp::Hardware::HalBase> hal, const SetupNode& hardwareConfig,
        std::shared_ptr<Gw::TaskIo> taskIo, const std::atomic<bool>& running)>;
    // Runs a shell line in the background ("pack_logs").
    using ShellRunner = std::function<void(const std::string& command)>;
    // Ends the process (clear-setup button held at start).
    using ProcessExit = std::function<void(int code)>;

    static constexpr uint32_t kRunLedPin = 5;
    static constexpr uint32_t kIfrLedPin = 28;
    static constexpr uint32_t kErrorLedPin = 6;
    static constexpr uint32_t kClearSetupButtonPin = 1;
    static constexpr uint32_t kLowPowerPin = 2;
    static constexpr const char* kPackLogsCommand = "/usr/local/bin/lumox/pack_logs &";

    enum ButtonState : int { ButtonIdle = 3, ButtonArmed = 4 };

    Vx3(boost::shared_ptr<libcpp::Hardware::HalBase> hal, std::shared_ptr<Gw::TaskIo> taskIo);
    ~Vx3() override;
    Vx3(const Vx3&) = delete;
    Vx3& operator=(const Vx3&) = delete;

    void SetCoreFactory(CoreFactory factory) { coreFactory_ = std::move(factory); }
    void SetShellRunner(ShellRunner runner) { shellRunner_ = std::move(runner); }
    void SetProcessExit(ProcessExit exit) { processExit_ = std::move(exit); }
    // The reset component is handed to the core as soon as the core exists, so that a
    // clear-setup request at start-up reaches it.
    void SetResetComponent(Lumox::Reset::ResetInterface* reset) { resetComponent_ = reset; }

    // Creates the gateway core and adds the shell's tasks. A clear-setup button held at this
    // moment clears the setup, reboots and ends the process with 0 (not while the I2C bus is
    // in error).
    void SetCore(SetupIface* setup, const SetupNode& hardwareConfig, const std::atomic<bool>& running);
    GatewayIface* GetCore() const { return core_.get(); }
    // Drops the gateway core (the last owner destroys it).
    void ReleaseCore();

    void Reset(Lumox::Reset::EResetMode mode) override;
    void SetError(bool error);
    void UpdateErrorLed();
    void SetErrorLedOn();

    // Task bodies.
    void CheckIsClearSetup();
    void CheckCommandFiles();
    void CheckLowPower();

    bool IsClearSetupButtonPressed() const;
    int GetButtonState() const { return buttonState_; }
    const Gateway::PeriodicErrTask* GetLowPowerTask() const { return lowPowerTask_; }
    const Gateway::PeriodicErrTask* GetClearSetupTask() const { return clearSetupTask_; }
    bool IsClearRequested() const { return clearRequested_.load(); }
    bool HasError() const { return errorFlag_.load(); }
    LedState& RunLed() { return runLed_; }
    LedState& IfrLed() { return ifrLed_; }
    LedState& ErrorLed() { return errorLed_; }
    const std::filesystem::path& GetCommandPath() const { return cmdPath_; }

private:
    boost::shared_ptr<libcpp::Hardware::HalBase> hal_;
    std::shared_ptr<Gw::TaskIo> taskIo_;
    std::shared_ptr<GatewayIface> core_;
    LedState runLed_;
    LedState ifrLed_;
    LedState errorLed_;
    boost::shared_ptr<libcpp::Hardware::DigitalInput> clearSetupButton_;
    boost::shared_ptr<libcpp::Hardware::DigitalInput> lowPowerInput_;
    int buttonState_ = ButtonIdle;
    libcpp::Timer buttonTimer_{0};
    std::atomic<bool> clearRequested_{false};
    uint32_t holdMs_ = 5000;
    uint32_t confirmMs_ = 2000;
    std::atomic<bool> errorFlag_{false};
    std::filesystem::path cmdPath_;
    StatusFile i2cBusError_;
    log4cxx::LoggerPtr logger_;

    CoreFactory coreFactory_;
    ShellRunner shellRunner_;
    ProcessExit processExit_;
    Lumox::Reset::ResetInterface* resetComponent_ = nullptr;
    Gateway::PeriodicErrTask* clearSetupTask_ = nullptr;
    Gateway::PeriodicErrTask* commandFilesTask_ = nullptr;
    Gateway::PeriodicErrTask* lowPowerTask_ = nullptr;
};
