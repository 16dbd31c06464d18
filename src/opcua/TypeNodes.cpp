/*
 * Builds the server's type nodes: data types, variable types and object types with their
 * properties and methods. The public functions go through small helpers that fill the attributes
 * and put the nodes into the server's own namespace. A type node is added before its properties
 * and methods, which name it as their parent. Status codes are joined with OR, so a failing step
 * does not stop the later ones and the result is good only if every step was good.
 */
#include "opcua/TypeNodes.h"

#include "opcua/MethodNodes.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/Properties.h"
#include "opcua/ValueStructures.h"

#include <iostream>

namespace Gateway::Protocol::OpcUa {

namespace {

UA_StatusCode AddObjectType(UA_Server* server, uint32_t id, const char* name) {
    UA_ObjectTypeAttributes attributes = UA_ObjectTypeAttributes_default;
    // UA_LOCALIZEDTEXT points at the text without copying it, so name has to stay alive until the
    // add call returns.
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", name);
    return UA_Server_addObjectTypeNode(server, Ns2Id(id), Ns0Id(Ns0::BaseObjectType), Ns0Id(Ns0::HasSubtype),
                                       UA_QUALIFIEDNAME(NodeIds::kNamespace, name), attributes, nullptr, nullptr);
}

// The table's properties on a type: mandatory, with their zero values, no node context.
UA_StatusCode AddDeclaredProperties(UA_Server* server, uint32_t typeId, const PropertyTypes& types) {
    return AddProperties(server, Ns2Id(typeId), DefaultPropertyValues(types), types, true, nullptr);
}

// The kind selects the method in AddMethodNodeOfKind; context is passed along with it for the
// node.
UA_StatusCode AddTypeMethod(UA_Server* server, uint32_t id, const UA_NodeId& parent, const char* name, MethodKind kind,
                            void* context) {
    UA_MethodAttributes attributes = UA_MethodAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", name);
    attributes.executable = true;
    attributes.userExecutable = true;
    return AddMethodNodeOfKind(server, NodeIds::kNamespace, Ns2Id(id), parent, attributes, name, kind, context);
}

// A dataType of 0 keeps the default data type, and a null structure leaves the type without an
// initial value. When a structure is given, zero must point at a value of exactly that structure,
// because it is copied by that description.
UA_StatusCode AddVariableType(UA_Server* server, uint32_t id, const char* name, uint32_t dataType,
                              const UA_DataType* structure, const void* zero) {
    UA_VariableTypeAttributes attributes = UA_VariableTypeAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", name);
    // -1 is the OPC UA value rank for a scalar, which matches the single structure stored below.
    attributes.valueRank = -1;
    if (dataType != 0) attributes.dataType = Ns2Id(dataType);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    // Makes a deep copy that belongs to attributes.value and has to be released below.
    if (structure != nullptr) status |= UA_Variant_setScalarCopy(&attributes.value, zero, structure);
    status |= UA_Server_addVariableTypeNode(server, Ns2Id(id), Ns0Id(Ns0::BaseDataVariableType), Ns0Id(Ns0::HasSubtype),
                                            UA_QUALIFIEDNAME(NodeIds::kNamespace, name),
                                            Ns0Id(Ns0::BaseDataVariableType), attributes, nullptr, nullptr);
    // Runs whether or not the node was added, since the server keeps its own copy of the
    // attributes. Only the value is cleared: the display name points at the caller's text and must
    // not be freed.
    UA_Variant_clear(&attributes.value);
    return status;
}

}  // namespace

// A joined status tells that something failed but not reliably what: 0x80010000 and 0x80020000
// give 0x80030000, which is a different code. Test it against good rather than for one particular
// error.
UA_StatusCode AddDataTypes(UA_Server* server) {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    const std::pair<uint32_t, const char*> types[] = {{NodeIds::AnalogDataType, "ValtorAnalogDataType"},
                                                      {NodeIds::CounterDataType, "ValtorCounterDataType"},
                                                      {NodeIds::DigitalDataType, "ValtorDigitalDataType"}};
    for (const auto& [id, name] : types) {
        UA_DataTypeAttributes attributes = UA_DataTypeAttributes_default;
        attributes.displayName = UA_LOCALIZEDTEXT("en-US", name);
        // Each type becomes a subtype of the standard Structure type, as its values are structures
        // and not plain numbers.
        status |= UA_Server_addDataTypeNode(server, Ns2Id(id), Ns0Id(Ns0::Structure), Ns0Id(Ns0::HasSubtype),
                                            UA_QUALIFIEDNAME(NodeIds::kNamespace, name), attributes, nullptr, nullptr);
    }
    return status;
}

// The variable types refer to the data type nodes that AddDataTypes makes, so those belong in the
// server first. The structure descriptions come from the caller and have to match the value types
// used here.
UA_StatusCode AddVariableTypes(UA_Server* server, const ValueStructures& structures) {
    // These zero values need to live only during the calls, because AddVariableType copies them.
    const AnalogValue analog{0, 0.0};
    const CounterValue counter{0, 0};
    const DigitalValue digital{0, 0};
    UA_StatusCode status = AddVariableType(server, NodeIds::AnalogVariableType, "ValtorAnalogVariableType",
                                           NodeIds::AnalogDataType, &structures.Analog(), &analog);
    status |= AddVariableType(server, NodeIds::CounterVariableType, "ValtorCounterVariableType",
                              NodeIds::CounterDataType, &structures.Counter(), &counter);
    status |= AddVariableType(server, NodeIds::DigitalVariableType, "ValtorDigitalVariableType",
                              NodeIds::DigitalDataType, &structures.Digital(), &digital);
    return status;
}

UA_StatusCode AddJqtVariableType(UA_Server* server) {
    // No data type and no structure: this type has no initial value and carries its information in
    // the properties added below.
    UA_StatusCode status = AddVariableType(server, NodeIds::JqtVariableType, "ValtorJqtVariableType", 0, nullptr, nullptr);
    // Reported before the property status is joined in, so that the printed name belongs to the
    // type node's own failure.
    if (status != UA_STATUSCODE_GOOD) std::cerr << "add ValtorJqtVariable fail: " << UA_StatusCode_name(status) << "\n";
    status |= AddDeclaredProperties(server, NodeIds::JqtVariableType, VariablePropertyTypes());
    return status;
}

UA_StatusCode AddCabinetType(UA_Server* server, void* protocol) {
    UA_StatusCode status = AddObjectType(server, NodeIds::CabinetType, "ValtorCabinetType");
    status |= AddDeclaredProperties(server, NodeIds::CabinetType, CabinetPropertyTypes());
    // Reset gets the protocol pointer as its context, whereas the methods of the rules type get
    // the server context.
    status |= AddTypeMethod(server, NodeIds::Reset, Ns2Id(NodeIds::CabinetType), "Reset", MethodKind::Reset, protocol);
    return status;
}

UA_StatusCode AddFeederType(UA_Server* server) {
    UA_StatusCode status = AddObjectType(server, NodeIds::FeederType, "ValtorFeederType");
    status |= AddDeclaredProperties(server, NodeIds::FeederType, FeederPropertyTypes());
    return status;
}

// The same context is handed to all four rule methods, so it has to outlive their use by the
// server.
UA_StatusCode AddRulesType(UA_Server* server, ServerDetail::serverContext* context) {
    UA_StatusCode status = AddObjectType(server, NodeIds::RulesType, "ValtorRulesType");
    const UA_NodeId type = Ns2Id(NodeIds::RulesType);
    status |= AddTypeMethod(server, NodeIds::LuxControl, type, "LuxControl", MethodKind::LuxControl, context);
    status |= AddTypeMethod(server, NodeIds::TimeControl, type, "TimeControl", MethodKind::TimeControl, context);
    status |= AddTypeMethod(server, NodeIds::RuleRemove, type, "RuleRemove", MethodKind::RuleRemove, context);
    status |= AddTypeMethod(server, NodeIds::RemoveAll, type, "RemoveAll", MethodKind::RemoveAll, context);
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", "RulesDiagnostics");
    // The object is added as a component of the type itself, so it serves as a declaration for
    // instances of the rules type.
    status |= UA_Server_addObjectNode(server, Ns2Id(NodeIds::RulesDiagnostics), Ns2Id(NodeIds::RulesType),
                                      Ns0Id(Ns0::HasComponent), UA_QUALIFIEDNAME(NodeIds::kNamespace, "RulesDiagnostics"),
                                      Ns0Id(Ns0::BaseObjectType), attributes, nullptr, nullptr);
    // The mandatory modelling rule makes the server create this object in each new instance of the
    // type. It can be set only once the object exists, hence after the call above; true makes it a
    // forward reference.
    status |= UA_Server_addReference(server, Ns2Id(NodeIds::RulesDiagnostics), Ns0Id(Ns0::HasModellingRule),
                                     Ns0Id(Ns0::ModellingRuleMandatory), true);
    return status;
}

}  // namespace Gateway::Protocol::OpcUa
