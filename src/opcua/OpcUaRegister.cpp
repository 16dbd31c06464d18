// The registration of the OPC UA server: the stack's configuration and the address space, built
// step by step in a fixed order.
#include "opcua/Callbacks.h"
#include "opcua/AccessPolicy.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/OpcUaServer.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/SettingValues.h"
#include "opcua/TypeNodes.h"
#include "opcua/ValueStructures.h"
#include "database/Access.h"
#include "database/Database.h"
#include "protocol/GatewayIface.h"
#include "setup/SetupProtocol.h"
#include "uastack/LogBridge.h"
#include "xmlconfig/Convert.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <malloc.h>

#ifndef LUMOX_VERSION
// Stands in when the build does not define the version; ConfigureServer gives it to clients as the
// software version in the server's build info.
#define LUMOX_VERSION "0"
#endif

namespace Gateway::Protocol::OpcUa {

namespace {

// Sessions the server holds at once by default, and the range of the setting.
constexpr UA_UInt32 kMaxSessions = 50, kMostSessions = 1000;
// Keep-alive counts, in publishing intervals: the stack brings the count a client asks for into
// this range.
constexpr UA_UInt32Range kKeepAliveCountLimits{100, 10000};
// Fixed, unlike the monitored item limits, which grow with the inputs. Five logged-in sessions at
// their full 100 use up the 500, or 25 anonymous ones at 20.
constexpr UA_UInt32 kMaxSubscriptions = 500, kMaxSubscriptionsPerSession = 100, kMaxSubscriptionsPerAnonymousSession = 20;
// The most monitored items however many inputs: what a unit's memory holds beside the rest.
constexpr std::size_t kMaxMonitoredItems = 1000000;

// Replaces a text the configuration owns. The old one is freed first, because the stack's defaults
// may have put one there; so the field must be zeroed or valid beforehand. The new text is an
// allocated copy, and `value` need not outlive the call.
void SetText(UA_String& text, const std::string& value) {
    UA_String_clear(&text);
    text = UA_String_fromChars(value.c_str());
}

}  // namespace

void OpcUaServer::Register() { Register(GetProtocolXmlNode()); }

// Any status other than GOOD counts as a failure, a warning-level code too. Register uses the
// result to decide whether to go on.
bool OpcUaServer::LogStep(const char* text, UA_StatusCode status) {
    if (status == UA_STATUSCODE_GOOD) {
        LOG4CXX_INFO(GetSetupLogger(), text << " OK");
        return true;
    }
    LOG4CXX_ERROR(GetSetupLogger(), text << " ERROR: " << UA_StatusCode_name(status));
    return false;
}

// Steps run in order because later ones refer to nodes of earlier ones: types before the objects
// made from them, the folder before its children. An early return leaves `configured` false, and
// Process then returns Failure without iterating the stack. What was built until then stays until
// the destructor takes it down.
void OpcUaServer::Register(const XmlConfig::XMLNodeExt& protocolElement) {
    CProtocol::Register();
    ConfigureTimezone(protocolElement);

    const XmlConfig::XMLNodeExt objects = GetInUseObjects(GetXmlNode().GetChild("Objects"));
    // Must exist before ConfigureServer, which counts the parser's input ids to size the monitored
    // item limits and the history gathering.
    xmlParser = boost::make_shared<QnvOpcUaXmlParser>(objects, protocolElement.GetAttribute("id"),
                                                      PathSetting("protocol.opc-ua.path"), GetSetupLogger());

    ConfigureServer();
    // ConfigureServer returns no status; a null server is how its failure shows.
    if (server == nullptr) {
        LOG4CXX_ERROR(GetSetupLogger(), "Initial open62541 server config failed");
        return;
    }
    if (!LogStep("Add Datatype Nodes", AddDataTypes(server))) return;
    // GOOD is 0, so the combined status is GOOD when all five calls succeeded. They all run even
    // if one fails, and C++ leaves their order open. `customTypes` was made by ConfigureServer.
    const UA_StatusCode types = AddVariableTypes(server, *customTypes) | AddJqtVariableType(server) |
                                AddCabinetType(server, static_cast<CProtocol*>(this)) | AddFeederType(server) |
                                AddRulesType(server, serverCtx.get());
    if (!LogStep("Add TypeDefinition Nodes", types)) return;
    // Filled in by AddKvtnFolder, then the parent for the layout nodes and the rules object.
    UA_NodeId folder = UA_NODEID_NUMERIC(0, 0);
    if (!LogStep("Add KVTN Folder", AddKvtnFolder(folder))) return;
    if (!LogStep("Add Cabinets and Feeders", ConfigureJqtLayoutNodes(folder))) return;
    if (!LogStep("Add Rules", AddRulesObject(folder))) return;
    if (!LogStep("Add Buffering control", AddBufferingControl())) return;

    // The access CProtocol::Register made for this protocol's node.
    Gateway::Database::Database* database = GetGateway()->GetDatabase();
    Gateway::Database::AccessBase* access =
        database->ProvideAccess(GetXmlNode(), GetDbLogger(), GetTimezone(), GetGateway()->GetTaskIo(), nullptr);
    // The cast gives null when the access is of another kind, and SetAccess then receives null.
    SetAccess(dynamic_cast<Gateway::Database::Access*>(access));

    if (!LogStep("Add Input objects", ConfigureInputs())) return;
    // Has no status to check: a feeder that cannot be wired is logged and the registration goes
    // on.
    WireFeeders();
    if (!LogStep("Add Output objects", ConfigureOutputs())) return;

    // Startup is tried even when the rules failed, but either failure keeps the server
    // unconfigured, so Process will not iterate it.
    const UA_StatusCode rules = InitRules();
    const UA_StatusCode startup = UA_Server_run_startup(server);
    const UA_StatusCode status = rules | startup;
    // What building the address space took for a while (setup copies, texts, conversions) goes
    // back to the system: with thousands of variables that is several megabytes.
    malloc_trim(0);
    if (status == UA_STATUSCODE_GOOD) {
        LOG4CXX_INFO(GetSetupLogger(), "open62541 and lumox-app OPC UA Server configured");
        configured = true;
        // Serving needs nothing else: the channel need not wait for this protocol at start.
        setAsInitialized();
    } else {
        // The number is logged beside the name because two failures combined can read as a third:
        // 0x80010000 (BadUnexpectedError) with 0x80020000 (BadInternalError) gives 0x80030000,
        // which is named BadOutOfMemory.
        LOG4CXX_ERROR(GetSetupLogger(), "errors in configuration. lumox-app configuration status: "
                                            << UA_StatusCode_name(status) << " integer: " << status);
    }
}

// Fills the configuration first and creates the server from it last. The stack's defaults come
// early, so that the project's own values after them prevail.
void OpcUaServer::ConfigureServer() {
    const XmlConfig::XMLNodeExt port = node.GetChild("Port");
    const XmlConfig::XMLNodeExt portNumber = port.GetChild("PortNumber");
    const UA_UInt16 portValue =
        portNumber.isEmpty() ? 0 : static_cast<UA_UInt16>(XmlConfig::ToUnsigned(portNumber.GetText()));

    serverConfig = new UA_ServerConfig;
    // `new` leaves the fields of this C struct undefined. Zeroing must come before the logger is
    // set, which it would wipe, and before SetText, which frees what a field points to. The
    // destructor cleans and deletes the struct after the server.
    std::memset(serverConfig, 0, sizeof(*serverConfig));
    serverConfig->logger = MakeLumoxUaLogger(GetLogger().get());
    UA_ServerConfig_setMinimalCustomBuffer(serverConfig, portValue, nullptr, 0, 0);
    // Lets a variable be added before it has a value, without the stack refusing it or logging
    // about it.
    serverConfig->allowEmptyVariables = UA_RULEHANDLING_ACCEPT;
    const uint32_t sessions = UIntSetting("protocol.opc-ua.session.max", kMaxSessions);
    // A setting of 0 serves as 1 and 5000 as 1000; the warning below tells when the value was
    // changed.
    serverConfig->maxSessions = std::clamp<uint32_t>(sessions, 1, kMostSessions);
    if (serverConfig->maxSessions != sessions)
        LOG4CXX_WARN(GetLogger(), "protocol.opc-ua.session.max of " << sessions << " serves as "
                                                                    << serverConfig->maxSessions << " (1-" << kMostSessions << ")");
    // In milliseconds: one hour by default, the longest timeout a client can get for its session.
    serverConfig->maxSessionTimeout = UIntSetting("protocol.opc-ua.session.timeout", 3600000);
    serverConfig->keepAliveCountLimits = kKeepAliveCountLimits;
    // What clients may subscribe to, together and each: a small multiple of the inputs served
    // (an input's value, its flags and its value property), an anonymous client the least.
    const std::size_t inputs =
        xmlParser->GetDiIds().size() + xmlParser->GetAiIds().size() + xmlParser->GetCnIds().size();
    // With 200 inputs the three limits are 4 * 200 + 1000 = 1800 in all, 2 * 200 + 500 = 900 per
    // session and 200 + 500 = 700 per anonymous session. With 300000 inputs the first would be
    // 1201000 and is cut to 1000000. The cap also keeps the cast to 32 bits from losing anything.
    const auto bound = [](std::size_t perInput, std::size_t inputCount, std::size_t more) {
        return static_cast<UA_UInt32>(std::min<std::size_t>(perInput * inputCount + more, kMaxMonitoredItems));
    };
    serverConfig->maxMonitoredItems = bound(4, inputs, 1000);
    serverConfig->maxMonitoredItemsPerSession = bound(2, inputs, 500);
    serverConfig->maxMonitoredItemsPerAnonymousSession = bound(1, inputs, 500);
    serverConfig->maxSubscriptions = kMaxSubscriptions;
    serverConfig->maxSubscriptionsPerSession = kMaxSubscriptionsPerSession;
    serverConfig->maxSubscriptionsPerAnonymousSession = kMaxSubscriptionsPerAnonymousSession;

    // The endpoint's host (empty: every address) and what the Server object tells of the program.
    SetText(serverConfig->customHostname, XmlConfig::ToString(port.GetChild("IpAddress").GetText()));
    SetText(serverConfig->buildInfo.productUri, "urn:lumox:lumox-app");
    SetText(serverConfig->buildInfo.manufacturerName, "lumox");
    SetText(serverConfig->buildInfo.productName, "lumox-app");
    SetText(serverConfig->buildInfo.softwareVersion, LUMOX_VERSION);
    SetText(serverConfig->buildInfo.buildNumber, std::to_string(GetProgramBuildNumber()));

    // Login: the users allowed to change anything; without them anonymous clients only read.
    const std::string users = TextSetting("protocol.opc-ua.users");
    SetText(serverConfig->userCredentials, users);
    SetText(serverConfig->pkiDirectory, PathSetting("protocol.opc-ua.pki.path"));
    serverConfig->accessControl = MakeAccessControl(GetLogger().get());
    if (users.empty())
        LOG4CXX_WARN(GetLogger(), "No OPC UA users are set (protocol.opc-ua.users): anonymous clients may browse, "
                                  "read, subscribe and read history, but every write and method call is refused");

    // Kept as a member because RegisterHistory later registers variables through it, while the
    // history database set here answers from the same gathering.
    historyGathering = UA_HistoryDataGathering_Default(inputs);
    serverConfig->historyDatabase = UA_HistoryDatabase_default(historyGathering);

    // Takes the type list already in the configuration and puts its own array in its place. The
    // stack keeps using that array, so the destructor releases `customTypes` only after the server
    // and the configuration are gone.
    customTypes = std::make_shared<ValueStructures>(serverConfig->customDataTypes);
    serverConfig->customDataTypes = customTypes->Array();

    server = UA_Server_newWithConfig(serverConfig);
    if (server == nullptr) return;
    // Node ids are built with the constant index, so the URI has to land on it. Namespaces 0 and 1
    // are taken by the standard and the application, which makes the first one added 2. A
    // different index is logged but does not stop the registration.
    const UA_UInt16 ns = UA_Server_addNamespace(server, NodeIds::kNamespaceUri);
    if (ns != NodeIds::kNamespace)
        LOG4CXX_ERROR(GetSetupLogger(), "The application namespace got index " << ns << " instead of "
                                                                                 << NodeIds::kNamespace);
}

// Sets `folder` even when adding fails, so the caller must check the status. The names point to
// literals, which the stack copies and nobody frees; `added` is the stack's own copy of the id and
// is cleared here.
UA_StatusCode OpcUaServer::AddKvtnFolder(UA_NodeId& folder) {
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", "KVTN");
    folder = Ns2Id(NodeIds::KvtnFolder);
    UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
    UA_StatusCode status = UA_Server_addNode_begin(server, UA_NODECLASS_OBJECT, folder, Ns0Id(Ns0::ObjectsFolder),
                                                   Ns0Id(Ns0::Organizes), UA_QUALIFIEDNAME(NodeIds::kNamespace, "KVTN"),
                                                   Ns0Id(Ns0::FolderType), &attributes, nullptr, nullptr, &added);
    status |= UA_Server_addNode_finish(server, folder);
    UA_NodeId_clear(&added);
    return status;
}

// Needs the RulesType node, which Register adds with the type definitions.
UA_StatusCode OpcUaServer::AddRulesObject(const UA_NodeId& folder) {
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", "Rules");
    return UA_Server_addObjectNode(server, Ns2Id(NodeIds::Rules), folder, Ns0Id(Ns0::Organizes),
                                   UA_QUALIFIEDNAME(NodeIds::kNamespace, "Rules"), Ns2Id(NodeIds::RulesType),
                                   attributes, nullptr, nullptr);
}

// Puts the object directly under the Objects folder, beside KVTN rather than in it. The statuses
// are combined, so the method is tried even if adding the object failed.
UA_StatusCode OpcUaServer::AddBufferingControl() {
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT("en-US", "BufferingObject");
    UA_StatusCode status = UA_Server_addObjectNode(
        server, Ns2Id(NodeIds::BufferingObject), Ns0Id(Ns0::ObjectsFolder), Ns0Id(Ns0::Organizes),
        UA_QUALIFIEDNAME(NodeIds::kNamespace, "BufferingObject"), Ns0Id(Ns0::BaseObjectType), object, nullptr, nullptr);

    UA_MethodAttributes method = UA_MethodAttributes_default;
    method.displayName = UA_LOCALIZEDTEXT("en-US", "BufferingCtrl");
    method.executable = true;
    method.userExecutable = true;
    UA_Argument input{};
    input.name = UA_String_fromChars("CmdControlByte");
    input.dataType = Ns0Id(3);   // Byte
    // -1 is the value rank of a scalar, so the method takes a single byte, not an array.
    input.valueRank = -1;
    input.description = UA_LOCALIZEDTEXT("en-US", "Byte");
    UA_Argument output{};
    output.name = UA_String_fromChars("CmdResultBoolean");
    output.dataType = Ns0Id(1);   // Boolean
    output.valueRank = -1;
    output.description = UA_LOCALIZEDTEXT("en-US", "Boolean");
    const UA_NodeId methodId = Ns2Id(NodeIds::BufferingCtrl);
    UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
    // The server context goes along as a raw pointer for the callback, so it must outlive the
    // server; the destructor deletes the server first. A method has no type definition, hence the
    // null id.
    status |= UA_Server_addNode_begin(server, UA_NODECLASS_METHOD, methodId, Ns2Id(NodeIds::BufferingObject),
                                      Ns0Id(Ns0::HasComponent), UA_QUALIFIEDNAME(NodeIds::kNamespace, "BufferingCtrl"),
                                      UA_NODEID_NUMERIC(0, 0), &method, nullptr, serverCtx.get(), &added);
    status |= UA_Server_addMethodNode_finish(server, methodId, BufferingMethodCallback, 1, &input, 1, &output);
    UA_NodeId_clear(&added);
    // UA_String_fromChars allocated these two names and the stack has made its own copies by now.
    // The descriptions point to literals and must not be freed.
    UA_String_clear(&input.name);
    UA_String_clear(&output.name);
    return status;
}

// Works in two passes: all node contexts share their feeder state objects first, then the feeder
// state nodes are given their members.
void OpcUaServer::WireFeeders() {
    for (auto& entry : serverCtx->GetNodeContexts())
        entry.second->ShareFeederStateObjects(*serverCtx);
    // Passes the address of the member list held by the server context. The try is inside the
    // loop, so one feeder's exception is logged and the remaining ones are still wired.
    for (const auto& [index, context] : serverCtx->GetFeederStateNodes()) {
        try {
            context->SetNodeVarContexts(&serverCtx->GetFeederMembers(index));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetSetupLogger(), e.what());
        }
    }
}

}  // namespace Gateway::Protocol::OpcUa
