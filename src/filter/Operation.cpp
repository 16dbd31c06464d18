/*
 * Supplies formula operations with the flags two operands hand on and with default operations that
 * yield a fresh event.
 */
#include "filter/Operation.h"

#include "database/Events.h"

namespace Gateway::Filter::Operation {

// Joins first, masks after: 0x1 and 0x42 give 0x3, the 0x40 is dropped.
uint32_t CombineEventFlags(const Value::EventInterface& a, const Value::EventInterface& b) {
    return (static_cast<uint32_t>(a.GetBits()) | static_cast<uint32_t>(b.GetBits())) & 3u;
}

Value::EventInterface* NoOperation(const Value::EventInterface&, const Value::EventInterface&,
                                   Object::ObjectTypes type, const LoggerPtr&) {
    return Value::CreateValue(type);
}

Value::EventInterface* NoOperation(const Value::EventInterface&, Object::ObjectTypes type, const LoggerPtr&) {
    return Value::CreateValue(type);
}

}  // namespace Gateway::Filter::Operation
