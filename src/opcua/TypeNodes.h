#pragma once
// The type nodes of the model: the data types of the three value structures, the variable types
// of the input variables and the object types of cabinet, feeder and rules object. Each builder
// returns the bitwise OR of the status codes of its steps; a failed step does not stop the next.
// Property declarations are mandatory with their zero values, so every instance gets them.
#include "uastack/Ua.h"

namespace Gateway::Protocol::OpcUa {

class ValueStructures;
namespace ServerDetail {
class serverContext;
}

// ValtorAnalogDataType, ValtorCounterDataType, ValtorDigitalDataType below Structure; with their
// structures in the configuration's customDataTypes they carry their definition and encoding.
UA_StatusCode AddDataTypes(UA_Server* server);
// ValtorAnalog/Counter/DigitalVariableType: scalar, of those data types, a zero default value.
UA_StatusCode AddVariableTypes(UA_Server* server, const ValueStructures& structures);
// ValtorJqtVariableType: scalar, no value, the properties of the input variables.
UA_StatusCode AddJqtVariableType(UA_Server* server);
// ValtorCabinetType with its properties and the method "Reset" (ns=2;i=70000), whose method
// context is `protocol` (the server protocol, a CProtocol).
UA_StatusCode AddCabinetType(UA_Server* server, void* protocol);
UA_StatusCode AddFeederType(UA_Server* server);
// ValtorRulesType with the methods "LuxControl", "TimeControl", "RuleRemove" and "RemoveAll"
// (method context: the server context) and its mandatory component "RulesDiagnostics" (ns=2;i=50002).
UA_StatusCode AddRulesType(UA_Server* server, ServerDetail::serverContext* context);

}  // namespace Gateway::Protocol::OpcUa
