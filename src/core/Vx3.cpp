/*
 * Runs a device's front panel and local reset requests around a gateway core that a factory
 * supplies. The constructor creates the inputs and outputs and applies the first LED states;
 * SetCore then builds the core and adds the periodic tasks, so nothing is polled before it.
 * SetCoreFactory and SetResetComponent therefore have to be called ahead of SetCore. The button,
 * the reset command files and outside callers of Reset all end in the core's Reset, and
 * clearRequested_ keeps the button from repeating a setup clear that was already requested.
 */
#include "core/Vx3.h"

#include "board/HalBase.h"
#include "protocol/GatewayIface.h"
#include "runtime/LogAppenders.h"
#include "runtime/Settings.h"
#include "runtime/SysCall.h"
#include "runtime/TaskIo.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdlib>
#include <unistd.h>

namespace pt = boost::posix_time;
using libcpp::Hardware::DigitalInput;
using libcpp::Hardware::DigitalOutput;

namespace {

// A pin that cannot be created gives an empty pointer instead of an exception, and LedState::Run
// does nothing for it, so a missing LED does not stop the shell from starting.
boost::shared_ptr<DigitalOutput> OutputOf(const boost::shared_ptr<libcpp::Hardware::HalBase>& hal, uint32_t pin) {
    try {
        return hal->Create<DigitalOutput>(pin);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Vx3"), "Failed to initialize LED pin " << pin << ", " << e.what());
        return {};
    }
}

std::filesystem::path ErrorsDirectory() {
    auto& settings = Gateway::System::Settings::Instance();
    if (settings.HasValue("path.errors")) return settings.GetPath("path.errors");
    return LocalStatePath("errors");
}

}  // namespace

// LedState

LedState::LedState(boost::shared_ptr<DigitalOutput> output, int initialMode, int mode)
    : output_(std::move(output)), mode_(initialMode) {
    // Run reads mode_, so the initial mode has to be applied before the lasting one is stored. The
    // error LED, for example, is cleared here and starts blinking only once its task calls Run.
    Run();
    mode_.store(mode);
}

LedState::~LedState() {
    // The task calls Run on this object, so it has to be finished before the output is released.
    if (task_) task_->CancelAndWait();
    output_.reset();
}

void LedState::Run() {
    if (!output_) return;
    try {
        switch (mode_.load()) {
        case ModeOff:
            if (output_->IsSet()) output_->Clear();
            break;
        case ModeOn:
            if (!output_->IsSet()) output_->Set();
            break;
        case ModeBlink:
            // Each run toggles once, so a 500 ms task period gives 500 ms on and 500 ms off, one
            // full blink per second.
            if (!output_->IsSet())
                output_->Set();
            else
                output_->Clear();
            break;
        default:
            break;
        }
    } catch (const std::exception&) {
        // A failing LED is skipped for this run.
    }
}

void LedState::On() {
    mode_.store(ModeOn);
    Run();
}

void LedState::Off() {
    mode_.store(ModeOff);
    Run();
}

void LedState::Blink() {
    mode_.store(ModeBlink);
    Run();
}

void LedState::SetPeriodMs(unsigned ms) {
    if (!task_) return;
    task_->SetPeriod(pt::milliseconds(ms));
    task_->StartAfterLast(pt::milliseconds(ms));
}

// Before StartTask there is no task, so the period is dropped and only the mode changes. A period
// set here outlasts the blinking: On and Off change the mode but not the period.
void LedState::BlinkWithPeriod(unsigned ms) {
    SetPeriodMs(ms);
    Blink();
}

void LedState::StartTask(Gw::TaskIo& taskIo, const std::string& name, unsigned periodMs) {
    task_ = taskIo.AddAutoTask(name, [this] { Run(); }, pt::milliseconds(0), pt::milliseconds(periodMs), true, true);
}

// Vx3

Vx3::Vx3(boost::shared_ptr<libcpp::Hardware::HalBase> hal, std::shared_ptr<Gw::TaskIo> taskIo)
    : hal_(std::move(hal)),
      taskIo_(std::move(taskIo)),
      runLed_(OutputOf(hal_, kRunLedPin), LedState::ModeOn, LedState::ModeBlink),
      ifrLed_(OutputOf(hal_, kIfrLedPin), LedState::ModeOn, LedState::ModeBlink),
      errorLed_(OutputOf(hal_, kErrorLedPin), LedState::ModeOff, LedState::ModeBlink),
      clearSetupButton_(hal_->Create<DigitalInput>(kClearSetupButtonPin)),
      i2cBusError_(ErrorsDirectory(), "i2c-bus"),
      logger_(log4cxx::Logger::getLogger("Vx3")),
      shellRunner_([](const std::string& command) { libcpp::SysCall(command); }),
      processExit_([](int code) {
          MakeFileAppendersImmediate();
          std::_Exit(code);
      }) {
    cmdPath_ = Gateway::System::Settings::Instance().GetPath("cmd.path");
    try {
        // The low-power input is optional: after a failure the pointer stays empty and SetCore
        // adds its check unarmed. The clear-setup button is created outside this try, so a failure
        // there leaves the constructor.
        lowPowerInput_ = hal_->Create<DigitalInput>(kLowPowerPin);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway"), "Failed to initialize LowPower pin, " << e.what());
    }
}

Vx3::~Vx3() {
    // The task bodies use this object and core_, so they are all stopped before the core is
    // dropped. The pointers are still null if SetCore never got as far as adding tasks.
    for (auto* task : {lowPowerTask_, commandFilesTask_, clearSetupTask_})
        if (task) task->CancelAndWait();
    for (auto* led : {&errorLed_, &ifrLed_, &runLed_})
        if (led->GetTask()) led->GetTask()->CancelAndWait();
    core_.reset();
}

void Vx3::SetCore(SetupIface* setup, const SetupNode& hardwareConfig, const std::atomic<bool>& running) {
    if (!coreFactory_) throw std::logic_error("Vx3: no gateway core factory");
    core_ = coreFactory_(setup, hal_, hardwareConfig, taskIo_, running);
    if (resetComponent_) core_->SetResetComponent(resetComponent_);

    // The bus error is tested first because the button cannot be relied on then; a false press
    // would wipe the setup.
    if (i2cBusError_.IsSet()) {
        LOG4CXX_FATAL(logger_, "I2C bus error");
        SetError(true);
    } else if (IsClearSetupButtonPressed()) {
        LOG4CXX_INFO(logger_, "Clear setup button held at start");
        core_->ClearSetupAndReboot();
        processExit_(0);
        // Needed when SetProcessExit has put in a function that returns: no tasks are added after
        // a setup clear.
        return;
    }

    const auto none = pt::milliseconds(0);
    // A board without the clear-setup button or the low-power pin gives stand-in inputs that
    // never read: their checks are kept under their names but never armed, instead of waking the
    // runner five and ten times a second for nothing.
    const auto readable = [](const auto& input) { return input && input->IsAvailable(); };
    clearSetupTask_ = taskIo_->AddAutoTask("Check clear setup file", [this] { CheckIsClearSetup(); }, none,
                                           pt::milliseconds(200), readable(clearSetupButton_), true);
    runLed_.StartTask(*taskIo_, "Run LED", 500);
    // On other boards no task runs this LED, so it keeps the On state applied by its constructor
    // unless a caller changes it through IfrLed.
    if (hal_->name == "JQT") ifrLed_.StartTask(*taskIo_, "Pin IFR", 500);
    errorLed_.StartTask(*taskIo_, "Error LED", 500);
    commandFilesTask_ =
        taskIo_->AddAutoTask("Check command files", [this] { CheckCommandFiles(); }, none, pt::seconds(1), true, true);
    lowPowerTask_ = taskIo_->AddAutoTask("Check low power", [this] { CheckLowPower(); }, none, pt::milliseconds(100),
                                         readable(lowPowerInput_), true);
}

void Vx3::ReleaseCore() {
    core_.reset();
}

// Signals calls this on its dispatcher thread while holding its shell mutex.
// SetShellForSignals(nullptr) takes the same mutex, so calling it before the shell is destroyed
// waits for a running Reset to end. Without a core the request is dropped.
void Vx3::Reset(Lumox::Reset::EResetMode mode) {
    if (core_) core_->Reset(mode);
}

// The flag latches: passing false does not clear it. The LED follows only at the next
// UpdateErrorLed.
void Vx3::SetError(bool error) {
    if (error) errorFlag_.store(true);
}

void Vx3::UpdateErrorLed() {
    if (errorFlag_.load())
        errorLed_.On();
    else
        errorLed_.Off();
}

// Leaves errorFlag_ alone, so a later UpdateErrorLed switches the LED off again if no error was
// set.
void Vx3::SetErrorLedOn() {
    errorLed_.On();
}

bool Vx3::IsClearSetupButtonPressed() const {
    // A board without the button gives a stand-in point that reads nothing: no press.
    if (!clearSetupButton_ || !clearSetupButton_->IsAvailable()) return false;
    const auto state = clearSetupButton_->Read();
    // The input is active low: a reading of false means pressed, and a failed reading counts as
    // not pressed.
    return state.has_value() && !*state;
}

// A clear takes a long hold and then a release in time. With the defaults, a button held from 0 s
// arms at about 5 s and the error LED blinks fast; letting go at 6 s requests the clear, while
// holding past 7 s cancels it and a new 5 s hold is needed.
void Vx3::CheckIsClearSetup() {
    if (i2cBusError_.IsSet()) return;  // the button's input cannot be trusted
    const bool pressed = IsClearSetupButtonPressed();
    bool request = false;
    if (buttonState_ == ButtonIdle) {
        // Every run without a press restarts the timer, so it expires only after an unbroken hold.
        if (!pressed) buttonTimer_.StartMs(holdMs_);
        if (buttonTimer_.IsExpired()) {
            buttonState_ = ButtonArmed;
            errorLed_.BlinkWithPeriod(75);
            buttonTimer_.StartMs(confirmMs_);
        }
    } else if (buttonState_ == ButtonArmed) {
        // Expiry is tested before the release, so a release first seen after the window has closed
        // requests nothing.
        if (buttonTimer_.IsExpired()) {
            buttonState_ = ButtonIdle;
            buttonTimer_.StartMs(holdMs_);
            UpdateErrorLed();
        } else if (!pressed) {
            UpdateErrorLed();
            // The state stays armed until the window ends, so later runs see the released button
            // again; clearRequested_ limits this to one request.
            request = !clearRequested_.load();
        }
    }
    if (request) {
        if (core_) core_->Reset(Lumox::Reset::RESET_CLEAR_SETUP);
        LOG4CXX_INFO(logger_, "Clear setup button pressed!");
        clearRequested_.store(true);
    }
}

void Vx3::CheckCommandFiles() {
    namespace fs = std::filesystem;
    struct Command {
        const char* file;
        int mode;  // 0: no reset
    };
    static const Command commands[] = {
        {"reset_1", Lumox::Reset::RESET_APP_RESTART},
        {"reset_2", Lumox::Reset::RESET_CLEAR_BUFFERS},
        {"clear_setup", Lumox::Reset::RESET_CLEAR_SETUP},
        {"reboot", Lumox::Reset::RESET_REBOOT},
        {"pack_logs", 0},
    };
    // At most one command is handled per run, in table order: with reset_1 and reboot both
    // present, reset_1 goes first and reboot waits for a later run.
    for (const auto& command : commands) {
        const fs::path file = cmdPath_ / command.file;
        std::error_code ec;
        // symlink_status does not follow links, so a dangling symlink also counts as a command
        // file.
        if (!fs::exists(fs::symlink_status(file, ec))) continue;
        LOG4CXX_INFO(logger_, "Command file, " << command.file << ", found");
        if (command.mode == Lumox::Reset::RESET_CLEAR_SETUP) clearRequested_.store(true);
        if (command.mode == 0) shellRunner_(kPackLogsCommand);
        // The file is removed before the reset, or the restarted program would find it and reset
        // again. This form of remove throws on failure, so the reset is then not reached.
        fs::remove(file);
        if (command.mode != 0 && core_) core_->Reset(static_cast<Lumox::Reset::EResetMode>(command.mode));
        return;
    }
}

void Vx3::CheckLowPower() {
    // Repeats on every poll while the input is set, so data written in the meantime is also
    // flushed to disk before the power may go.
    if (lowPowerInput_ && lowPowerInput_->IsAvailable() && lowPowerInput_->IsSet()) ::sync();
}
