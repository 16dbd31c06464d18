// The cabinet and feeder instances: one object node per structural object of the setup under
// the "KVTN" folder, the cabinet (feeder index 0) with the controller's own properties.
#include "opcua/Contexts.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/OpcUaServer.h"
#include "opcua/Properties.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/Sunset.h"
#include "opcua/TypeTables.h"
#include "database/DatabaseErrors.h"
#include "database/DbObject.h"
#include "runtime/Settings.h"
#include "xmlconfig/Convert.h"

#include <mutex>

namespace Gateway::Protocol::OpcUa {

namespace {

// Stands when the setup gives no RulesTimezone text.
constexpr const char* kDefaultTimezone = "Europe/Tallinn";
constexpr const char* kModelVersion = "7.0.4";
// Published as AppStartCount when the setting is absent or cannot be read.
constexpr uint32_t kUnknownStartCount = 77777777;
constexpr uint32_t kDefaultPeriodSeconds = 600;

// A missing key and a failed read both give 0.0, the value ConfigureCabinet also treats as "not
// given" for a coordinate.
double DoubleSetting(const char* key) {
    try {
        auto& settings = System::Settings::Instance();
        return settings.Has(key) ? settings.GetDouble(key) : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

std::string TextOrEmpty(const char* key) {
    try {
        auto& settings = System::Settings::Instance();
        return settings.HasValue(key) ? settings.GetString(key) : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

uint32_t StartCount() {
    try {
        auto& settings = System::Settings::Instance();
        // A failed read is swallowed and ends at the same fallback as a missing key, so the
        // cabinet is still built.
        if (settings.Has("total-start-count-value")) return settings.GetUInt("total-start-count-value");
    } catch (const std::exception&) {
    }
    return kUnknownStartCount;
}

}  // namespace

// Each node is built in two steps, begin and finish, with its properties added between them. The
// status codes are ORed together: GOOD is 0, so the result is GOOD only if every step was, but a
// bad result need not be one particular error code.
UA_StatusCode OpcUaServer::ConfigureJqtLayoutNodes(const UA_NodeId& parent) {
    const std::vector<uint32_t> ids = xmlParser->GetStructuralIds();
    LOG4CXX_INFO(GetSetupLogger(), "Strcutural ids count: " << ids.size());
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    for (const uint32_t id : ids) {
        const uint16_t idx = xmlParser->GetFeederIdx(id);
        const UA_NodeId nodeId = UA_NODEID_NUMERIC(NodeIds::kObjectNamespace, id);
        const QualifiedNameText browseName = xmlParser->GetBrowseName(id);
        const LocalizedTextValue displayName = xmlParser->GetDisplayName(id);
        const bool cabinet = idx == 0;
        const UA_NodeId type = UA_NODEID_NUMERIC(NodeIds::kNamespace, cabinet ? NodeIds::CabinetType : NodeIds::FeederType);
        // ConfigureCabinet and later users of the server context rely on one cabinet node; with
        // several structural objects at index 0 the last one stays.
        if (cabinet) serverCtx->SetNodeId(nodeId);
        LOG4CXX_INFO(GetSetupLogger(), "TX in setup: " << id << " feeder idx: " << idx << " node id: "
                                                       << NodeIdText(nodeId) << " parent node id: " << NodeIdText(parent));

        UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
        attributes.displayName = displayName.View();
        UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
        // Begin only inserts the node. The stack runs constructors and adds the type's missing
        // mandatory children in finish, so properties that already exist by then are kept with
        // their setup values.
        status |= UA_Server_addNode_begin(server, UA_NODECLASS_OBJECT, nodeId, parent,
                                          UA_NODEID_NUMERIC(0, Ns0::Organizes), browseName.View(), type, &attributes,
                                          nullptr, nullptr, &added);
        // The stack returns its own copy of the id, which the caller has to release; nodeId is
        // used from here on.
        UA_NodeId_clear(&added);
        // The cabinet gets the feeder properties too, before ConfigureCabinet adds its own set.
        status |= AddProperties(server, nodeId, PropertyValuesFromSetup(*xmlParser, id, FeederPropertyTypes()),
                                FeederPropertyTypes(), false, nullptr);
        if (cabinet) {
            CabinetBuild outcome = CabinetBuild::Done;
            status |= ConfigureCabinet(id, nodeId, outcome);
            // Without a controller id the whole loop ends: this node is not finished and the
            // remaining structural ids are not visited.
            if (outcome == CabinetBuild::NoControllerId) return status;
            // The cabinet's object was not found: its node is neither finished nor entered in
            // feederNodes, but the other feeders are still built.
            if (outcome == CabinetBuild::LeftUnfinished) continue;
        }
        status |= UA_Server_addNode_finish(server, nodeId);
        feederNodes[idx] = nodeId;
    }
    return status;
}

UA_StatusCode OpcUaServer::ConfigureCabinet(uint32_t id, const UA_NodeId& nodeId, CabinetBuild& outcome) {
    // Preset so that the return for a missing object needs no assignment; Done is set only at the
    // very end.
    outcome = CabinetBuild::LeftUnfinished;
    double latitude = DoubleSetting("latitude");
    double longitude = DoubleSetting("longitude");
    const std::string firmware = TextOrEmpty("fw-version");

    // The setup's ControllerId wins over the device-id setting. With neither, the build stops
    // here, before a node context exists.
    const std::string configured = XmlConfig::ToString(GetProtocolXmlNode().GetChild("ControllerId").GetText());
    if (!configured.empty()) {
        controllerId = configured;
        LOG4CXX_INFO(GetSetupLogger(), "Controller Id set to: " << controllerId);
    } else if (const std::string deviceId = TextOrEmpty("device-id"); !deviceId.empty()) {
        LOG4CXX_INFO(GetSetupLogger(), "Fallback to device-id in settings");
        controllerId = deviceId;
    } else {
        LOG4CXX_INFO(GetSetupLogger(), "Controller Id Not Available");
        outcome = CabinetBuild::NoControllerId;
        return UA_STATUSCODE_BADINTERNALERROR;
    }

    std::string timezone = kDefaultTimezone;
    const uint32_t startCount = StartCount();

    Gateway::Database::DbObject* object = nullptr;
    try {
        object = FindObjectById(xmlParser->GetObjectNode(id).GetAttribute("id"), Objects().GetObjects());
    } catch (const Gateway::Database::ObjectNotFound&) {
        LOG4CXX_ERROR(GetSetupLogger(), "Cabinet object not found in setup for NodeId " << id);
        // GOOD keeps a missing object from spoiling the caller's ORed status; the outcome alone
        // reports it. Errors other than ObjectNotFound pass through to the caller.
        return UA_STATUSCODE_GOOD;
    }
    configuredObjects.push_back(object);
    // The context is filled while it is still owned here. AddNodeContext then takes ownership, so
    // owned is empty afterwards and the returned raw pointer is used instead.
    auto owned = std::make_unique<ServerDetail::nodeContext>(object->GetComment());
    owned->Init(object, id);
    owned->setupParser = xmlParser.get();
    owned->SetNodeId(nodeId);
    ServerDetail::nodeContext* context = serverCtx->AddNodeContext(id, std::move(owned));

    // Zero means "not given": with 59.0 in the settings, a setup value of 24.5 replaces it, while
    // 0.0 leaves 59.0 in place.
    if (const double value = xmlParser->GetCabinetDouble("Latitude"); value != 0.0) latitude = value;
    if (const double value = xmlParser->GetCabinetDouble("Longitude"); value != 0.0) longitude = value;
    uint32_t period = xmlParser->GetCabinetUInt32("PeriodicDataIntervalSeconds");
    if (period == 0) period = kDefaultPeriodSeconds;
    if (const std::string text = xmlParser->GetCabinetText("RulesTimezone"); !text.empty()) timezone = text;

    serverCtx->SetSunPosition(latitude, longitude);
    // The node context holds plain pointers into serverCtx and periodicCtx, so both must live as
    // long as it is used.
    context->sunLock = &serverCtx->sun;
    periodicCtx->SetIntervalSeconds(period);
    context->periodic = periodicCtx.get();

    PropertyValues values;
    // Set receives addresses, so these locals have the exact types named beside them and stay in
    // scope until AddProperties has run.
    const UA_Double lat = latitude, lon = longitude;
    const UA_UInt32 count = startCount, seconds = period;
    values.Set("Longitude", &lon, UaType(TypeIndex::Double));
    values.Set("Latitude", &lat, UaType(TypeIndex::Double));
    values.SetString("ControllerId", controllerId);
    values.SetString("RulesTimezone", timezone);
    values.SetString("Version", kModelVersion);
    values.Set("AppStartCount", &count, UaType(TypeIndex::UInt32));
    values.Set("PeriodicDataIntervalSeconds", &seconds, UaType(TypeIndex::UInt32));
    values.SetString("FwVersion", firmware);
    // Unlike the feeder properties, these are added with the node context, the one just linked to
    // the sun position and the periodic interval.
    const UA_StatusCode status = AddProperties(server, nodeId, values, CabinetInstanceProperties(), false, context);

    LOG4CXX_INFO(GetSetupLogger(), "lat: " << latitude << " lon: " << longitude << " controllerId: " << controllerId
                                           << " timezone: " << timezone << " version: " << kModelVersion
                                           << " appStartCount: " << startCount);
    // Done even when status is bad: the caller still finishes and registers the node, and the
    // error travels only in the returned status.
    outcome = CabinetBuild::Done;
    return status;
}

}  // namespace Gateway::Protocol::OpcUa
