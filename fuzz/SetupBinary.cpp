// The binary setup file as the program reads it at start when there is no XML setup: read,
// turned into the setup model, printed, and every channel built.
#include "FuzzSupport.h"
#include "SetupInputs.h"

#include "setup/LoadSetup.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::InputFile file("gwSetup.bin");
    const std::string& path = file.Write(data, size);
    try {
        lumox::fuzz::PrintSetup(LoadSetupFromText(nullptr, path.c_str(), lumox::fuzz::kHardware, true));
    } catch (const std::exception&) {
        // Refused at start: the program logs the reason and ends with its exit code.
    }
    return 0;
}
