#pragma once
// The type tables of the model: the type indexes its property tables name, mapped to the stack's
// own type descriptions; the kinds of input variables; and the properties each kind of node gets.
#include "uastack/Ua.h"

#include <map>
#include <string>

namespace Gateway::Protocol::OpcUa {

// The type indexes of the model's tables, in the order of the built-in types.
enum class TypeIndex : int {
    Boolean = 0, SByte = 1, Byte = 2, Int16 = 3, UInt16 = 4, Int32 = 5, UInt32 = 6, Int64 = 7, UInt64 = 8,
    Float = 9, Double = 10, String = 11
};

// The stack's description of a type index; null for a number outside the table.
const UA_DataType* UaType(TypeIndex index);
const UA_DataType* UaTypeOfIndex(int index);

// The kind of an input variable, a tag passed on with its values: DI 2, AI 9, CN 6, TX 11.
enum class ValueKind : int { DI = 2, CN = 6, AI = 9, TX = 11 };

// The stack type of a kind's value: DI Byte, AI Double, CN UInt32, TX String.
const UA_DataType* UaTypeOfKind(ValueKind kind);

// Property name -> type, iterated in name order (byte-wise ascending).
using PropertyTypes = std::map<std::string, TypeIndex>;

// Input variables (ValtorJqtVariableType).
const PropertyTypes& VariablePropertyTypes();
// ValtorCabinetType.
const PropertyTypes& CabinetPropertyTypes();
// ValtorFeederType and the feeder nodes.
const PropertyTypes& FeederPropertyTypes();
// The cabinet instance's own properties (beside the feeder's).
const PropertyTypes& CabinetInstanceProperties();
// Output method nodes.
const PropertyTypes& OutputPropertyTypes();

}  // namespace Gateway::Protocol::OpcUa
