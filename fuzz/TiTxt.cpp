// A firmware image in TI-TXT form as bslflash reads it before loading the co-processor: the
// sections and the password taken from the interrupt vectors.
#include "FuzzSupport.h"

#include "bslflash/TiTxt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bsl::FirmwareImage image;
    if (bsl::ParseImage(lumox::fuzz::Text(data, size), image)) bsl::PasswordOfImage(image);
    return 0;
}
