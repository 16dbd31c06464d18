#pragma once
// The properties of the model's nodes: the builder that adds a table of them under a node, the
// values they start with (from the setup, or the defaults of a type declaration), and the reads
// and writes of single properties that the callbacks use.
#include "opcua/TypeTables.h"
#include "uastack/Ua.h"

#include <map>
#include <string>

namespace Gateway::Protocol::OpcUa {

class QnvOpcUaXmlParser;

// The text of a stack string.
inline std::string Text(const UA_String& s) { return std::string(reinterpret_cast<const char*>(s.data), s.length); }

namespace ServerDetail {
class baseContext;
class nodeContext;
}  // namespace ServerDetail

// Property name -> value; owns the values (cleared when it goes).
class PropertyValues {
public:
    PropertyValues() = default;
    PropertyValues(PropertyValues&& other) noexcept : values(std::move(other.values)) { other.values.clear(); }
    PropertyValues(const PropertyValues&) = delete;
    PropertyValues& operator=(const PropertyValues&) = delete;
    ~PropertyValues();

    // A scalar copy of the value in `type`, replacing an earlier one.
    void Set(const std::string& name, const void* value, const UA_DataType* type);
    void SetString(const std::string& name, const std::string& text);
    // The value of the name, or null.
    const UA_Variant* Find(const std::string& name) const;

private:
    std::map<std::string, UA_Variant> values;
};

// The values of one setup object's properties, by the types of the table: Boolean "InUse" and
// "Periodic", Int16 the position, UInt16 the feeder index, UInt32 "FeedbackId" and "Flags" (0),
// Double "AlarmLow", "AlarmHigh" and "Value" (0.0), String the property's text; other names none.
PropertyValues PropertyValuesFromSetup(const QnvOpcUaXmlParser& parser, uint32_t nodeId, const PropertyTypes& types);
// One zero value per name (false, 0, 0.0, the empty string).
PropertyValues DefaultPropertyValues(const PropertyTypes& types);

// Adds one property per entry of `types`, in name order, under `parent` (HasProperty, browse
// name in namespace 1, PropertyType): writable but for "Flags" and "Value"; with `mandatory` a
// HasModellingRule Mandatory reference. With a node context "Flags" and "Value" read the
// context's flags and value, every other property calls PropWriteCallback after a client's
// write, and the context caches Type, FeederCtx, AlarmValidTime, AlarmLow and AlarmHigh.
// Returns the statuses of every step OR-ed (Good for an empty table).
UA_StatusCode AddProperties(UA_Server* server, const UA_NodeId& parent, const PropertyValues& values,
                            const PropertyTypes& types, bool mandatory, ServerDetail::nodeContext* context);

namespace ServerDetail {

// An error of the model's detail on the logger "Gateway.Protocol.OpcUa.Detail" (text + " | id: "
// + the context's id) and on standard output ("OPC UA UASDERR | " + text + " id: " + id).
void LogDetailError(const std::string& text, const baseContext* ctx);

// The value of the property `browseName` (namespace 1) of the node into `out` (the caller's to
// clear): the path's status, the read's status, or BadDataUnavailable when it has no value; each
// failure logged with the context's id.
UA_StatusCode GetPropertyValueVariant(UA_Server* server, const char* browseName, const UA_NodeId* nodeId,
                                      UA_Variant* out, const baseContext* ctx);
// Writes the flags into the Value attribute of the node (a "Flags" property).
UA_StatusCode SetPropFlagsValue(UA_Server* server, const UA_NodeId* nodeId, UA_UInt32 flags, nodeContext* ctx);

// Typed reads of a node's properties; the out value is zero (empty) before the read.
UA_StatusCode GetTypeProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out, const baseContext* ctx);
UA_StatusCode GetFeederCtxProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out,
                                   const baseContext* ctx);
UA_StatusCode GetAlarmValidTimeProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out,
                                        const baseContext* ctx);
UA_StatusCode GetFlagsProperty(UA_Server* server, const UA_NodeId* nodeId, UA_UInt32& out, const baseContext* ctx);
UA_StatusCode GetAlarmLowProperty(UA_Server* server, const UA_NodeId* nodeId, double& out, const baseContext* ctx);
UA_StatusCode GetAlarmHighProperty(UA_Server* server, const UA_NodeId* nodeId, double& out, const baseContext* ctx);
UA_StatusCode GetPeriodicProperty(UA_Server* server, const UA_NodeId* nodeId, bool& out, const baseContext* ctx);

}  // namespace ServerDetail
}  // namespace Gateway::Protocol::OpcUa
