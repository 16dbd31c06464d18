/*
 * Turns tables of property names and types into child nodes in the OPC UA address space, and reads
 * or writes single properties later. The starting values are first gathered in a PropertyValues,
 * from the setup parser or as zeros; AddProperties then creates a node per table entry, hooks it
 * to the node context and copies some of the values into that context. The typed getters go
 * through ReadScalar or ReadText to GetPropertyValueVariant, which finds the child by its browse
 * name and reads it. A variant filled by such a read owns heap memory, so both helpers clear it
 * before they return.
 */
#include "opcua/Properties.h"

#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/QnvOpcUaXmlParser.h"

#include <log4cxx/logger.h>

#include <cstring>
#include <iostream>

namespace Gateway::Protocol::OpcUa {

namespace {

// Spelled out as a number; GetPropertyValueVariant returns it when the read succeeds but brings no
// data.
constexpr UA_StatusCode kBadDataUnavailable = 0x809E0000u;

// A scalar of `type` read from the property into `out`; the out value stays when it has another type.
template <class T>
UA_StatusCode ReadScalar(UA_Server* server, const char* name, const UA_NodeId* nodeId, const UA_DataType* type, T& out,
                         const ServerDetail::baseContext* ctx) {
    // Starts empty because GetPropertyValueVariant leaves it untouched when the browse path cannot
    // be resolved, and the clear below runs in that case too.
    UA_Variant value{};
    const UA_StatusCode status = ServerDetail::GetPropertyValueVariant(server, name, nodeId, &value, ctx);
    // The type descriptors are compared by address, and an array length of 0 with data present
    // marks a scalar. T must have exactly the layout of the type, as sizeof(T) raw bytes are
    // copied. A value of another type still returns Good, so callers preset the result and cannot
    // tell a mismatch from the status.
    if (status == UA_STATUSCODE_GOOD && value.type == type && value.arrayLength == 0 && value.data != nullptr)
        std::memcpy(&out, value.data, sizeof(T));
    UA_Variant_clear(&value);
    return status;
}

UA_StatusCode ReadText(UA_Server* server, const char* name, const UA_NodeId* nodeId, std::string& out,
                       const ServerDetail::baseContext* ctx) {
    // Emptied first, so a failed read or a property that is not a String leaves an empty text and
    // not the caller's earlier one.
    out.clear();
    UA_Variant value{};
    const UA_StatusCode status = ServerDetail::GetPropertyValueVariant(server, name, nodeId, &value, ctx);
    if (status == UA_STATUSCODE_GOOD && value.type == UaType(TypeIndex::String) && value.data != nullptr)
        out = Text(*static_cast<const UA_String*>(value.data));
    UA_Variant_clear(&value);
    return status;
}

}  // namespace

// The map would drop the variants without freeing what they point to, so they are cleared by hand.
// The move constructor empties its source for the same reason: two maps holding the same pointers
// would free them twice.
PropertyValues::~PropertyValues() {
    for (auto& entry : values) UA_Variant_clear(&entry.second);
}

void PropertyValues::Set(const std::string& name, const void* value, const UA_DataType* type) {
    // A new name gets a zeroed variant here, for which the clear does nothing; an existing name
    // has its old copy freed before the slot is filled again.
    UA_Variant& slot = values[name];
    UA_Variant_clear(&slot);
    UA_Variant_setScalarCopy(&slot, value, type);
}

void PropertyValues::SetString(const std::string& name, const std::string& text) {
    // The view only borrows the bytes of the text; Set makes a deep copy before it returns, so the
    // text need not outlive the call. The cast away from const is there because the stack's string
    // has a non-const pointer, and nothing is written through it.
    const UA_String view{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
    Set(name, &view, UaType(TypeIndex::String));
}

// The pointer stays owned by this object and refers into the map: a later Set of the same name
// replaces what it shows.
const UA_Variant* PropertyValues::Find(const std::string& name) const {
    const auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

// The type of an entry picks the case and, where several properties share a type, its name picks
// the parser getter. A name that no case knows leaves the switch before Set, so Find later returns
// null for it and AddProperties creates the property without a starting value.
PropertyValues PropertyValuesFromSetup(const QnvOpcUaXmlParser& parser, uint32_t id, const PropertyTypes& types) {
    PropertyValues values;
    for (const auto& [name, index] : types) {
        const UA_DataType* type = UaType(index);
        switch (index) {
            case TypeIndex::Boolean: {
                UA_Boolean flag = false;
                // The final else leaves the switch, not just the if, so an unknown Boolean is not
                // stored as false.
                if (name == "InUse") flag = parser.IsInUse(id);
                else if (name == "Periodic") flag = parser.IsPeriodic(id);
                else break;
                values.Set(name, &flag, type);
                break;
            }
            case TypeIndex::Int16: {
                // The name is not looked at here or for UInt16: an Int16 entry takes the position
                // and a UInt16 entry the feeder index, so a second property of either type in a
                // table would get the same value.
                const UA_Int16 position = parser.GetPosition(id);
                values.Set(name, &position, type);
                break;
            }
            case TypeIndex::UInt16: {
                const UA_UInt16 feeder = parser.GetFeederIdx(id);
                values.Set(name, &feeder, type);
                break;
            }
            case TypeIndex::UInt32: {
                // Flags keeps this 0, since it is not read from the setup; the other unknown names
                // are left without a value.
                UA_UInt32 number = 0;
                if (name == "FeedbackId") number = parser.GetFeedbackId(id);
                else if (name != "Flags") break;
                values.Set(name, &number, type);
                break;
            }
            case TypeIndex::Double: {
                UA_Double number = 0.0;
                // The parser returns the alarm limits as unsigned integers, which are widened
                // here: a setup text of 80 becomes 80.0. Value stays at 0.0.
                if (name == "AlarmLow") number = parser.GetAlarmLow(id);
                else if (name == "AlarmHigh") number = parser.GetAlarmHigh(id);
                else if (name != "Value") break;
                values.Set(name, &number, type);
                break;
            }
            // Properties without a matching setup attribute get an empty text here, so a String
            // entry is stored in every case.
            case TypeIndex::String: values.SetString(name, parser.GetPropertyText(id, name)); break;
            default: break;
        }
    }
    return values;
}

// The address of the one zero is passed whatever the type: the copy takes as many bytes as the
// type has, one for a Boolean and eight for a Double, and zero bytes read as false, 0 or 0.0.
// Strings need their own path because a stack string is a length and a pointer, not a number.
PropertyValues DefaultPropertyValues(const PropertyTypes& types) {
    PropertyValues values;
    const uint64_t zero = 0;   // wide enough for every numeric type of the tables
    for (const auto& [name, index] : types) {
        if (index == TypeIndex::String) values.SetString(name, std::string());
        else values.Set(name, &zero, UaType(index));
    }
    return values;
}

UA_StatusCode AddProperties(UA_Server* server, const UA_NodeId& parent, const PropertyValues& values,
                            const PropertyTypes& types, bool mandatory, ServerDetail::nodeContext* context) {
    // The statuses are OR-ed and Good is 0, so the result is Good only if no step failed. After
    // two different failures the bits are mixed and may match no real code, so compare it with
    // Good only.
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    for (const auto& [name, index] : types) {
        const bool readOnly = name == "Flags" || name == "Value";
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        // The localized text points into the name held by the table and is not a copy; the table
        // must live until the node has been added.
        attributes.displayName = UA_LOCALIZEDTEXT("en-US", name.c_str());
        attributes.dataType = UaType(index)->typeId;
        // A value rank of -1 declares a scalar.
        attributes.valueRank = -1;
        if (const UA_Variant* value = values.Find(name)) attributes.value = *value;   // copied by the stack
        if (!readOnly) {
            // The bits are added to the default access level, so reading stays as the default has
            // it. Both levels are set because the user level limits what a session may do.
            attributes.accessLevel |= UA_ACCESSLEVELMASK_WRITE;
            attributes.userAccessLevel |= UA_ACCESSLEVELMASK_WRITE;
        }
        // A null id as the requested one lets the server choose a free id, which it returns in
        // added.
        UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
        // The node is added in two phases so that the data source or callback and the modelling
        // rule are attached before finish completes it. The context is handed over here and comes
        // back as the node context in PropWriteCallback.
        UA_StatusCode step = UA_Server_addNode_begin(
            server, UA_NODECLASS_VARIABLE, UA_NODEID_NUMERIC(0, 0), parent, UA_NODEID_NUMERIC(0, Ns0::HasProperty),
            UA_QUALIFIEDNAME(NodeIds::kObjectNamespace, name.c_str()), UA_NODEID_NUMERIC(0, Ns0::PropertyType),
            &attributes, nullptr, context, &added);
        status |= step;
        // One failed property does not stop the others; there is no node to hook up or finish, so
        // the loop goes on with the next entry.
        if (step != UA_STATUSCODE_GOOD) continue;

        // Type declarations are added without a context; their properties keep plain stored values
        // and call nothing on a write.
        if (context != nullptr) {
            if (name == "Flags") {
                status |= UA_Server_setVariableNode_dataSource(server, added,
                                                               UA_DataSource{ServerDetail::nodeContext::ReadFlags, nullptr});
            } else if (name == "Value") {
                status |= UA_Server_setVariableNode_dataSource(server, added,
                                                               UA_DataSource{ServerDetail::nodeContext::ReadValue, nullptr});
            } else {
                // Only the write half is set, which runs after the new value has been stored;
                // reads are served from the stored value.
                status |= UA_Server_setVariableNode_valueCallback(server, added, UA_ValueCallback{nullptr, PropWriteCallback});
            }
            const UA_Variant* value = values.Find(name);
            const bool hasData = value != nullptr && value->data != nullptr;
            if (hasData && value->type == UaType(TypeIndex::String)) {
                const std::string text = Text(*static_cast<const UA_String*>(value->data));
                // An empty text does not overwrite what the context already holds.
                if (!text.empty()) {
                    if (name == "Type") context->typeText = text;
                    else if (name == "FeederCtx") context->feederCtxText = text;
                    else if (name == "AlarmValidTime") context->alarmValidTime = text;
                }
            } else if (hasData && value->type == UaType(TypeIndex::Double)) {
                // These copies let the context know the limits without a read through the server;
                // PropWriteCallback must keep them in step after a client's write.
                if (name == "AlarmLow") std::memcpy(&context->alarmLow, value->data, sizeof(double));
                else if (name == "AlarmHigh") std::memcpy(&context->alarmHigh, value->data, sizeof(double));
            }
        }
        if (mandatory)
            status |= UA_Server_addReference(server, added, UA_NODEID_NUMERIC(0, Ns0::HasModellingRule),
                                             UA_NODEID_NUMERIC(0, Ns0::ModellingRuleMandatory), true);
        status |= UA_Server_addNode_finish(server, added);
        // The returned id may own memory, so it is freed once the last call that needs it is done.
        UA_NodeId_clear(&added);
    }
    return status;
}

namespace ServerDetail {

void LogDetailError(const std::string& text, const baseContext* ctx) {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Protocol.OpcUa.Detail");
    // A null context is allowed and logged as id 0.
    const uint32_t id = ctx != nullptr ? ctx->GetId() : 0;
    LOG4CXX_ERROR(logger, text << " | id: " << id);
    std::cout << "OPC UA UASDERR | " << text << " id: " << id << std::endl;
}

// Works in two steps, from the browse name to the child's node id and from there to its value.
// When the first step fails, out is not touched, so callers must pass an initialised variant if
// they clear it afterwards.
UA_StatusCode GetPropertyValueVariant(UA_Server* server, const char* browseName, const UA_NodeId* nodeId,
                                      UA_Variant* out, const baseContext* ctx) {
    UA_NodeId property = UA_NODEID_NUMERIC(0, 0);
    UA_StatusCode status = UA_Server_translateBrowsePathToNodeId(server, *nodeId, UA_NODEID_NUMERIC(0, Ns0::HasProperty),
                                                                 false, UA_QUALIFIEDNAME(NodeIds::kObjectNamespace, browseName),
                                                                 &property);
    if (status != UA_STATUSCODE_GOOD) {
        LogDetailError(std::string("Translate BrowsePath To NodeId Service failed for type: ") + UA_StatusCode_name(status),
                    ctx);
        return status;
    }
    *out = UA_Variant{};
    status = UA_Server_readValue(server, property, out);
    UA_NodeId_clear(&property);
    if (status != UA_STATUSCODE_GOOD)
        LogDetailError(std::string("Read Service failed for type: ") + UA_StatusCode_name(status), ctx);
    // Data wins over the log below: only a good read without data reaches the last lines and
    // becomes BadDataUnavailable.
    if (out->data != nullptr) return status;
    if (status != UA_STATUSCODE_GOOD) return status;
    LogDetailError("Read Property Value returned 0x0 for NodeId: " + NodeIdText(*nodeId) + " BrowseName: " + browseName, ctx);
    return kBadDataUnavailable;
}

// Unlike the getters, this takes the node id of the Flags property itself and not of its parent,
// so no browse path is resolved. The context only supplies the id for the log.
UA_StatusCode SetPropFlagsValue(UA_Server* server, const UA_NodeId* nodeId, UA_UInt32 flags, nodeContext* ctx) {
    UA_Variant value{};
    UA_Variant_setScalarCopy(&value, &flags, UaType(TypeIndex::UInt32));
    const UA_StatusCode status = UA_Server_writeValue(server, *nodeId, value);
    UA_Variant_clear(&value);
    if (status != UA_STATUSCODE_GOOD)
        LogDetailError(std::string("Value Write Service failed for flags: ") + UA_StatusCode_name(status), ctx);
    return status;
}

UA_StatusCode GetTypeProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out, const baseContext* ctx) {
    return ReadText(server, "Type", nodeId, out, ctx);
}
UA_StatusCode GetFeederCtxProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out,
                                   const baseContext* ctx) {
    return ReadText(server, "FeederCtx", nodeId, out, ctx);
}
UA_StatusCode GetAlarmValidTimeProperty(UA_Server* server, const UA_NodeId* nodeId, std::string& out,
                                        const baseContext* ctx) {
    return ReadText(server, "AlarmValidTime", nodeId, out, ctx);
}
// For a node added with a context the value comes from ReadFlags at the time of the read, not from
// a stored variant.
UA_StatusCode GetFlagsProperty(UA_Server* server, const UA_NodeId* nodeId, UA_UInt32& out, const baseContext* ctx) {
    out = 0;
    return ReadScalar(server, "Flags", nodeId, UaType(TypeIndex::UInt32), out, ctx);
}
UA_StatusCode GetAlarmLowProperty(UA_Server* server, const UA_NodeId* nodeId, double& out, const baseContext* ctx) {
    out = 0;
    return ReadScalar(server, "AlarmLow", nodeId, UaType(TypeIndex::Double), out, ctx);
}
UA_StatusCode GetAlarmHighProperty(UA_Server* server, const UA_NodeId* nodeId, double& out, const baseContext* ctx) {
    out = 0;
    return ReadScalar(server, "AlarmHigh", nodeId, UaType(TypeIndex::Double), out, ctx);
}
UA_StatusCode GetPeriodicProperty(UA_Server* server, const UA_NodeId* nodeId, bool& out, const baseContext* ctx) {
    // ReadScalar copies raw bytes, so the target has the stack's own Boolean type. The result is
    // assigned on failure too, and is then false.
    UA_Boolean flag = false;
    const UA_StatusCode status = ReadScalar(server, "Periodic", nodeId, UaType(TypeIndex::Boolean), flag, ctx);
    out = flag;
    return status;
}

}  // namespace ServerDetail
}  // namespace Gateway::Protocol::OpcUa
