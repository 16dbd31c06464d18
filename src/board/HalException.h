#pragma once
// Errors of the board hardware abstraction.
#include <stdexcept>
#include <string>

namespace libcpp::Hardware {

// Base of every error of the hardware abstraction: wrong point kind, sysfs GPIO file errors.
class HalException : public std::runtime_error {
public:
    explicit HalException(const std::string& what) : std::runtime_error(what) {}
};

// A GPIO-filesystem HAL that cannot start (no GPIO filesystem, no definition directory).
class HalFailedToInitialize : public HalException {
public:
    explicit HalFailedToInitialize(const std::string& what) : HalException(what) {}
};

// A point kind the HAL cannot make; keeps the refused value.
class IoTypeNotAvailable : public HalException {
public:
    explicit IoTypeNotAvailable(int type)
        : HalException("Specified I/O type not available."), type_(type) {}
    int Type() const { return type_; }

private:
    int type_;
};

// An output whose value could not be written.
class DigitalOutputFailed : public HalException {
public:
    explicit DigitalOutputFailed(const std::string& what) : HalException(what) {}
};

}  // namespace libcpp::Hardware
