/*
 * Reads firmware text line by line into sections and derives the loader password from them. An
 * address line opens a section and the data lines after it fill that section, so their order in
 * the text matters. The file and the in-memory entry points share one parser and differ only in
 * the stream they give it. The password functions work on the finished image and read no input.
 */
#include "bslflash/TiTxt.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bsl {

namespace {

// An "@" line's address: leading white space, a sign and a "0x" prefix allowed; reading stops at
// the first character that is not a hexadecimal digit.
bool ParseAddress(const std::string& text, std::int32_t& address)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good address.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 16);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    // The loader addresses 24 bits; anything else cannot be written where the file says.
    if (value < 0 || value > 0xFFFFFF) {
        return false;
    }
    address = static_cast<std::int32_t>(value);
    return true;
}

// Appends the low 8 bits of each hexadecimal integer of the line; the first token that is not one
// ends the line.
void ParseDataLine(const std::string& line, std::vector<std::uint8_t>& bytes)
{
    const char* p = line.c_str();
    for (;;) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
            ++p;
        }
        if (*p == '\0') {
            return;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 16);
        // No digits were consumed, so going on would loop forever on the same character. "12 34 zz
        // 56" therefore gives the two bytes 0x12 and 0x34.
        if (end == p) {
            return;
        }
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        p = end;
    }
}

bool ParseStream(std::istream& in, FirmwareImage& image)
{
    std::string line;
    // Points at the last section of the vector. Adding a section can move them all, so it is set
    // again after each push_back.
    Section* current = nullptr;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so a line ending of CR LF leaves the CR here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (line[0] == '@') {
            std::int32_t address = 0;
            if (!ParseAddress(line.substr(1), address)) {
                return false;
            }
            image.push_back(Section{address});
            current = &image.back();
            continue;
        }
        // Only the first character counts, and nothing after this line is read.
        if (line[0] == 'q') {
            return true;
        }
        if (current == nullptr) {
            return false;
        }
        ParseDataLine(line, *current->bytes);
    }
    return true;
}

}  // namespace

bool ReadImage(const std::string& path, FirmwareImage& image)
{
    // Emptied before the open, so a file that cannot be opened leaves no old sections behind.
    image.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    return ParseStream(in, image);
}

bool ParseImage(const std::string& text, FirmwareImage& image)
{
    image.clear();
    std::istringstream in(text);
    return ParseStream(in, image);
}

Password DefaultPassword()
{
    Password password;
    password.fill(0xFF);
    return password;
}

Password PasswordOfImage(const FirmwareImage& image)
{
    Password password{};
    for (const Section& section : image) {
        const std::int64_t start = section.start;
        if (start < 0xFFC0 || start > 0xFFFF) {
            continue;
        }
        const std::vector<std::uint8_t>& bytes = *section.bytes;
        for (std::size_t k = 0; k < password.size(); ++k) {
            const std::int64_t address = 0xFFE0 + static_cast<std::int64_t>(k);
            // Signed 64-bit values let the offset go below zero instead of wrapping. For a section
            // of 16 bytes at 0xFFF0, k = 0 gives -16 and so 0xFF, while k = 16 gives offset 0, the
            // first byte of the section.
            const std::int64_t offset = address - start;
            password[k] = (offset >= 0 && offset < static_cast<std::int64_t>(bytes.size()))
                              ? bytes[static_cast<std::size_t>(offset)]
                              : 0xFF;
        }
    }
    return password;
}

}  // namespace bsl
