#pragma once
// The numbers of an object's address text ("12/3" gives 12 and 3).
#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::Database {

// Splits the text at every separator and appends each part as an unsigned number;
// a part that is not a number raises std::invalid_argument naming it.
void SplitToNumbers(const std::string& text, char separator, std::vector<uint32_t>& numbers);

class Address {
public:
    Address() = default;
    // Parts separated by '/'; a text that is not all numbers leaves the address without parts.
    explicit Address(const std::string& text);

    // The number at that position (no range check).
    uint32_t At(std::size_t index) const { return parts_[index]; }
    // True when the address holds more than one number; std::logic_error when never set.
    bool IsMultiPart() const;
    bool IsSet() const { return set_; }
    std::size_t Size() const { return parts_.size(); }
    const std::vector<uint32_t>& Parts() const { return parts_; }

private:
    std::vector<uint32_t> parts_;
    bool set_ = false;
};

}  // namespace Gateway::Database
