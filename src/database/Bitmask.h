#pragma once
// The 32-bit word of quality and command bits of an event.
#include <cstdint>
#include <iosfwd>
#include <string>

namespace Gateway::Value {

class Bitmask {
public:
    enum Bits : uint32_t {
        Invalid = 0x1,
        NotTopical = 0x2,
        Overflow = 0x4,
        Step_Pos_Transient = 0x8,
        Adjusted = 0x10,
        Normalized = 0x20,
        Select_Command = 0x40,       // clear: execute
        Negative_Response = 0x80,
        Execution_Finished = 0x100,
        GwTime = 0x200,              // the value carries the gateway's own time
        Ingore_init = 0x400,
        Activation = 0x800,          // clear: deactivation
        TimeInv = 0x1000,
        GI = 0x2000,
        Periodical = 0x4000,
        Response = 0x8000,
        Cache = 0x10000,
        Setup = 0x20000,
        Dont_Normalize = 0x40000,
        Scale = 0x80000,
        Cyclic = 0x400000,
        FFCalc = 0x800000,
        FFControl = 0x1000000,
        Force_Change = 0x2000000,
    };

    Bitmask() = default;
    Bitmask(uint32_t word) : word_(word) {}  // NOLINT: a word converts implicitly

    // The word itself, readable and writable in place.
    uint32_t& Word() { return word_; }
    uint32_t Word() const { return word_; }
    operator uint32_t() const { return word_; }
    Bitmask& operator=(uint32_t word) {
        word_ = word;
        return *this;
    }
    Bitmask& operator|=(uint32_t mask) {
        word_ |= mask;
        return *this;
    }
    Bitmask& operator&=(uint32_t mask) {
        word_ &= mask;
        return *this;
    }

    bool Test(uint32_t mask) const { return (word_ & mask) != 0; }
    void Set(uint32_t mask, bool on = true) { word_ = on ? (word_ | mask) : (word_ & ~mask); }
    void Clear(uint32_t mask) { word_ &= ~mask; }
    bool Any() const { return word_ != 0; }

    // The names of the set bits, each followed by a space ("Invalid NotTopical ").
    void PrintOn(std::ostream& os) const;

private:
    uint32_t word_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Bitmask& bits);

// The kinds: the same word, named by the events that carry them.
class BasicBits : public Bitmask {  // digital input events
public:
    using Bitmask::Bitmask;
    using Bitmask::operator=;
};
class ControlBits : public Bitmask {  // commands and responses
public:
    using Bitmask::Bitmask;
    using Bitmask::operator=;
};
class OverflowBits : public Bitmask {  // analog events
public:
    using Bitmask::Bitmask;
    using Bitmask::operator=;
};
class AdjustedBits : public Bitmask {  // counter events
public:
    using Bitmask::Bitmask;
    using Bitmask::operator=;
};

// The names of the set bits, each followed by one blank; "No flags" when none is set.
std::string FlagsToString(uint32_t word);
// The bit of a name as the texts above spell it ("Invalid", "GwTime", ...); 0 when unknown.
uint32_t BitFromName(const std::string& name);
// The name of a single bit; nullptr for a bit without a name.
const char* BitName(uint32_t bit);

}  // namespace Gateway::Value
