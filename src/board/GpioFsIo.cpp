/*
 * Reads and drives single GPIO lines through their sysfs files. An input is exported and given its
 * direction at construction, and each read then rewinds the open value file and takes one byte. An
 * output checks or sets its direction before each write. Constructors log setup errors instead of
 * throwing them, so the point exists anyway: an input then gives no reading, while an output tries
 * again on the next write. The inverted classes reuse this path and flip only the logical sense.
 */
#include "board/GpioFsIo.h"

#include "board/HalException.h"
#include "board/HardwareSettings.h"
#include "board/SysfsGpio.h"
#include "runtime/Logging.h"

#include <fcntl.h>
#include <unistd.h>

namespace libcpp::Hardware::GpioFs {

namespace {

// Logger of the GPIO-filesystem HAL; each point logs on a child of it.
log4cxx::LoggerPtr PointLogger(uint32_t pin, const char* direction) {
    static const log4cxx::LoggerPtr parent = log4cxx::Logger::getLogger("Gateway.HAL-gpio-fs");
    return GetChildLogger(parent, "gpio" + std::to_string(pin) + direction);
}

void CloseValueFile(int& fd, const std::string& path, const log4cxx::LoggerPtr& logger) {
    if (fd < 0) return;
    LOG4CXX_DEBUG(logger, "close file" << path);
    ::close(fd);
    // The caller's descriptor is reset through the reference, so a second call does nothing.
    fd = -1;
}

}  // namespace

// ---- inputs ----

GpioFsDigitalInput::GpioFsDigitalInput(uint32_t pin) : GpioFsDigitalInput(HalRoots::FromSettings().gpio, pin) {}

GpioFsDigitalInput::GpioFsDigitalInput(const std::filesystem::path& gpioRoot, uint32_t pin)
    : pin_(pin), logger_(PointLogger(pin, "in")) {
    try {
        LOG4CXX_DEBUG(logger_, "export");
        exportGPIO(gpioRoot, pin_);
        LOG4CXX_DEBUG(logger_, "direction: in");
        setGPIODirection(gpioRoot, pin_, "in");
        valuePath_ = getGPIOValuePath(gpioRoot, pin_).string();
        LOG4CXX_DEBUG(logger_, "open file: " << valuePath_);
        fd_ = ::open(valuePath_.c_str(), O_RDONLY | O_CLOEXEC);  // retried by the next read
        // Set last, so an exception in any step above leaves it false and reads give nothing. A
        // failed open does not throw: the point is then ready with fd_ at -1.
        ready_ = true;
    } catch (const std::exception& e) {
        valuePath_.clear();
        LOG4CXX_ERROR(logger_, e.what());
    }
}

GpioFsDigitalInput::~GpioFsDigitalInput() {
    CloseValueFile(fd_, valuePath_, logger_);
}

const char* GpioFsDigitalInput::GetDescription() const {
    return "GPIO-fs Digital Input";
}

bool GpioFsDigitalInput::IsSet() const {
    // Read() is virtual, so the inverted input gets its own sense here without overriding IsSet().
    // A failed read gives false for both classes.
    return Read().value_or(false);
}

std::optional<bool> GpioFsDigitalInput::Read() const {
    return ReadLevel();
}

std::optional<bool> GpioFsDigitalInput::ReadLevel() const {
    // ready_ changes only in the constructor, so it can be tested before taking the lock.
    if (!ready_) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok;
    if (fd_ < 0) {
        fd_ = ::open(valuePath_.c_str(), O_RDONLY | O_CLOEXEC);
        ok = fd_ >= 0;
    } else {
        // Each read must start at offset 0. Without the rewind the second read would be at the end
        // of the file, return no byte and count as a failure.
        ok = ::lseek(fd_, 0, SEEK_SET) == 0;
    }
    char byte = '0';
    if (ok) ok = ::read(fd_, &byte, 1) == 1;
    if (!ok) {
        // An input is read every cycle: a file that stays unreadable is one line, then a count.
        readFailures_.Log(logger_, log4cxx::Level::getError(), "GPIO isSet(): file IO error for " + valuePath_);
        return std::nullopt;
    }
    readFailures_.End(logger_, log4cxx::Level::getInfo(), "GPIO isSet(): file IO error for " + valuePath_);
    const bool value = byte != '0';
    // lastValue_ starts as false, so a line that is low from the start logs nothing and the first
    // high is logged. It holds the line's level, before any inversion.
    if (value != lastValue_) {
        LOG4CXX_INFO(logger_, "GPIO isSet(): value: " << (value ? "true" : "false") << "(" << valuePath_ << ")");
        lastValue_ = value;
    }
    return value;
}

const char* InvertedGpioFsDigitalInput::GetDescription() const {
    return "Inverted GPIO-fs Digital Input";
}

std::optional<bool> InvertedGpioFsDigitalInput::Read() const {
    // Starts from the raw level, so the sense is flipped once: '0' gives false here and true to
    // the caller.
    const auto level = ReadLevel();
    if (!level) return std::nullopt;
    return !*level;
}

// ---- outputs ----

GpioFsDigitalOutput::GpioFsDigitalOutput(uint32_t pin, bool configureOnCreate)
    : GpioFsDigitalOutput(HalRoots::FromSettings().gpio, pin, configureOnCreate) {}

GpioFsDigitalOutput::GpioFsDigitalOutput(const std::filesystem::path& gpioRoot, uint32_t pin, bool configureOnCreate)
    : pin_(pin),
      gpioRoot_(gpioRoot),
      valuePath_(getGPIOValuePath(gpioRoot, pin).string()),
      logger_(PointLogger(pin, "out")) {
    try {
        // A line that is already exported keeps its direction and level here. directionConfigured_
        // stays false, so the first write still sets the direction.
        if (isGPIOExported(gpioRoot_, pin_)) {
            LOG4CXX_DEBUG(logger_, "already exported");
        } else {
            LOG4CXX_DEBUG(logger_, "export");
            exportGPIO(gpioRoot_, pin_);
            // Called without the mutex, since no other thread can reach the object during
            // construction.
            if (configureOnCreate) InitDirectionLocked(false);
        }
        LOG4CXX_DEBUG(logger_, "open file: " << valuePath_);
        fd_ = ::open(valuePath_.c_str(), O_WRONLY | O_CLOEXEC);  // retried by Set() and Clear()
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger_, e.what());
    }
}

GpioFsDigitalOutput::~GpioFsDigitalOutput() {
    CloseValueFile(fd_, valuePath_, logger_);
}

const char* GpioFsDigitalOutput::GetDescription() const {
    return "GPIO-fs Digital Output";
}

void GpioFsDigitalOutput::InitDirection(bool high) {
    std::lock_guard<std::mutex> lock(mutex_);
    InitDirectionLocked(high);
}

// The caller holds mutex_, except in the constructor. Once configured, the direction is read back
// on each call, so a line that something else turned into an input is made an output again.
void GpioFsDigitalOutput::InitDirectionLocked(bool high) {
    if (directionConfigured_) {
        if (isGPIODirection(gpioRoot_, pin_, "out")) return;
        LOG4CXX_WARN(logger_, "Incorrect GPIO direction, reconfiguring now.");
    }
    if (high) {
        LOG4CXX_DEBUG(logger_, "direction: out-high");
        // The sysfs words "high" and "low" set output direction and level in one step, whereas
        // "out" would start the line low. A first Set() therefore causes no low pulse.
        setGPIODirection(gpioRoot_, pin_, "high");
    } else {
        LOG4CXX_DEBUG(logger_, "direction: out-low");
        setGPIODirection(gpioRoot_, pin_, "low");
    }
    // Reached only when setting the direction did not throw, so a failed attempt is repeated in
    // full by the next call.
    directionConfigured_ = true;
}

void GpioFsDigitalOutput::Write(bool high) {
    const char* name = high ? "Set" : "Clear";
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the value is written, because the kernel refuses a value written to a line that
    // is an input.
    InitDirectionLocked(high);
    if (fd_ < 0) {
        fd_ = ::open(valuePath_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            const std::string message = std::string(name) + ": I/O not initialized";
            LOG4CXX_WARN(logger_, message);
            throw DigitalOutputFailed(message);
        }
    }
    LOG4CXX_DEBUG(logger_, name);
    const char byte = high ? '1' : '0';
    if (::write(fd_, &byte, 1) != 1) throw DigitalOutputFailed(std::string(name) + "() failed (write)");
    // Updated only after a successful write; when one fails, IsSet() keeps giving the earlier
    // state.
    lastState_ = high;
}

void GpioFsDigitalOutput::Set() {
    Write(true);
}

void GpioFsDigitalOutput::Clear() {
    Write(false);
}

bool GpioFsDigitalOutput::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastState_;
}

const char* InvertedGpioFsDigitalOutput::GetDescription() const {
    return "Inverted GPIO-fs Digital Output";
}

void InvertedGpioFsDigitalOutput::Set() {
    // The base class must be named: a plain Clear() would call this class's override, which calls
    // Set(), and so on without end.
    GpioFsDigitalOutput::Clear();
}

void InvertedGpioFsDigitalOutput::Clear() {
    GpioFsDigitalOutput::Set();
}

bool InvertedGpioFsDigitalOutput::IsSet() const {
    // The base state starts as false, so a new inverted output reports set before its first write,
    // in keeping with a line that is low.
    return !GpioFsDigitalOutput::IsSet();
}

}  // namespace libcpp::Hardware::GpioFs
