#pragma once
// The MSP430's reset and test lines: GPIO lines found by name and driven as outputs.
#include <memory>
#include <optional>
#include <string>

namespace bsl {

struct LineLocation {
    std::string chip;
    unsigned offset = 0;
};

// A line requested as an output; released on Release() or destruction.
class OutputLine {
public:
    virtual ~OutputLine() = default;
    // Logical level: with active low the pin shows the inverse.
    virtual void Set(int value) = 0;
    virtual void Release() = 0;
};

class GpioLines {
public:
    virtual ~GpioLines() = default;
    // Finds a line by its name across all GPIO chips.
    virtual std::optional<LineLocation> Find(const std::string& name) = 0;
    // Requests the line as an output with the given initial logical value; throws GpioError.
    virtual std::unique_ptr<OutputLine> RequestOutput(const std::string& name, bool activeLow, int initial) = 0;
};

// Consumer name under which the lines are requested.
constexpr const char* kGpioConsumer = "msp430";

}  // namespace bsl
