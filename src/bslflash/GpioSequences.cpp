/*
 * Drives the two lines through timed level changes and then gives them up. Each sequence looks up
 * both names first, requests test before reset with the starting level in the request, and waits
 * through the caller's sleeper, so the timing can be replaced without touching the order of steps.
 * Levels here are logical; activeLow is passed on with the request.
 */
#include "bslflash/GpioSequences.h"

#include <ostream>
#include <thread>

#include "bslflash/BslError.h"

namespace bsl {

using std::chrono::microseconds;
using std::chrono::milliseconds;

Sleeper RealSleeper()
{
    return [](microseconds duration) { std::this_thread::sleep_for(duration); };
}

namespace {
bool BothPresent(GpioLines& gpio, const PinNames& pins)
{
    return gpio.Find(pins.reset).has_value() && gpio.Find(pins.test).has_value();
}
}  // namespace

void RunEntrySequence(GpioLines& gpio, const PinNames& pins, const Sleeper& sleep, std::ostream& err)
{
    if (!BothPresent(gpio, pins)) {
        return;
    }
    try {
        auto test = gpio.RequestOutput(pins.test, pins.activeLow, 1);
        auto reset = gpio.RequestOutput(pins.reset, pins.activeLow, 1);
        sleep(milliseconds(200));
        test->Set(0);
        sleep(microseconds(800));
        // While reset is 0, test rises twice and is still 1 when reset rises again; it falls only
        // 20 microseconds later. That order is the pattern, so no two steps can be swapped.
        reset->Set(0);
        sleep(microseconds(20));
        test->Set(1);
        sleep(microseconds(20));
        test->Set(0);
        sleep(microseconds(20));
        test->Set(1);
        sleep(microseconds(20));
        reset->Set(1);
        sleep(microseconds(20));
        test->Set(0);
        sleep(microseconds(20));
        reset->Release();
        test->Release();
    } catch (const BslError& e) {
        err << e.what() << std::endl;
    }
}

void RunResetSequence(GpioLines& gpio, const PinNames& pins, const Sleeper& sleep, std::ostream& err)
{
    if (!BothPresent(gpio, pins)) {
        return;
    }
    try {
        // Test stays at 0 throughout, so the pulse on reset cannot form the entry pattern.
        auto test = gpio.RequestOutput(pins.test, pins.activeLow, 0);
        auto reset = gpio.RequestOutput(pins.reset, pins.activeLow, 1);
        sleep(milliseconds(200));
        reset->Set(0);
        sleep(microseconds(100));
        reset->Set(1);
        sleep(microseconds(100));
        reset->Release();
        test->Release();
    } catch (const BslError& e) {
        err << e.what() << std::endl;
    }
}

}  // namespace bsl
