/*
 * Compares each event with the one held in previous_ and either stops it or hands it to the next
 * link. SameReading judges the value and the masked bits; Call then applies the exceptions,
 * replaces a NaN and chooses whether the event becomes the new reference. That reference is the
 * shared event object itself, not a copy, so whatever later links write into it counts in the next
 * comparison.
 */
#include "filter/Change.h"

#include "runtime/Metrics.h"

namespace Gateway::Filter {

using Value::Bitmask;

Change::Change(const std::string& name) : FilterBase(name, "Change") {}

bool Change::SameReading(const Value::EventInterface& earlier, const Value::EventInterface& event) {
    return !event.GetValue().Differs(earlier.GetValue()) &&
           (earlier.GetBits().Word() & kComparedBits) == (event.GetBits().Word() & kComparedBits);
}

void Change::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    // Asked once per value, not once per line.
    static const log4cxx::LevelPtr kDebug = log4cxx::Level::getDebug();
    const bool debug = IsEnabledFor(kDebug);
    bool changed = true;
    Bitmask& bits = event->GetBits();
    if (previous_) {
        // Decided before a NaN is replaced below, so the comparison sees the value as it came in.
        changed = !SameReading(*previous_, *event) || bits.Test(Bitmask::Cyclic);
        const uint32_t previousBits = previous_->GetBits().Word() & kComparedBits;
        const uint32_t newBits = bits.Word() & kComparedBits;
        // A NaN takes over the last number and is marked Overflow: after 12.5 it becomes 12.5.
        // Without a previous event it stays NaN.
        if (event->IsNan()) {
            bits.Set(Bitmask::Overflow);
            event->SetDouble(previous_->GetDouble());
        }
        if (debug)
            LUMOX_FILTER_LOG(Debug, "Previous value " << *previous_ << " doAdd: " << (changed ? 1 : 0)
                                                     << " prev_bits: " << Value::FlagsToString(previousBits)
                                                     << " new_bits: " << Value::FlagsToString(newBits));
    }
    if (bits.Test(Bitmask::Force_Change)) {
        // Cleared so that the force acts at this link only and is not carried down the chain.
        bits.Clear(Bitmask::Force_Change);
    } else if (!changed) {
        LUMOX_COUNT("input_events_nochange_total");
        Stop();
        return;
    }
    LUMOX_COUNT("input_events_changed_total");
    if (debug) LUMOX_FILTER_LOG(Debug, "Value changed to " << *event);
    if (!previous_ || previous_->GetBits().Test(Bitmask::Invalid | Bitmask::NotTopical) || !bits.Test(Bitmask::GI)) {
        if (debug) LUMOX_FILTER_LOG(Debug, "Store value as previous");
        previous_ = event;
    } else if (event->GetValue().Differs(previous_->GetValue())) {
        if (debug) LUMOX_FILTER_LOG(Debug, "Store value as previous #4459");
        previous_ = event;
    } else {
        if (debug) LUMOX_FILTER_LOG(Debug, "Don't store value as previous");
    }
    CallNext(event);
}

void Change::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Change";
}

}  // namespace Gateway::Filter
