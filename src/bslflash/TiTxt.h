#pragma once
// Firmware images in TI-TXT form: "@" lines with a hexadecimal start address, each followed by
// lines of hexadecimal byte values, and a last line "q".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bslflash/BslFrame.h"

namespace bsl {

struct Section {
    std::int32_t start = 0;
    std::shared_ptr<std::vector<std::uint8_t>> bytes = std::make_shared<std::vector<std::uint8_t>>();
};

// Sections in the order of their "@" lines, neither sorted nor merged.
using FirmwareImage = std::vector<Section>;

// Reads a TI-TXT file into image (emptied first). False when the file cannot be opened, a data
// line comes before the first "@" line, or an "@" line holds no address of the 24-bit address space.
bool ReadImage(const std::string& path, FirmwareImage& image);
// The same for text already in memory.
bool ParseImage(const std::string& text, FirmwareImage& image);

// 32 bytes of 0xFF.
Password DefaultPassword();

// The contents of 0xFFE0 to 0xFFFF as the image gives them: the last section that starts from
// 0xFFC0 to 0xFFFF decides all 32 bytes (0xFF where it does not reach); 0x00 when none does.
Password PasswordOfImage(const FirmwareImage& image);

}  // namespace bsl
