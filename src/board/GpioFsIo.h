#pragma once
// Digital inputs and outputs on Linux GPIO lines through the kernel's sysfs GPIO files.
// Each point exports its line, sets its direction and keeps the value file open.
#include "board/Io.h"
#include "runtime/RepeatedLog.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace libcpp::Hardware::GpioFs {

class GpioFsDigitalInput : public DigitalInput {
public:
    // The line in the sysfs GPIO directory of the settings, or in the given one.
    explicit GpioFsDigitalInput(uint32_t pin);
    GpioFsDigitalInput(const std::filesystem::path& gpioRoot, uint32_t pin);
    ~GpioFsDigitalInput() override;

    const char* GetDescription() const override;
    // The logical state; false when the line cannot be read.
    bool IsSet() const override;
    // The logical state, or nothing when the value file cannot be opened or read or the
    // line could not be set up. A value file that stays unreadable is logged once, then
    // counted (a line a minute); the first read that succeeds again tells the count.
    std::optional<bool> Read() const override;

    // Whether export and direction succeeded at construction.
    bool IsReady() const { return ready_; }
    uint32_t Pin() const { return pin_; }

protected:
    // The line's level: nothing on failure.
    std::optional<bool> ReadLevel() const;

private:
    uint32_t pin_;
    mutable int fd_ = -1;
    mutable bool lastValue_ = false;
    bool ready_ = false;
    std::string valuePath_;
    log4cxx::LoggerPtr logger_;
    mutable Gw::RepeatedLog readFailures_;
    mutable std::mutex mutex_;
};

// An input of inverted sense: a low line reads as set. A failed read stays a failed read.
class InvertedGpioFsDigitalInput : public GpioFsDigitalInput {
public:
    using GpioFsDigitalInput::GpioFsDigitalInput;
    const char* GetDescription() const override;
    std::optional<bool> Read() const override;
};

class GpioFsDigitalOutput : public DigitalOutput {
public:
    // configureOnCreate: a line not yet exported is made an output driven low at once.
    GpioFsDigitalOutput(uint32_t pin, bool configureOnCreate);
    GpioFsDigitalOutput(const std::filesystem::path& gpioRoot, uint32_t pin, bool configureOnCreate);
    ~GpioFsDigitalOutput() override;

    const char* GetDescription() const override;
    // Drives the line high; DigitalOutputFailed when the value file cannot be opened or
    // written, HalException when the direction file cannot be used.
    void Set() override;
    // Drives the line low; failures as for Set().
    void Clear() override;
    // The state last driven; the line is not read back.
    bool IsSet() const override;

    // Makes the line an output at the given level unless this object already did and the
    // line is still an output.
    void InitDirection(bool high);
    uint32_t Pin() const { return pin_; }

private:
    void InitDirectionLocked(bool high);
    void Write(bool high);

    uint32_t pin_;
    std::filesystem::path gpioRoot_;
    int fd_ = -1;
    bool lastState_ = false;
    bool directionConfigured_ = false;
    std::string valuePath_;
    log4cxx::LoggerPtr logger_;
    mutable std::mutex mutex_;
};

// An output of inverted sense: Set() drives the line low, Clear() high.
class InvertedGpioFsDigitalOutput : public GpioFsDigitalOutput {
public:
    using GpioFsDigitalOutput::GpioFsDigitalOutput;
    const char* GetDescription() const override;
    void Set() override;
    void Clear() override;
    bool IsSet() const override;
};

}  // namespace libcpp::Hardware::GpioFs
