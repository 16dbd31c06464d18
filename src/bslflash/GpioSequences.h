#pragma once
// The patterns on the MSP430's test and reset pins that start its bootstrap loader and that
// reset it. Levels are the lines' logical values (inverted on the pins when active low).
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "bslflash/GpioLines.h"

namespace bsl {

using Sleeper = std::function<void(std::chrono::microseconds)>;

// Sleeps for real.
Sleeper RealSleeper();

struct PinNames {
    std::string reset;
    std::string test;
    bool activeLow = false;
};

// Both do nothing when either line is missing. A line that cannot be driven is reported on err
// and ends the sequence.
void RunEntrySequence(GpioLines& gpio, const PinNames& pins, const Sleeper& sleep, std::ostream& err);
void RunResetSequence(GpioLines& gpio, const PinNames& pins, const Sleeper& sleep, std::ostream& err);

}  // namespace bsl
