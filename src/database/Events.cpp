/*
 * Makes input and control events and converts an event from one kind to another. The Make
 * functions return shared events from pooled memory for callers that know the kind at compile
 * time. CreateValue and ConvertValue choose the class from a type code at run time and return a
 * plain heap object that the caller must delete. Both throw on an unknown code, so they don't
 * return null.
 */
#include "database/Events.h"

#include "database/EventPool.h"

#include <memory>
#include <stdexcept>

namespace Gateway::Value {

DigitalInputEvent::DigitalInputEvent(const EventInterface& other)
    : Base(DigitalValueImpl(other.GetValue()), other.GetBits().Word(), other.GetTime()) {
    // The base constructor takes no source and leaves it 0, so it is copied here.
    source_ = other.GetSource();
}

boost::shared_ptr<DigitalInputEvent> MakeDigitalInputEvent(uint32_t value, uint32_t flags,
                                                           const boost::posix_time::ptime& time) {
    return boost::allocate_shared<DigitalInputEvent>(PooledAllocator<DigitalInputEvent>(), value, flags, time);
}

boost::shared_ptr<AnalogEvent> MakeAnalogEvent(double value, uint32_t flags, const boost::posix_time::ptime& time) {
    return boost::allocate_shared<AnalogEvent>(PooledAllocator<AnalogEvent>(), AnalogValueImpl(value), flags, time);
}

boost::shared_ptr<CounterEvent> MakeCounterEvent(int32_t value, uint32_t flags, const boost::posix_time::ptime& time) {
    return boost::allocate_shared<CounterEvent>(PooledAllocator<CounterEvent>(), CounterValueImpl(value), flags, time);
}

EventInterface* CreateValue(int type) {
    const boost::posix_time::ptime none(boost::posix_time::not_a_date_time);
    switch (type) {
    // State 0 is neither off (1) nor on (2).
    case Object::DI: return new DigitalInputEvent(0, 0, none);
    case Object::AI: return new AnalogEvent(AnalogValueImpl(0.0), 0, none);
    case Object::CN: return new CounterEvent(CounterValueImpl(0), 0, none);
    case Object::DO: return new DigitalControlEvent(DigitalValueImpl(0), 0, none);
    case Object::AO: return new AnalogControlEvent(AnalogValueImpl(0.0), 0, none);
    default: throw std::runtime_error("unknown type");
    }
}

// The cast selects the int overload; without it this function would call itself without end.
EventInterface* CreateValue(Object::ObjectTypes type) { return CreateValue(static_cast<int>(type)); }

EventInterface* ConvertValue(Object::ObjectTypes type, const EventInterface& event) {
    const McValue& from = event.GetValue();
    const uint32_t flags = event.GetBits().Word();
    const boost::posix_time::ptime time = event.GetTime();
    // Owns the new event until release(), so an exception from SetSource does not leak it.
    std::unique_ptr<EventInterface> result;
    switch (type) {
    case Object::DI: result.reset(new DigitalInputEvent(from.GetUnsigned(), flags, time)); break;
    case Object::AI: result.reset(new AnalogEvent(AnalogValueImpl(from), flags, time)); break;
    case Object::CN: result.reset(new CounterEvent(CounterValueImpl(from), flags, time)); break;
    // Only value, flags, time and source carry over: a control event made here has an empty text,
    // qualifier 0 and no response filter, even when converted from another control event.
    case Object::DO: result.reset(new DigitalControlEvent(DigitalValueImpl(from), flags, time)); break;
    case Object::AO: result.reset(new AnalogControlEvent(AnalogValueImpl(from), flags, time)); break;
    default: throw std::runtime_error("unknown type");
    }
    result->SetSource(event.GetSource());
    return result.release();
}

}  // namespace Gateway::Value
