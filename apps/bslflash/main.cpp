// bslflash: loads TI-TXT firmware into the MSP430 co-processor through its bootstrap loader.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "bslflash/FileGpioLines.h"
#include "bslflash/GpiodLines.h"
#include "bslflash/Loader.h"

// The file-based or the gpiod lines are chosen here, and whatever RunLoader returns becomes the
// exit status; an exception becomes 1.
int main(int argc, char** argv)
{
    try {
        std::unique_ptr<bsl::GpioLines> gpio;
        // An unset variable and an empty one both lead to GpiodLines.
        if (const char* file = std::getenv(bsl::kGpioFileVariable); file != nullptr && *file != '\0') {
            gpio = std::make_unique<bsl::FileGpioLines>(file);
        } else {
            gpio = std::make_unique<bsl::GpiodLines>();
        }
        bsl::LoaderEnvironment env{*gpio, bsl::MakeTransport, bsl::RealSleeper(), std::cout, std::cerr};
        return bsl::RunLoader(std::vector<std::string>(argv, argv + argc), env);
    } catch (const std::exception& e) {
        // Flushing first puts the progress text ahead of the error when both streams share a
        // terminal.
        std::cout.flush();
        std::cerr << "bslflash: " << e.what() << std::endl;
        return 1;
    }
}
