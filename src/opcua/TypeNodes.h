#pragma once
// The type nodes of the model: the data types of the three value structures, the variable types
// of the input variables and the object types of cabinet, feeder and rules object. Each builder
// returns the bitwise OR of the status codes of its steps; a failed step does not stop the next.
//
// They are built bare here: the property declarations of the types and their methods ("Reset",
// the rule methods) are added by the builders of the cabinet and feeder model and of the rules.
#include "uastack/Ua.h"

namespace Gateway::Protocol::OpcUa {

class ValueStructures;

// ValtorAnalogDataType, ValtorCounterDataType, ValtorDigitalDataType below Structure; with their
// structures in the configuration's customDataTypes they carry their definition and encoding.
UA_StatusCode AddDataTypes(UA_Server* server);
// ValtorAnalog/Counter/DigitalVariableType: scalar, of those data types, a zero default value.
UA_StatusCode AddVariableTypes(UA_Server* server, const ValueStructures& structures);
// ValtorJqtVariableType: scalar, no value.
UA_StatusCode AddJqtVariableType(UA_Server* server);
UA_StatusCode AddCabinetType(UA_Server* server);
UA_StatusCode AddFeederType(UA_Server* server);
// ValtorRulesType with its mandatory component "RulesDiagnostics" (ns=2;i=50002).
UA_StatusCode AddRulesType(UA_Server* server);

}  // namespace Gateway::Protocol::OpcUa
