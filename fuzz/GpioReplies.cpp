// What the GPIO lines answer through the kernel's GPIO files as the local I/O reads and drives
// them: an input line's value file, read at every cycle, and an output line's direction file,
// read back before each change of its level. The input: the first byte is the length of the
// direction file's text, which follows; the rest is the value file's. Each input makes an input
// and an output line on a GPIO root of the program's own, reads the input three times (the
// value file changes between the reads as a line does: one byte of it further each time) and
// drives the output high, low and high.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "board/GpioFsIo.h"
#include "board/SysfsGpio.h"

namespace {

namespace Gpio = libcpp::Hardware::GpioFs;

constexpr uint32_t kInputPin = 17;
constexpr uint32_t kOutputPin = 18;

void Put(const std::filesystem::path& file, const uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1 || size > 256) return 0;
    static lumox::fuzz::ScratchDir dir("gpio-root");
    // The lines' directories are made once; each input starts from their files removed.
    static const std::filesystem::path root = [] {
        const std::filesystem::path made = dir.Fresh();
        for (const uint32_t pin : {kInputPin, kOutputPin}) std::filesystem::create_directories(Gpio::getGPIOPath(made, pin));
        return made;
    }();
    for (const uint32_t pin : {kInputPin, kOutputPin}) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Gpio::getGPIOPath(root, pin), ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
    const std::size_t directionSize = std::min<std::size_t>(data[0], size - 1);
    const uint8_t* direction = data + 1;
    const uint8_t* value = direction + directionSize;
    const std::size_t valueSize = size - 1 - directionSize;
    Put(Gpio::getGPIOValuePath(root, kInputPin), value, valueSize);

    Gpio::GpioFsDigitalInput input(root, kInputPin);
    volatile int seen = 0;
    for (std::size_t skip = 0; skip < 3; ++skip) {
        const std::size_t from = std::min(skip, valueSize);
        Put(Gpio::getGPIOValuePath(root, kInputPin), value + from, valueSize - from);
        const auto level = input.Read();
        seen = seen + (level ? (*level ? 2 : 1) : 0) + (input.IsSet() ? 1 : 0);
    }

    Gpio::GpioFsDigitalOutput output(root, kOutputPin, true);
    // The line's direction as the kernel shows it once the output has set it.
    Put(Gpio::getGPIOPath(root, kOutputPin) / "direction", direction, directionSize);
    for (const bool high : {true, false, true}) {
        try {
            if (high) {
                output.Set();
            } else {
                output.Clear();
            }
        } catch (const std::exception&) {
        }
        Put(Gpio::getGPIOPath(root, kOutputPin) / "direction", direction, directionSize);
    }
    (void)seen;
    return 0;
}
