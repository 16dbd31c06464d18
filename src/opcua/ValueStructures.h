#pragma once
// The three {flags, value} structures the server's variables publish, as C records and as the
// stack's type descriptions (handed to it as customDataTypes). `flags` is the OPC UA status
// flags word (StatusFlags below).
#include "opcua/TypeTables.h"
#include "uastack/Ua.h"

#include <array>

namespace Gateway::Protocol::OpcUa {

struct AnalogValue {
    UA_UInt32 flags;
    UA_Double value;
};
struct CounterValue {
    UA_UInt32 flags;
    UA_UInt32 value;
};
struct DigitalValue {
    UA_UInt32 flags;
    UA_Byte value;   // 1 off, 2 on
};

// The bits of a variable's status flags (its `Flags` property and the structures' `flags`).
namespace StatusFlags {
inline constexpr UA_UInt32 None = 0, AlarmLow = 1, AlarmHigh = 2, Invalid = 4, NotTopical = 8, TimeNotTopical = 16,
                           IsOverflow = 32, Periodic = 64;
}

// The type descriptions, owned: indexes 0 AnalogValue, 1 CounterValue, 2 DigitalValue (type ids
// ns=2;i=90000..90002, binary encodings ns=2;i=1..3). The record stays at one address while the
// object lives, so the stack may keep pointers into it.
class ValueStructures {
public:
    // The array's `next` is the chain the configuration held before.
    explicit ValueStructures(const UA_DataTypeArray* next = nullptr);
    ValueStructures(const ValueStructures&) = delete;
    ValueStructures& operator=(const ValueStructures&) = delete;

    const UA_DataTypeArray* Array() const { return &array_; }
    const UA_DataType& Analog() const { return types_[0]; }
    const UA_DataType& Counter() const { return types_[1]; }
    const UA_DataType& Digital() const { return types_[2]; }

private:
    std::array<UA_DataTypeMember, 2> analogMembers_{};
    std::array<UA_DataTypeMember, 2> counterMembers_{};
    std::array<UA_DataTypeMember, 2> digitalMembers_{};
    std::array<UA_DataType, 3> types_{};
    UA_DataTypeArray array_{};
};

// The structure of a kind's values (DI digital, AI analog, CN counter) from one process-wide set
// of descriptions, alike to every server's; null for TX.
const UA_DataType* UaStructureOf(ValueKind kind);
inline const UA_DataType& UaStructure(ValueKind kind) { return *UaStructureOf(kind); }

}  // namespace Gateway::Protocol::OpcUa
