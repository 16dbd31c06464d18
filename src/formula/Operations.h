#pragma once
// The operations that combine two value events into a new one: three-valued logic on
// double-point states, arithmetic, comparisons and bitwise operations. They keep no state and
// take no locks. Each returns a new event of the requested type, owned by the caller, without a
// time; only the Invalid and NotTopical bits reach the result.
#include "database/EventInterface.h"
#include "runtime/Logging.h"

#include <cstdint>
#include <string>

namespace Gateway::Filter::Operation {

// The common signature: (left operand, right operand, result type, caller's logger for TRACE).
using Function = Value::EventInterface* (*)(const Value::EventInterface&, const Value::EventInterface&,
                                            Object::ObjectTypes, const LoggerPtr&);

Value::EventInterface* And(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* Or(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                          const LoggerPtr& logger);
Value::EventInterface* Add(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* Subtract(const Value::EventInterface& a, const Value::EventInterface& b,
                                Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Multiply(const Value::EventInterface& a, const Value::EventInterface& b,
                                Object::ObjectTypes type, const LoggerPtr& logger);
// +infinity with Invalid when b is 0 or the quotient is not a number.
Value::EventInterface* Divide(const Value::EventInterface& a, const Value::EventInterface& b,
                              Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Power(const Value::EventInterface& a, const Value::EventInterface& b,
                             Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Mod(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* Xor(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
// The double-point state 2 * truth(a) + truth(b).
Value::EventInterface* Dbl(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* GreaterThan(const Value::EventInterface& a, const Value::EventInterface& b,
                                   Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* LessThan(const Value::EventInterface& a, const Value::EventInterface& b,
                                Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Gte(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* Lte(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                           const LoggerPtr& logger);
Value::EventInterface* Eq(const Value::EventInterface& a, const Value::EventInterface& b, Object::ObjectTypes type,
                          const LoggerPtr& logger);
Value::EventInterface* Bitwand(const Value::EventInterface& a, const Value::EventInterface& b,
                               Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Bitwor(const Value::EventInterface& a, const Value::EventInterface& b,
                              Object::ObjectTypes type, const LoggerPtr& logger);
Value::EventInterface* Bitwxor(const Value::EventInterface& a, const Value::EventInterface& b,
                               Object::ObjectTypes type, const LoggerPtr& logger);

// A number as a 32-bit word: truncated toward zero, negative numbers and NaN 0, numbers from
// 2^32 on 4294967295.
uint32_t ToWord(double number);
// The word as 32 characters '0' and '1', most significant bit first.
std::string BitString(uint32_t word);

}  // namespace Gateway::Filter::Operation
