#pragma once
// The board models: each a GPIO-filesystem HAL that names itself after its model and works
// out its baseboard revision from an I/O expander and a few strapping inputs.
#include "board/GpioFs.h"

#include <string>

namespace libcpp::Hardware::GpioFs {

// Whether the GPIO chip directory <sysfs GPIO>/<chip> holds a "label" file whose first word
// is label. The form without a root uses the directory of the settings.
bool hasGPIOExpander(const std::filesystem::path& gpioRoot, const std::string& chip, const std::string& label);
bool hasGPIOExpander(std::string chip, std::string label);

class HBX : public NewGpioFs {
public:
    HBX();
    uint32_t getBaseboardRev();
};

class WNZ : public NewGpioFs {
public:
    WNZ();
    uint32_t getBaseboardRev();
};

// Also reads the definition subdirectories IO-0, IO-1 and IO-2, whose outputs are not
// configured on creation.
class JQT : public NewGpioFs {
public:
    JQT();
    uint32_t getBaseboardRev();
};

class VXQ : public NewGpioFs {
public:
    VXQ();
    uint32_t getBaseboardRev();
};

class VX3 : public NewGpioFs {
public:
    VX3();
    uint32_t getBaseboardRev();
};

}  // namespace libcpp::Hardware::GpioFs
