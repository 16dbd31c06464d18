#pragma once
// The input variables' values: how a node context stores a value with its flags, how the read
// of a variable publishes it, the alarm flags from the limits, and the conversions of event
// times and flag bits that the reads and the buffering share.
#include "uastack/Ua.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace Gateway::Value {
class EventInterface;
class McValue;
}

namespace Gateway::Protocol::OpcUa {
enum class ValueKind : int;
}

namespace Gateway::Protocol::OpcUa::ServerDetail {

class nodeContext;
enum class ValueOrigin : uint8_t;

// A UTC time as OPC UA date-time ticks, whole milliseconds.
UA_DateTime OpcUaTicks(const boost::posix_time::ptime& time);

// The status flags an event's value bits give: Invalid -> INVALID, NotTopical -> NOT_TOPICAL.
UA_UInt32 QualityFlags(uint32_t bits);

// The count of a CN variable's value: a counter's own count, or the whole number of another
// value (a count that reaches the object through an analog chain).
UA_UInt32 CountOf(const Gateway::Value::McValue& value);

// Stores the value ("DI", "AI" or "CN") and the flags in the context; a null value stores the
// flags only. Any other type: BadInternalError, logged, nothing stored.
UA_StatusCode SetCallbackDataValue(const std::string& type, nodeContext* ctx, const Gateway::Value::McValue* value,
                                   UA_UInt32 flags);
// Puts the context's stored {flags, value} structure of the type into `out`.
UA_StatusCode SetCallbackDataValue(const std::string& type, nodeContext* ctx, const Gateway::Value::McValue* value,
                                   UA_DataValue* out, UA_UInt32 flags);

// What a node shows of an event of its object: where it comes from, its quality flags (INVALID
// and NOT_TOPICAL of its bits, or both for a start value of the setup, which was never read;
// TIME_NOT_TOPICAL for an invalid time) and its source time (none for a start value or an
// invalid time).
struct EventView {
    ValueOrigin origin;
    UA_UInt32 quality = 0;
    bool timed = false;
    UA_DateTime time = 0;
};
EventView ViewOf(const Gateway::Value::EventInterface& event);
// The origin of an event by its bits: Setup for a start value, Cache for a value kept from the
// last run, else Field.
ValueOrigin OriginOf(uint32_t bits);
// The kind of an input's type text ("DI", "AI", "CN"); false for any other.
bool KindOfType(const std::string& type, ValueKind& kind);
// The number a value is of a kind's structure (DI a Byte, AI a Double, CN a count).
double NumberOf(ValueKind kind, const Gateway::Value::McValue& value);

// ALARM_LOW when the value is at or below `low`, ALARM_HIGH when at or above `high`, each only
// while its limit is not 0 and for "DI", "AI" and "CN"; both cleared when both limits are 0.
void UpdateAlarmFlags(const std::string& type, const Gateway::Value::McValue& value, UA_UInt32& flags, double low,
                      double high);

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
