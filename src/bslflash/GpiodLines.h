#pragma once
// GPIO lines of the board's GPIO character devices, through libgpiod.
#include "bslflash/GpioLines.h"

namespace bsl {

class GpiodLines : public GpioLines {
public:
    std::optional<LineLocation> Find(const std::string& name) override;
    std::unique_ptr<OutputLine> RequestOutput(const std::string& name, bool activeLow, int initial) override;
};

}  // namespace bsl
