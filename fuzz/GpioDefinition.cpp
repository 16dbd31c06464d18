// A GPIO definition file of the board's definitions directory, read as the GPIO layer reads
// each one when it starts.
#include "FuzzSupport.h"

#include "board/GpioDefinition.h"

#include <sstream>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    std::istringstream in(lumox::fuzz::Text(data, size));
    try {
        libcpp::Hardware::GpioFs::ParseGpioDefinition(in);
    } catch (const std::exception&) {
        // Logged and skipped by the GPIO layer.
    }
    return 0;
}
