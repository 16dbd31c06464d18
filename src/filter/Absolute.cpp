/*
 * Measures each event against the last one let through, not the last one received, so slow drift
 * adds up until it passes. Call keeps that reference and Passes decides; the first event has none
 * and goes straight on.
 */
#include "filter/Absolute.h"

#include "runtime/Metrics.h"

#include <cmath>
#include <cstdlib>

namespace Gateway::Filter {

Absolute::Absolute(const XmlConfig::XMLNodeExt& element, const std::string& name) : FilterBase(name, "Absolute") {
    SetLogger(GetChildLogger(GetLogger(), name));
    threshold_ = XmlConfig::ToUnsigned(element.GetChild("Threshold").GetText());
    if (threshold_ == 0) {
        threshold_ = 1;
    }
}

bool Absolute::Passes(const Value::EventInterface& previous, const Value::EventInterface& event) const {
    // A change in the bits passes even when the value is the same.
    if (previous.GetBits().Word() != event.GetBits().Word()) {
        return true;
    }
    const bool analog = event.GetValue().GetType() == Object::AI || previous.GetValue().GetType() == Object::AI;
    if (analog) {
        const double a = previous.GetDouble();
        const double b = event.GetDouble();
        if (std::isnan(a) || std::isnan(b)) {
            // NaN to NaN is no change; a step into or out of NaN is one.
            return std::isnan(a) != std::isnan(b);
        }
        // A fall to exactly zero passes below the threshold too: with 5, 3 to 0 passes but 0 to 3
        // does not.
        return static_cast<double>(threshold_) <= std::fabs(a - b) || (a != 0.0 && b == 0.0);
    }
    const int32_t a = previous.GetInt();
    const int32_t b = event.GetInt();
    // Unsigned subtraction wraps without undefined behaviour, so a step from 2147483647 to
    // -2147483648 counts as 1.
    const int32_t difference = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
    return static_cast<double>(threshold_) <= std::fabs(static_cast<double>(difference)) || (a != 0 && b == 0);
}

void Absolute::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    if (previous_ && !Passes(*previous_, *event)) {
        LUMOX_COUNT("input_absolute_suppressed_total");
        Stop();
        return;
    }
    LUMOX_FILTER_LOG(Debug, " Value changed to " << *event);
    previous_ = event;
    LUMOX_COUNT("input_absolute_pass_total");
    CallNext(event);
}

void Absolute::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Absolute: \n" << "mThreshold: " << threshold_;
}

}  // namespace Gateway::Filter
