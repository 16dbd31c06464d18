// The hardware configuration file (--hw-conf) as the program reads it at start, given to the
// built-in setup: ports, port finders, time-sync corrections, default port count, system channel.
#include "FuzzSupport.h"
#include "SetupInputs.h"

#include "setup/LoadSetup.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string hw = lumox::fuzz::Text(data, size);
    try {
        lumox::fuzz::PrintSetup(LoadSetupFromText(nullptr, "", hw.c_str(), false));
    } catch (const std::exception&) {
        // A configuration the program refuses at start: it logs and ends.
    }
    return 0;
}
