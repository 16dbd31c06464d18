#pragma once
// GPIO lines described by a text file, for test benches and hosts without a GPIO chip.
//
// The file lists one line a row: "<line name> <chip name> <offset>". Every request, level and
// release is appended to "<file>.events" as a row: "request <name> <initial> active-high|active-low",
// "set <name> <value>", "release <name>".
#include <map>
#include <string>

#include "bslflash/GpioLines.h"

namespace bsl {

// Environment variable that makes bslflash use these lines instead of the GPIO chips.
constexpr const char* kGpioFileVariable = "LUMOX_BSLFLASH_GPIO_FILE";

class FileGpioLines : public GpioLines {
public:
    // Throws BslError when the file cannot be read.
    explicit FileGpioLines(std::string path);

    std::optional<LineLocation> Find(const std::string& name) override;
    std::unique_ptr<OutputLine> RequestOutput(const std::string& name, bool activeLow, int initial) override;

private:
    std::map<std::string, LineLocation> lines_;
    std::string eventsPath_;
};

}  // namespace bsl
