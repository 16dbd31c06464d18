/*
 * Measures each analog event against the last one that passed and stops it when it neither moved
 * far enough, fell to 0 nor changed its bits. The constructor reads the limits once; Call turns
 * the percentages into bands in units of the value and may rewrite the event to 0 before deciding.
 * previous_ moves only when an event passes, so the first event goes through and small steps add
 * up until they exceed the band.
 */
#include "filter/Deadband.h"

#include "runtime/Metrics.h"
#include "xmlconfig/StringToFloat.h"

#include <cmath>

namespace Gateway::Filter {

namespace {

// The value a number that is not a number is replaced with.
constexpr double kNanReplacement = 2146435072.0;

float Attribute(const XmlConfig::XMLNodeExt& element, const char* child, const char* name) {
    return Helper::StringToFloat(element.GetChild(child).GetAttribute(name));
}

}  // namespace

Deadband::Deadband(const XmlConfig::XMLNodeExt& element, const std::string& name)
    : FilterBase(name, "Deadband"),
      deadband_(Attribute(element, "Threshold", "db1")),
      zeroBand_(Attribute(element, "Threshold", "db2")),
      scaledMax_(Attribute(element, "Scale", "max")),
      scaledMin_(Attribute(element, "Scale", "min")),
      criticalMin_(Attribute(element, "Critical", "min")),
      criticalMax_(Attribute(element, "Critical", "max")) {}

void Deadband::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    // Replaced first, because ordered comparisons with NaN are false and a NaN could never count
    // as a step below.
    if (event->IsNan()) {
        LUMOX_FILTER_LOG(Info, "Value identified as NaN change to 2146435072");
        event->SetDouble(kNanReplacement);
        LUMOX_COUNT("input_nan_normalized_total");
    }
    if (previous_) {
        const double oldValue = previous_->GetDouble();
        double newValue = event->GetDouble();
        double db = 0;
        double zb = 0;
        // With both scale ends 0 the bands stay 0. With a scale of 0 to 200, db1 2 and db2 1, db
        // is 4 and zb is 2. A maximum below the minimum makes them negative, hence the fabs in the
        // comparisons.
        if (!(scaledMax_ == 0 && scaledMin_ == 0)) {
            const float range = scaledMax_ - scaledMin_;
            db = static_cast<float>(range * deadband_ / 100.0f);
            zb = static_cast<float>(range * zeroBand_ / 100.0f);
        }
        LUMOX_FILTER_LOG(Trace, "old val: " << oldValue << " new value: " << newValue << " deabband: " << db
                                               << " zero deadband: " << zb);
        bool step;
        if (std::fabs(newValue) <= std::fabs(zb)) {
            event->SetDouble(0.0);
            newValue = 0.0;
            step = false;
        } else if (std::fabs(zb) >= std::fabs(oldValue)) {
            // Leaving the zero band takes more than both bands together: from 0, with db 4 and zb
            // 2, a 5 is stopped and a 7 passes.
            const float outer = static_cast<float>(std::fabs(zb)) + static_cast<float>(std::fabs(db));
            step = std::fabs(newValue) > outer;
        } else {
            step = std::fabs(oldValue - newValue) > std::fabs(db);
        }
        // Falling to 0 passes once even when the move was smaller than db; further zeros are
        // stopped unless the bits differ. The whole word counts here, not a masked part as in
        // Change.
        const bool passes = step || (newValue == 0.0 && oldValue != 0.0) ||
                            previous_->GetBits().Word() != event->GetBits().Word();
        if (!passes) {
            LUMOX_COUNT("input_deadband_suppressed_total");
            Stop();
            return;
        }
    } else if (std::fabs(event->GetDouble()) <= std::fabs(deadband_) + std::fabs(zeroBand_)) {
        event->SetDouble(0.0);
    }
    LUMOX_FILTER_LOG(Debug, "Value changed to " << *event);
    previous_ = event;
    LUMOX_COUNT("input_deadband_pass_total");
    CallNext(event);
}

void Deadband::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Deadband\n"
       << "mDeadband: " << deadband_ << "\n"
       << "mDeadband2: " << zeroBand_ << "\n"
       << "mScaledValueMax: " << scaledMax_ << "\n"
       << "mScaledValueMin: " << scaledMin_ << "\n"
       << "mCriticalMin: " << criticalMin_ << "\n"
       << "mCriticalMax: " << criticalMax_ << "\n"
       << "mIsCriticalEnabled: " << (criticalEnabled_ ? 1 : 0) << "\n";
}

}  // namespace Gateway::Filter
