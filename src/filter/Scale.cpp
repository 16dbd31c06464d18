/*
 * Converts values between a configured range and -1 to +1 with two opposite linear maps. Each Call
 * reads the value and bits, computes a result unless a bypass bit is set, and leaves the building
 * of the outgoing event to HandOn. The bits are edited in a local copy, so the received event
 * keeps its own.
 */
#include "filter/Scale.h"

#include "database/Events.h"
#include "runtime/Metrics.h"
#include "xmlconfig/StringToFloat.h"

namespace Gateway::Filter {

using Value::Bitmask;

RangeFilter::RangeFilter(const XmlConfig::XMLNodeExt& element, const std::string& name, const std::string& className)
    : FilterBase(name, className),
      min_(Helper::StringToFloat(element.GetChild("Min").GetText())),
      max_(Helper::StringToFloat(element.GetChild("Max").GetText())),
      className_(className) {}

void RangeFilter::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << className_ << "\n" << "mMin: " << min_ << "\n" << "mMax: " << max_ << "\n";
}

// A control command is cloned, so it stays a control command with only value and bits replaced.
// Other events become a new analog event with the received time.
bool RangeFilter::HandOn(const Value::EventInterface& received, double result, uint32_t bits, bool analogOnly) {
    if (dynamic_cast<const Value::AnalogControlEvent*>(&received) != nullptr) {
        boost::shared_ptr<Value::EventInterface> copy(received.Clone());
        copy->GetValue().SetDouble(result);
        copy->GetBits() = bits;
        CallNext(copy);
        return true;
    }
    // Scale passes false, so a digital or counter event leaves it as an analog one. Normalize
    // passes true and ignores the returned false, so such an event ends here.
    if (analogOnly && dynamic_cast<const Value::AnalogEvent*>(&received) == nullptr) {
        return false;
    }
    CallNext(Value::MakeAnalogEvent(result, bits, received.GetTime()));
    return true;
}

Scale::Scale(const XmlConfig::XMLNodeExt& element, const std::string& name) : RangeFilter(element, name, "Scale") {}

void Scale::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    uint32_t bits = event->GetBits().Word();
    double result;
    // Despite its name, this bit means the value is to be left alone; the Normalized bit is then
    // not toggled either.
    if ((bits & Bitmask::Scale) != 0) {
        result = event->GetDouble();
        LUMOX_FILTER_LOG(Trace, " event with bypass scaling flag. Value not changed. result: " << result);
    } else {
        // The xor flips the bit rather than clearing it: an event that arrives without Normalized
        // leaves with it set.
        bits ^= Bitmask::Normalized;
        const double input = event->GetDouble();
        const float span = max_ - min_;
        // With Min 0 and Max 50, an input of 0.5 gives 0 + 50 * 1.5 * 0.5 = 37.5. Nothing is
        // clamped here: 1.2 gives 55.
        result = static_cast<double>(min_) + static_cast<double>(span) * (input + 1.0) * 0.5;
        if (IsEnabledFor(log4cxx::Level::getTrace())) {
            LUMOX_FILTER_LOG(Trace, " apply: xor BIT_NORMALIZED with: " << Value::FlagsToString(event->GetBits().Word()));
            LUMOX_FILTER_LOG(Trace, " apply: output_value = (input_value + 1) * (outputMax - outputMin)/2 + outputMin");
            LUMOX_FILTER_LOG(Trace, " result: " << result << " = (" << input << " + 1) * (" << max_ << " - " << min_
                                                   << ")/2 + " << min_);
        }
    }
    HandOn(*event, result, bits, false);
}

Normalize::Normalize(const XmlConfig::XMLNodeExt& element, const std::string& name)
    : RangeFilter(element, name, "Normalize") {}

void Normalize::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    uint32_t bits = event->GetBits().Word();
    double result;
    // The bypass also skips the range check, so a value outside Min and Max goes on unflagged.
    if ((bits & Bitmask::Dont_Normalize) != 0) {
        result = event->GetDouble();
        LUMOX_FILTER_LOG(Trace, "event with bypass normalization flag. Value not changed. result: " << result);
    } else {
        bits ^= Bitmask::Normalized;
        LUMOX_FILTER_LOG(Trace, "apply: xor BIT_NORMALIZED with: " << Value::FlagsToString(event->GetBits().Word()));
        double input = event->GetDouble();
        LUMOX_FILTER_LOG(Trace, "input_value: " << input << ". inputMin: " << min_ << ", inputMax: " << max_);
        // Both directions set the same Overflow bit; only the counters tell high from low. A NaN
        // fails these comparisons and those on the result, so it goes on as NaN without the flag.
        if (max_ < input) {
            bits |= Bitmask::Overflow;
            LUMOX_COUNT("normalize_overflow_high_total");
            LUMOX_FILTER_LOG(Trace, "Overflow inputMax < input_value");
            input = max_;
        }
        if (input < min_) {
            bits |= Bitmask::Overflow;
            LUMOX_COUNT("normalize_overflow_low_total");
            LUMOX_FILTER_LOG(Trace, "Overflow inputMin > input_value");
            input = min_;
        }
        LUMOX_FILTER_LOG(Trace, "apply: output_value = 2 * (input_value - inputMin) / (inputMax - inputMin) - 1");
        const float span = max_ - min_;
        // With Min 0 and Max 50, an input of 37.5 gives 2 * 37.5 / 50 - 1 = 0.5, the reverse of
        // the Scale example. An input of 60 was cut to 50 above and gives 1.
        result = 2.0 * (input - static_cast<double>(min_)) / static_cast<double>(span) - 1.0;
        LUMOX_FILTER_LOG(Trace, "result: " << result << " = 2 * (" << input << " - " << min_ << ") / (" << max_
                                              << " - " << min_ << ") - 1");
        // Still needed after the clamping: the span is rounded to float and may come out slightly
        // smaller than the true difference, which puts an input at Max just above 1.
        if (result < -1.0) {
            LUMOX_FILTER_LOG(Trace, "result less than -1. Truncate to -1");
            result = -1.0;
        } else if (result > 1.0) {
            LUMOX_FILTER_LOG(Trace, "result more than 1. Truncate to 1");
            result = 1.0;
        }
    }
    HandOn(*event, result, bits, true);
}

}  // namespace Gateway::Filter
