/*
 * Gives the value kinds their text output, the analog comparison and the counter's rounding.
 * ToString and operator<< both go through the virtual PrintOn, so a kind defines its streamed text
 * in one place. RoundToCount is shared by the counter's setters and constructors that take a
 * double.
 */
#include "database/McValue.h"

#include "database/NumberText.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <sstream>

namespace Gateway::Value {

std::string McValue::ToString() const {
    std::ostringstream os;
    PrintOn(os);
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const McValue& value) {
    value.PrintOn(os);
    return os;
}

void DigitalValueImpl::PrintOn(std::ostream& os) const { os << state_; }

std::string DigitalValueImpl::Format() const {
    char text[32];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(state_));
    return text;
}

bool AnalogValueImpl::Differs(const McValue& other) const {
    const double theirs = other.GetDouble();
    // Not a number is unequal even to itself, so a plain comparison would report a change between
    // two of them; here they count as equal.
    if (IsNan() || theirs != theirs) {
        return IsNan() != (theirs != theirs);
    }
    return value_ != theirs;
}

void AnalogValueImpl::PrintOn(std::ostream& os) const { os << NumberText(value_); }

std::string AnalogValueImpl::Format() const { return NumberText(value_); }

uint32_t CounterValueImpl::RoundToCount(double number) {
    if (number != number) {
        return 0;
    }
    const double rounded = std::round(number);  // halves away from zero
    // The limits are checked before the casts because converting an out-of-range double to an
    // integer is undefined.
    if (rounded > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    if (rounded >= 0.0) {
        return static_cast<uint32_t>(rounded);
    }
    // A negative number counts back from 2^32, as a counter that went below zero would; below
    // -2^31 it stays at 2^31.
    if (rounded < static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return 0x80000000u;
    }
    // For example, -1.0 becomes the signed -1 and then 4294967295.
    return static_cast<uint32_t>(static_cast<int32_t>(rounded));
}

// 2 and 3 give 1, 0 and 1 give 0; a larger number leaves the count as it was.
void CounterValueImpl::SetUnsigned(uint32_t number) {
    if (number == 2 || number == 3) {
        count_ = 1;
    } else if (number <= 1) {
        count_ = 0;
    }
}

void CounterValueImpl::PrintOn(std::ostream& os) const { os << count_; }

std::string CounterValueImpl::Format() const {
    char text[32];
    std::snprintf(text, sizeof text, "%u", count_);
    return text;
}

}  // namespace Gateway::Value
