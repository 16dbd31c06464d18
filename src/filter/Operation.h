#pragma once
// Small helpers shared by the formula operations: the flags a result inherits and the default
// operation of an expression whose operation is not chosen yet.
#include "database/EventInterface.h"
#include "runtime/Logging.h"

#include <cstdint>

namespace Gateway::Filter::Operation {

// Invalid and NotTopical of either flag word, nothing else.
inline uint32_t CombineFlags(uint32_t a, uint32_t b) { return (a & 3u) | (b & 3u); }
uint32_t CombineEventFlags(const Value::EventInterface& a, const Value::EventInterface& b);

// A new default event of the result type, owned by the caller; the operands are ignored.
Value::EventInterface* NoOperation(const Value::EventInterface& first, const Value::EventInterface& second,
                                   Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* NoOperation(const Value::EventInterface& operand, Object::ObjectTypes type,
                                   const LoggerPtr& logger);

}  // namespace Gateway::Filter::Operation
