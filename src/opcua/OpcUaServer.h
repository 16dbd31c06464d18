#pragma once
// The OPC UA server protocol: serves the gateway's objects to OPC UA clients through the
// project's OPC UA stack. It configures the stack from the setup and the settings, builds the
// address space in a fixed order (data types, type definitions, the "KVTN" folder with the
// cabinet and feeders, the rules object, the buffering control, one variable per input object
// and one method per output object, the stored rules), and drives the stack from its channel's
// cycle: each Process is one iteration of the stack, in which the repeated callbacks
// (buffering, periodical update, rules) and every client request run. Alone on its channel, each
// iteration waits in the stack for the next request or the stack's next timer, whichever comes
// first, so that the thread that runs the stack serves the server's sockets itself, as long as
// the task runner has another worker for its other work meanwhile; when it has not (one worker),
// the iteration takes what is there and the runner's event loop, which waits for the runner's
// work and timers anyway, watches the server's sockets and runs the channel when one has work.
// Beside other protocols it only takes what is there, and the channel's round comes back to it
// at once.
//
// The builders of the model live in files of their own: the cabinet and feeder model, the input
// variables, the output methods, the rules, buffering and the HTTPS registration each give the
// member functions named below.
#include "protocol/CProtocol.h"
#include "opcua/UaText.h"
#include "runtime/ValueStore.h"
#include "uastack/Ua.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Database {
class DbObject;
}

namespace Gw {
class TaskIo;
}

namespace Gateway::Protocol::OpcUa {

class HttpsClient;
class QnvOpcUaXmlParser;
class SocketWatch;
class ValueStructures;
struct HistoryBackendContext;

namespace ServerDetail {
struct httpsClientCtx;
class serverContext;
class periodicalUpdateContext;
}  // namespace ServerDetail

class OpcUaServer : public Channel2Protocol {
public:
    // `node` is the protocol's channel element: its "Port" gives the listening port
    // ("PortNumber") and host ("IpAddress"), its "Device" is the protocol's own node.
    OpcUaServer(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~OpcUaServer() override;

    void Configure(const XmlConfig::XMLNodeExt& protocolNode) override;
    // Register with the protocol's "Protocol" element.
    void Register() override;
    // Builds the server and its address space and starts it; a failed step is logged and
    // leaves the server unconfigured.
    void Register(const XmlConfig::XMLNodeExt& protocolElement);
    // One iteration of the stack once the gateway is initialised; 1, or -1 while unconfigured.
    ProcessReturnValue Process() override;
    void Print(std::ostream& os) const override;

    bool IsConfigured() const { return configured; }
    UA_Server* GetServer() const { return server; }
    const std::string& GetControllerId() const { return controllerId; }
    uint32_t GetHttpsPeriodMs() const { return httpsPeriodMs; }
    // The HTTPS client's context once it was started, else null.
    const std::shared_ptr<ServerDetail::httpsClientCtx>& GetHttpsContext() const { return httpsCtx; }
    const boost::shared_ptr<ServerDetail::serverContext>& GetServerContext() const { return serverCtx; }
    const boost::shared_ptr<ServerDetail::periodicalUpdateContext>& GetPeriodicContext() const { return periodicCtx; }
    const boost::shared_ptr<QnvOpcUaXmlParser>& GetXmlParser() const { return xmlParser; }
    const std::vector<Gateway::Database::DbObject*>& GetConfiguredObjects() const { return configuredObjects; }
    HistoryBackendContext& GetHistoryContext() const { return *historyCtx; }

    // The first object whose id is the text; Gateway::Database::ObjectNotFound "Object not found".
    static Gateway::Database::DbObject* FindObjectById(const std::string& id,
                                                       const std::vector<Gateway::Database::DbObject*>& objects);
    // The dotted IPv4 address of the interface, or "Unable to get IP Address".
    static std::string GetIfaceIp(const std::string& interfaceName);
    // Where the HTTPS client looks up its interface's address (tests); GetIfaceIp when unset.
    void SetIfaceLookup(std::function<std::string(const std::string&)> lookup) { ifaceLookup = std::move(lookup); }

    // Steps of the address space, each in the file of its part of the model.
    UA_StatusCode ConfigureJqtLayoutNodes(const UA_NodeId& parent);
    UA_StatusCode ConfigureInputs();
    UA_StatusCode ConfigureOutputs();
    UA_StatusCode InitRules();
    void HttpsRun();

private:
    // Where the node of an in-use setup object goes: its ids and names and its feeder's node.
    struct ObjectNodePlace {
        UA_NodeId nodeId;
        std::string nodeText;
        QualifiedNameText browseName;
        LocalizedTextValue displayName;
        uint16_t feederIdx = 0;
        UA_NodeId parent;
    };
    // False (logged) for an object that is not in use or whose feeder is not there.
    bool PlaceObjectNode(uint32_t id, ObjectNodePlace& place) const;

    enum class CabinetBuild { Done, LeftUnfinished, NoControllerId };
    // The cabinet's own part of the model (its node begun, not yet finished).
    UA_StatusCode ConfigureCabinet(uint32_t id, const UA_NodeId& nodeId, CabinetBuild& outcome);
    void ConfigureServer();
    // Registers the variable with the history gathering over the history backend.
    void RegisterHistory(const UA_NodeId& nodeId, const std::string& displayName);
    UA_StatusCode AddKvtnFolder(UA_NodeId& folder);
    UA_StatusCode AddRulesObject(const UA_NodeId& folder);
    UA_StatusCode AddBufferingControl();
    void WireFeeders();
    bool LogStep(const char* text, UA_StatusCode status);
    void StartHttpsClient();
    void StartRepeatedCallbacks();
    void RequestNextCall(uint32_t milliseconds);
    // Whether this iteration may wait in the stack: alone on its channel, and the task runner
    // keeps another worker for its other work meanwhile (then `held` is set: release it after).
    bool MayWait(bool alone, bool& held);
    // Has the runner's event loop watch the server's sockets and run the channel when one has
    // work; false when the channel cannot be run from there.
    bool WatchSockets();

    XmlConfig::XMLNodeExt node;
    UA_Server* server = nullptr;
    boost::shared_ptr<QnvOpcUaXmlParser> xmlParser;
    bool configured = false;
    boost::shared_ptr<ServerDetail::serverContext> serverCtx;
    bool httpsClientStarted = false;
    std::shared_ptr<ServerDetail::httpsClientCtx> httpsCtx;
    std::unique_ptr<HttpsClient> httpsClient;
    std::unique_ptr<SocketWatch> socketWatch;
    bool socketWatchFailed = false;
    std::shared_ptr<Gw::TaskIo> runner;   // the gateway's task runner, once asked for
    // Read at every call: from the store only when the store changed.
    System::CachedBool gatewayInitialized{"isGatewayInitialized"};
    std::function<std::string(const std::string&)> ifaceLookup;
    std::string controllerId;
    std::string httpsClientPath;
    boost::shared_ptr<ServerDetail::periodicalUpdateContext> periodicCtx;
    UA_UInt64 periodicCallbackId = 0;
    UA_ServerConfig* serverConfig = nullptr;
    UA_HistoryDataGathering historyGathering{};
    std::unique_ptr<HistoryBackendContext> historyCtx;
    UA_HistorizingNodeIdSettings historySettings{};
    std::shared_ptr<ValueStructures> customTypes;
    UA_UInt64 bufferingCallbackId = 0;
    UA_UInt64 commandPollCallbackId = 0;
    std::map<int, UA_NodeId> feederNodes;
    std::vector<Gateway::Database::DbObject*> configuredObjects;
    uint32_t httpsPeriodMs = 20;
    bool httpsClientActive = false;
};

}  // namespace Gateway::Protocol::OpcUa
