/*
 * Turns bit words into readable text and single names back into bits. One table serves both
 * directions: WriteNames walks a word from bit 0 up and asks BitName for each set bit, while
 * BitFromName searches the same table by text. PrintOn and FlagsToString both go through
 * WriteNames and differ only for an empty word.
 */
#include "database/Bitmask.h"

#include <ostream>
#include <sstream>

namespace Gateway::Value {
namespace {

struct BitEntry {
    uint32_t bit;
    const char* name;
};

// A bit added to the enum needs a row here too; without one it prints by number and BitFromName
// returns 0 for its name. Row order doesn't affect the printed order.
const BitEntry kBitNames[] = {
    {Bitmask::Invalid, "Invalid"},
    {Bitmask::NotTopical, "NotTopical"},
    {Bitmask::Overflow, "Overflow"},
    {Bitmask::Step_Pos_Transient, "Step_Pos_Transient"},
    {Bitmask::Adjusted, "Adjusted"},
    {Bitmask::Normalized, "Normalized"},
    {Bitmask::Select_Command, "Select_Command"},
    {Bitmask::Negative_Response, "Negative_Response"},
    {Bitmask::Execution_Finished, "Execution_Finished"},
    {Bitmask::GwTime, "GwTime"},
    {Bitmask::Ingore_init, "Ingore_init"},
    {Bitmask::Activation, "Activation"},
    {Bitmask::TimeInv, "TimeInv"},
    {Bitmask::GI, "GI"},
    {Bitmask::Periodical, "Periodical"},
    {Bitmask::Response, "Response"},
    {Bitmask::Cache, "Cache"},
    {Bitmask::Setup, "Setup"},
    {Bitmask::Dont_Normalize, "Dont_Normalize"},
    {Bitmask::Scale, "Scale"},
    {Bitmask::Cyclic, "Cyclic"},
    {Bitmask::FFCalc, "FFCalc"},
    {Bitmask::FFControl, "FFControl"},
    {Bitmask::Force_Change, "Force_Change"},
};

void WriteNames(std::ostream& os, uint32_t word) {
    for (unsigned i = 0; i < 32; ++i) {
        const uint32_t bit = 1u << i;
        if ((word & bit) == 0) {
            continue;
        }
        const char* name = BitName(bit);
        if (name != nullptr) {
            os << name << ' ';
        } else {
            // 0x100000 has no row, so it prints as "Bit20 "; BitFromName doesn't read that form
            // back.
            os << "Bit" << i << ' ';
        }
    }
}

}  // namespace

// Matches the whole value, so 0 or a mask of two bits such as 0x3 gives nullptr.
const char* BitName(uint32_t bit) {
    for (const BitEntry& entry : kBitNames) {
        if (entry.bit == bit) {
            return entry.name;
        }
    }
    return nullptr;
}

uint32_t BitFromName(const std::string& name) {
    for (const BitEntry& entry : kBitNames) {
        if (name == entry.name) {
            return entry.bit;
        }
    }
    return 0;
}

void Bitmask::PrintOn(std::ostream& os) const { WriteNames(os, word_); }

std::ostream& operator<<(std::ostream& os, const Bitmask& bits) {
    bits.PrintOn(os);
    return os;
}

std::string FlagsToString(uint32_t word) {
    // WriteNames writes nothing for 0, which is what PrintOn shows; here the caller gets a text
    // instead.
    if (word == 0) {
        return "No flags";
    }
    std::ostringstream os;
    WriteNames(os, word);
    return os.str();
}

}  // namespace Gateway::Value
