/*
 * Turns address text into 32-bit numbers with one strict digit parser and two ways to report
 * failure: SplitToNumbers throws, while the Address constructor just keeps no parts.
 */
#include "database/Address.h"

#include <stdexcept>

namespace Gateway::Database {

namespace {

// Appends the numbers of the parts; false, with the first part that is not one, otherwise.
bool ParseNumbers(const std::string& text, char separator, std::vector<uint32_t>& numbers, std::string& badPart) {
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type end = text.find(separator, start);
        const std::string::size_type stop = end == std::string::npos ? text.size() : end;
        uint64_t number = 0;
        // An empty part is bad, so "12//3", "12/" and an empty text all fail.
        bool ok = stop > start;
        for (std::string::size_type i = start; ok && i < stop; ++i) {
            const char c = text[i];
            ok = c >= '0' && c <= '9';
            number = number * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so the 64-bit number cannot wrap on long input:
            // "4294967295" passes, "4294967296" fails at its last digit.
            ok = ok && number <= 0xFFFFFFFFull;
        }
        if (!ok) {
            badPart = text.substr(start, stop - start);
            return false;
        }
        numbers.push_back(static_cast<uint32_t>(number));
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

void SplitToNumbers(const std::string& text, char separator, std::vector<uint32_t>& numbers) {
    std::string badPart;
    if (!ParseNumbers(text, separator, numbers, badPart)) {
        throw std::invalid_argument("type conversion failed: '" + badPart + "'");
    }
}

// A failed parse still counts as set: "12/x" gives IsSet true, Size 0 and IsMultiPart false. The
// local vector keeps the 12 already read out of parts_.
Address::Address(const std::string& text) : set_(true) {
    std::vector<uint32_t> parts;
    std::string badPart;
    if (ParseNumbers(text, '/', parts, badPart)) {
        parts_ = std::move(parts);
    }
}

bool Address::IsMultiPart() const {
    if (!set_) {
        throw std::logic_error("address not set");
    }
    return parts_.size() > 1;
}

}  // namespace Gateway::Database
