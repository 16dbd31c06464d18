/*
 * Describes the three {flags, value} records to the stack member by member, so that it can copy
 * and encode them as OPC UA structures. The constructor fills the member lists, then the
 * descriptions that point to them, then the array that links these to the chain passed as `next`.
 * UaStructureOf hands out descriptions from one static object of the same class.
 */
#include "opcua/ValueStructures.h"

#include "opcua/NodeIds.h"
#include "opcua/TypeTables.h"

#include <cstddef>

namespace Gateway::Protocol::OpcUa {

namespace {

// {flags, value}: the value member follows the flags after the padding its alignment needs.
template <class Struct, class Value>
void Members(std::array<UA_DataTypeMember, 2>& members, const UA_DataType* valueType, Value Struct::*) {
    members[0] = UA_DataTypeMember{"flags", UaType(TypeIndex::UInt32), 0, false, false};
    // The gap between the end of flags and value: where a double is aligned to 8 bytes,
    // AnalogValue gives 8 - 0 - 4 = 4; the other two give 0.
    const std::size_t padding = offsetof(Struct, value) - offsetof(Struct, flags) - sizeof(UA_UInt32);
    members[1] = UA_DataTypeMember{"value", valueType, static_cast<UA_Byte>(padding), false, false};
}

UA_DataType Structure(const char* name, uint32_t typeId, uint32_t encodingId, std::size_t size, uint16_t index,
                      UA_DataTypeMember* members) {
    UA_DataType t{};
    t.typeName = name;
    t.typeId = UA_NODEID_NUMERIC(NodeIds::kNamespace, typeId);
    t.binaryEncodingId = UA_NODEID_NUMERIC(NodeIds::kNamespace, encodingId);
    t.memSize = static_cast<UA_UInt16>(size);
    t.typeIndex = index;
    t.typeKind = UA_DATATYPEKIND_STRUCTURE;
    t.builtinType = 22;
    // Both members are plain numbers without heap memory, so a record can be copied as bytes; a
    // String member would break this.
    t.pointerFree = true;
    t.overlayable = false;
    t.membersSize = 2;
    t.members = members;
    return t;
}

}  // namespace

ValueStructures::ValueStructures(const UA_DataTypeArray* next) {
    Members(analogMembers_, UaType(TypeIndex::Double), &AnalogValue::value);
    Members(counterMembers_, UaType(TypeIndex::UInt32), &CounterValue::value);
    Members(digitalMembers_, UaType(TypeIndex::Byte), &DigitalValue::value);
    types_[0] = Structure("AnalogValue", NodeIds::AnalogDataType, NodeIds::AnalogEncoding, sizeof(AnalogValue), 0,
                          analogMembers_.data());
    types_[1] = Structure("CounterValue", NodeIds::CounterDataType, NodeIds::CounterEncoding, sizeof(CounterValue), 1,
                          counterMembers_.data());
    types_[2] = Structure("DigitalValue", NodeIds::DigitalDataType, NodeIds::DigitalEncoding, sizeof(DigitalValue), 2,
                          digitalMembers_.data());
    array_.next = next;
    array_.typesSize = types_.size();
    array_.types = types_.data();
}

const UA_DataType* UaStructureOf(ValueKind kind) {
    // UaStructure dereferences the result, so TX must not be passed there.
    static const ValueStructures structures;
    switch (kind) {
        case ValueKind::DI: return &structures.Digital();
        case ValueKind::AI: return &structures.Analog();
        case ValueKind::CN: return &structures.Counter();
        default: return nullptr;
    }
}

}  // namespace Gateway::Protocol::OpcUa
