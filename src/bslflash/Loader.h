#pragma once
// The run of bslflash: settings, line check, image, then up to five attempts of the chosen steps.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "bslflash/ComIf.h"
#include "bslflash/GpioLines.h"
#include "bslflash/GpioSequences.h"
#include "bslflash/Options.h"

namespace bsl {

constexpr int kMaxAttempts = 5;
constexpr unsigned kDeviceIdAddress = 0x1A04;

// What the run needs from the platform.
struct LoaderEnvironment {
    GpioLines& gpio;
    // Creates the transport: the serial line when a serial device is set, else the I2C bus.
    std::function<std::shared_ptr<comif>(const LoaderOptions&, std::ostream& out)> makeTransport;
    Sleeper sleep;
    std::ostream& out;
    std::ostream& err;
};

// The transport the options ask for: uartif or i2cif.
std::shared_ptr<comif> MakeTransport(const LoaderOptions& options, std::ostream& out);

// Runs the program; returns its exit status.
int RunLoader(const std::vector<std::string>& args, LoaderEnvironment& env);

}  // namespace bsl
