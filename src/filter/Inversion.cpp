/*
 * Holds two filters of digital states. Inversion keeps nothing between events: it rebuilds each
 * one with its state swapped and sends it on. Fallback remembers the last event it completed and
 * two flags, and from them decides whether the received event, a generated event with the fallback
 * state, both or neither goes on. Configure has to run before the first Call, or the default
 * fallback state stays in use.
 */
#include "filter/Inversion.h"

#include "database/Events.h"
#include "runtime/Metrics.h"

namespace Gateway::Filter {

using Value::Bitmask;

Inversion::Inversion(const std::string& name) : FilterBase(name, "Inversion") {}

void Inversion::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    const uint32_t state = event->GetUnsigned();
    const uint32_t inverted = Invert(state);
    LUMOX_FILTER_LOG(Debug, "from " << state << " to " << inverted);
    // A command has to stay a command: its response filter is carried over, or answers to it would
    // have nowhere to go. State 1 leaves as 2 and 2 as 1, while 0 and 3 come out unchanged.
    if (dynamic_cast<const Value::DigitalControlEvent*>(event.get()) != nullptr) {
        LUMOX_FILTER_LOG(Debug, "DO inversion");
        CallNext(boost::make_shared<Value::DigitalControlEvent>(Value::DigitalValueImpl(inverted),
                                                                event->GetBits().Word(), event->GetTime(),
                                                                event->GetResponseFilter()));
        return;
    }
    LUMOX_FILTER_LOG(Debug, "DI inversion");
    CallNext(Value::MakeDigitalInputEvent(inverted, event->GetBits().Word(), event->GetTime()));
}

void Inversion::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Inversion";
}

Fallback::Fallback(const XmlConfig::XMLNodeExt& element) : element_(element) {}

void Fallback::Configure(ObjectLocator& locator) {
    XmlConfig::XMLNodeExt value = element_.GetChild("Value");
    if (!value.isEmpty()) {
        LUMOX_FILTER_LOG(Debug, "Configure, fallback to " << value);
        fallbackValue_ = XmlConfig::ToUnsigned(value.GetText());
    }
    FilterBase::Configure(locator);
}

void Fallback::Generate(const Value::EventInterface& event) {
    auto generated = Value::MakeDigitalInputEvent(fallbackValue_, event.GetBits().Word(), event.GetTime());
    LUMOX_FILTER_LOG(Debug, "fall to " << *generated);
    LUMOX_COUNT("input_fallback_generated_total");
    CallNext(generated);
}

void Fallback::Call(const boost::shared_ptr<Value::EventInterface>& event) {
    const uint32_t state = event->GetUnsigned();
    const bool gi = event->GetBits().Test(Bitmask::GI);
    const bool notTopical = event->GetBits().Test(Bitmask::NotTopical);
    bool held = false;
    // A first event with the GI bit is not passed on itself. firstReceived_ is still false, so
    // skip below is false too and only the fallback event leaves.
    if (gi && !firstReceived_) {
        LUMOX_COUNT("input_gi_ignored_total");
        held = true;
    }
    if (previous_) {
        const uint32_t previousState = previous_->GetUnsigned();
        // A GI event after an On state sends nothing and leaves previous_ alone, unless a
        // NotTopical event came between.
        if (!afterNotTopical_ && previousState == Value::DigitalValueImpl::On && gi) {
            return;
        }
        if (state == Value::DigitalValueImpl::On && previousState == Value::DigitalValueImpl::On && gi) {
            Generate(*event);
            return;
        }
        if (notTopical) {
            afterNotTopical_ = true;
        }
    }
    if (!notTopical) {
        afterNotTopical_ = false;
    }
    // An event a link behind stops ends the work here as well: the state is not taken as seen.
    StopWatch watch;
    watch.PassOn();
    if (!held) {
        LUMOX_FILTER_LOG(Debug, *event);
        LUMOX_COUNT("input_fallback_passthrough_total");
        CallNext(event);
        if (watch.Stopped()) {
            return;
        }
    }
    // The fallback event is left out when it would only repeat the received one: with fallback 1,
    // a received 1 with unchanged flags goes out once, while a 2 goes out as 2 and then 1.
    const bool skip = firstReceived_ && state == fallbackValue_ &&
                      (!previous_ || previous_->GetBits().Word() == event->GetBits().Word());
    if (!skip) {
        firstReceived_ = true;
        Generate(*event);
        if (watch.Stopped()) {
            return;
        }
    }
    previous_ = event;
}

void Fallback::PrintOn(std::ostream& os) const {
    FilterBase::PrintOn(os);
    os << "Fallback\n"
       << "mFallbackValue: " << fallbackValue_ << "\n"
       << "mIsFirstReceived: " << (firstReceived_ ? 1 : 0) << "\n"
       << "mIsFirstReceivedAfterNotTopical: " << (afterNotTopical_ ? 1 : 0) << "\n";
}

}  // namespace Gateway::Filter
