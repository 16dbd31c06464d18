// The XML setup file as the program takes it at start: parsed, turned into the setup model
// with a fixed hardware configuration, printed as the log prints it, and every
// channel built.
#include "FuzzSupport.h"
#include "SetupInputs.h"

#include "setup/LoadSetup.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string xml = lumox::fuzz::Text(data, size);
    try {
        lumox::fuzz::PrintSetup(LoadSetupFromText(xml.c_str(), "", lumox::fuzz::kHardware, false));
    } catch (const std::exception&) {
        // Refused at start: the program logs the reason and ends with its exit code.
    }
    return 0;
}
