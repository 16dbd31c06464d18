// Property write-back: after a client wrote a property of a published node, the writes that
// change the server's behaviour take effect at once (the sun position, the periodical update,
// the cached alarm values), and every written value is kept in the protocol's layout file,
// which the next start merges into the setup's values.
#include "database/NumberText.h"
#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/NodeIdText.h"
#include "opcua/Properties.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/Sunset.h"
#include "database/DbObject.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace Gateway::Protocol::OpcUa {

namespace {

// The attribute a property is stored under.
std::string AttributeName(const std::string& property) {
    // The parser looks these three up under the longer names, so a value stored under its property
    // name would not be found at the next start: a write to OnTxt is kept as OnText, which
    // GetPropertyText reads for OnTxt. Other names are the same on both sides.
    if (property == "Pos") return "Position";
    if (property == "OnTxt") return "OnText";
    if (property == "OffTxt") return "OffText";
    return property;
}

// The Double property of the node, 0.0 when it cannot be read.
double DoubleProperty(UA_Server* server, const char* name, const ServerDetail::nodeContext& ctx) {
    // Starts empty so that the clear at the end is harmless when the property cannot be resolved.
    // The property is looked up under the node of the context, not under the property that was
    // written.
    UA_Variant value{};
    const UA_NodeId node = ctx.GetNodeId();
    double out = 0.0;
    if (ServerDetail::GetPropertyValueVariant(server, name, &node, &value, &ctx) == UA_STATUSCODE_GOOD &&
        value.data != nullptr) {
        // The indexes used in these comparisons select the stack's built-in types: 10 is Double
        // and 11 is String. A text goes through strtod, which stops at the first character that
        // does not fit, so "48.2 N" gives 48.2 and a text without a leading number gives 0.0.
        if (value.type == &UA_TYPES[10]) out = *static_cast<const double*>(value.data);
        // The cabinet type declares the coordinates as texts.
        if (value.type == &UA_TYPES[11]) out = std::strtod(Text(*static_cast<const UA_String*>(value.data)).c_str(), nullptr);
    }
    UA_Variant_clear(&value);
    return out;
}

// A context without a sun calculator is allowed; the coordinate is then only stored.
void SetSunPosition(ServerDetail::SunCalculator* sun, double latitude, double longitude) {
    if (sun != nullptr) sun->SetPosition(latitude, longitude);
}

// The written value as the signed integer of its own type.
int64_t IntegerOf(const UA_Variant& v) {
    // The data must not be null, which PropWriteCallback checks first. Types not listed give 0,
    // among them Boolean, Double and String, which the callback stores through branches of their
    // own. A Float loses its fraction: 2.9 becomes 2.
    const void* p = v.data;
    if (v.type == &UA_TYPES[1]) return *static_cast<const int8_t*>(p);
    if (v.type == &UA_TYPES[2]) return *static_cast<const uint8_t*>(p);
    if (v.type == &UA_TYPES[3]) return *static_cast<const int16_t*>(p);
    if (v.type == &UA_TYPES[4]) return *static_cast<const uint16_t*>(p);
    if (v.type == &UA_TYPES[5]) return *static_cast<const int32_t*>(p);
    if (v.type == &UA_TYPES[6]) return *static_cast<const uint32_t*>(p);
    if (v.type == &UA_TYPES[7]) return *static_cast<const int64_t*>(p);
    if (v.type == &UA_TYPES[8]) return static_cast<int64_t>(*static_cast<const uint64_t*>(p));
    if (v.type == &UA_TYPES[9]) return static_cast<int64_t>(*static_cast<const float*>(p));
    return 0;
}

}  // namespace

// Goes through the layout's objects in order and compares the ids without regard to case. The
// result refers to the element inside layoutDoc_, so changes made through it are part of what is
// written to the file. With no match, or no Objects element, the result is an empty node.
XmlConfig::XMLNodeExt QnvOpcUaXmlParser::FindLayoutObject(const std::string& objectId) const {
    const XmlConfig::XMLNodeExt objects = layoutDoc_.GetChild("Protocol").GetChild("Objects");
    for (int i = 0; i < objects.nChildNode("Object"); ++i) {
        XmlConfig::XMLNodeExt object(objects.getChildNode("Object", i));
        const char* id = object.GetAttribute("id");
        if (id != nullptr && strcasecmp(id, objectId.c_str()) == 0) return object;
    }
    return XmlConfig::XMLNodeExt();
}

// The typed WriteAttribute methods all end here with the value already turned into text. The text
// is first put into the document in memory, and the whole document is then written out, so the
// cost of a call grows with the size of the layout and not of the value.
bool QnvOpcUaXmlParser::WriteAttributeText(const std::string& objectId, const std::string& nodeId,
                                           const std::string& name, const std::string& text) {
    // The first write for an object builds its skeleton. The NodeID matters as much as the id: at
    // the next start Build pairs layout and setup objects by NodeID, not by id. For an object
    // already in the layout the nodeId argument is not used.
    if (!HasLayoutObject(objectId)) {
        XmlConfig::XMLNodeExt objects = layoutDoc_.GetChild("Protocol").GetChild("Objects");
        XmlConfig::XMLNodeExt object = objects.AddChild("Object");
        object.SetAttribute("id", objectId);
        XmlConfig::XMLNodeExt opcua = object.AddChild("OPCUA");
        opcua.AddChild("NodeID").SetText(nodeId);
        opcua.AddChild("Attributes").AddChild(name.c_str());
    }
    // Looked up again so that new and existing objects take the same path from here on.
    XmlConfig::XMLNodeExt attributes = FindLayoutObject(objectId).GetChild("OPCUA").GetChild("Attributes");
    XmlConfig::XMLNodeExt attribute = attributes.GetChild(name.c_str());
    // An object already in the layout may hold other attributes but not yet this one.
    if (attribute.isEmpty()) attribute = attributes.AddChild(name.c_str());
    attribute.SetText(text);
    // A failed write is only logged. The value stays in layoutDoc_, so a later successful write of
    // another attribute carries it to the file as well.
    if (!layoutDoc_.isEmpty() && layoutDoc_.writeToFile(layoutPath_.c_str()) != eXMLErrorNone && logger_)
        LOG4CXX_ERROR(logger_, "Layout file " << layoutPath_.string() << " cannot be written; " << name << " of "
                                              << objectId << " is kept until the next start only");
    return true;
}

bool QnvOpcUaXmlParser::WriteAttributeString(const std::string& objectId, const std::string& nodeId,
                                             const std::string& name, const std::string& value) {
    return WriteAttributeText(objectId, nodeId, name, value);
}
// Stored as 1 or 0; IsInUse and IsPeriodic pass the stored text to XmlConfig::IsTrue when it is
// read back.
bool QnvOpcUaXmlParser::WriteAttributeBool(const std::string& objectId, const std::string& nodeId,
                                           const std::string& name, bool value) {
    return WriteAttributeText(objectId, nodeId, name, value ? "1" : "0");
}
bool QnvOpcUaXmlParser::WriteAttributeDouble(const std::string& objectId, const std::string& nodeId,
                                             const std::string& name, double value) {
    return WriteAttributeText(objectId, nodeId, name, Gateway::Value::NumberText(value));
}
// Serves the integer types of all widths, which IntegerOf has widened before.
bool QnvOpcUaXmlParser::WriteAttributeInt64(const std::string& objectId, const std::string& nodeId,
                                            const std::string& name, int64_t value) {
    return WriteAttributeText(objectId, nodeId, name, std::to_string(value));
}

// Registered by AddProperties for properties other than Flags and Value, and called after the
// value is already stored. It works in three steps: find the property's name and owner, apply what
// must act at once, then store the value in the layout. The nodeId is that of the property, while
// the context belongs to the object above it.
void PropWriteCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId* nodeId, void* nodeContext,
                       const void*, const UA_DataValue* data) {
    GuardedVoid(CallbackLogger(), "PropWriteCallback", [&] {
        auto* ctx = static_cast<ServerDetail::nodeContext*>(nodeContext);
        if (ctx == nullptr || nodeId == nullptr || data == nullptr || !data->hasValue || data->value.data == nullptr)
            return;
        Gateway::Database::DbObject* object = ctx->GetObject();
        // The object's NodeID as its setup text; it stays empty when the context has no object or
        // the object has no setup node.
        std::string nodeIdText;
        if (object != nullptr && object->HasNode())
            nodeIdText = XmlConfig::ToString(object->GetNode().GetChild("OPCUA").GetChild("NodeID").GetText());
        UA_QualifiedName browse{};
        // The browse name is read as a copy that this function owns, so it is freed as soon as its
        // text has been taken.
        if (UA_Server_readBrowseName(server, *nodeId, &browse) != UA_STATUSCODE_GOOD) return;
        const std::string property = Text(browse.name);
        UA_String_clear(&browse.name);
        // Flags are not kept in the layout: the setup values start them at 0 on the next start
        // anyway.
        if (property == "Flags") return;
        const std::string attribute = AttributeName(property);
        const UA_Variant& value = data->value;

        bool cabinet = false;
        // The position is set as a pair, so the other coordinate is read from the server while the
        // written one comes from the callback's data. Writing Longitude 16.4 while Latitude holds
        // 48.2 calls SetPosition(48.2, 16.4), in that order of arguments.
        if (property == "Longitude" && value.type == &UA_TYPES[10]) {
            SetSunPosition(ctx->sunLock, DoubleProperty(server, "Latitude", *ctx), *static_cast<const double*>(value.data));
            cabinet = true;
        } else if (property == "Latitude" && value.type == &UA_TYPES[10]) {
            SetSunPosition(ctx->sunLock, *static_cast<const double*>(value.data), DoubleProperty(server, "Longitude", *ctx));
            cabinet = true;
        } else if (property == "PeriodicDataIntervalSeconds") {
            const auto seconds = static_cast<uint32_t>(IntegerOf(value));
            // A value of 0 leaves the running interval as it is; a text counts as 0 too, since
            // IntegerOf does not parse it. The server wants milliseconds, so 30 seconds are passed
            // as 30000.0, while the context keeps seconds.
            if (seconds != 0 && ctx->periodic != nullptr) {
                UA_Server_changeRepeatedCallbackInterval(server, ctx->periodic->GetCallbackId(), seconds * 1000.0);
                ctx->periodic->SetIntervalSeconds(seconds);
            }
            cabinet = true;
        } else if (property == "RulesTimezone") {
            // Nothing changes at once for the time zone; the flag only directs the value to the
            // layout's Cabinet object, where the GetCabinet methods look for it.
            cabinet = true;
        } else if (property == "AlarmValidTime" && value.type == &UA_TYPES[11]) {
            // AddProperties filled this copy and the two limits below when the node was created;
            // without the refresh the context would go on with the old values until a restart.
            ctx->alarmValidTime = Text(*static_cast<const UA_String*>(value.data));
        } else if (property == "AlarmLow" && value.type == &UA_TYPES[10]) {
            ctx->alarmLow = *static_cast<const double*>(value.data);
        } else if (property == "AlarmHigh" && value.type == &UA_TYPES[10]) {
            ctx->alarmHigh = *static_cast<const double*>(value.data);
        }

        QnvOpcUaXmlParser* parser = ctx->setupParser;
        // Without a parser there is nowhere to store the value, but the changes above have already
        // taken effect.
        if (parser == nullptr) return;
        // Settings of the whole cabinet share one layout object, whichever node they were written
        // on; the rest goes under the id of the object.
        const std::string objectId = cabinet ? std::string("Cabinet") : (object ? object->GetId() : std::string());
        const uint32_t id = nodeId->identifier.numeric;
        if (value.type == &UA_TYPES[11]) {
            const std::string text = Text(*static_cast<const UA_String*>(value.data));
            parser->WriteAttributeString(objectId, nodeIdText, attribute, text);
            LOG4CXX_TRACE(CallbackLogger(), "write called string " << text << " id: " << id);
        } else if (value.type == &UA_TYPES[0]) {
            const bool flag = *static_cast<const UA_Boolean*>(value.data);
            parser->WriteAttributeBool(objectId, nodeIdText, attribute, flag);
            LOG4CXX_TRACE(CallbackLogger(), "write called bool " << flag << " id: " << id);
            // The membership is tested first, so writing true twice adds the object once, and
            // writing false to an object that is not in the list does nothing.
            if (property == "Periodic" && ctx->periodic != nullptr && object != nullptr) {
                // The list is keyed by the object's number, whereas nodeId is that of the Periodic
                // property. It is therefore rebuilt from the setup text: "1203" becomes
                // "ns=1;i=1203" and then 1203.
                const UA_NodeId target = NodeIdFromText(("ns=1;i=" + nodeIdText).c_str());
                const uint32_t number = target.identifier.numeric;
                if (flag && !ctx->periodic->Contains(number)) ctx->periodic->Add(number, object);
                if (!flag && ctx->periodic->Contains(number)) ctx->periodic->Remove(number);
            }
        } else if (value.type == &UA_TYPES[10]) {
            const double number = *static_cast<const double*>(value.data);
            parser->WriteAttributeDouble(objectId, nodeIdText, attribute, number);
            LOG4CXX_TRACE(CallbackLogger(),
                          "write called numeric float " << Gateway::Value::NumberText(number) << " id: " << id);
        } else {
            // What remains is stored as a signed integer; a Float is cut to its whole part on the
            // way.
            const int64_t number = IntegerOf(value);
            parser->WriteAttributeInt64(objectId, nodeIdText, attribute, number);
            LOG4CXX_TRACE(CallbackLogger(), "write called numeric " << number << " id: " << id);
        }
    });
}

}  // namespace Gateway::Protocol::OpcUa
