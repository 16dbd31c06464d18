#pragma once
// The board's I/O points as the rest of the system sees them.
#include <optional>

namespace libcpp::Hardware {

// Kinds of points a HAL can be asked for.
enum IoType : int {
    DigitalInputType = 1,
    DigitalOutputType = 2,
};

// One I/O point of the board.
class IoBase {
public:
    virtual ~IoBase() = default;
    // Names the implementation, for example "GPIO-fs Digital Input".
    virtual const char* GetDescription() const = 0;
    // False for points that stand in for a line the board does not have.
    virtual bool IsAvailable() const { return true; }
};

class DigitalInput : public IoBase {
public:
    // The current logical state; false when the line cannot be read.
    virtual bool IsSet() const = 0;
    // The current logical state, or nothing when the line cannot be read, so that a
    // caller can tell a failed read from an inactive input.
    virtual std::optional<bool> Read() const { return IsSet(); }
};

class DigitalOutput : public IoBase {
public:
    // Drives the output to its logical on state; throws HalException when it cannot.
    virtual void Set() = 0;
    // Drives the output to its logical off state; throws HalException when it cannot.
    virtual void Clear() = 0;
    // The logical state last driven.
    virtual bool IsSet() const = 0;
};

}  // namespace libcpp::Hardware
