#include "opcua/Callbacks.h"
#include "opcua/OpcUaServer.h"

#include "database/DatabaseErrors.h"
#include "database/DbObject.h"
#include "opcua/HistoryBackend.h"
#include "opcua/HttpsClient.h"
#include "opcua/NodeIdText.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/SettingValues.h"
#include "opcua/ValueStructures.h"
#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "runtime/Logging.h"
#include "runtime/TaskIo.h"
#include "runtime/ValueStore.h"
#include "runtime/Watchdog.h"
#include "xmlconfig/Convert.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/make_shared.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>

namespace Gateway::Protocol::OpcUa {

namespace {

constexpr uint32_t kUnconfiguredRetryMs = 3600 * 1000;
constexpr uint32_t kUninitialisedRetryMs = 100;
// An iteration that waited this long for the sockets found little to do: the channel's next call
// goes through the task runner (after the pause below), so that the worker the server waited on
// takes the runner's work between its waits when the runner's other workers are busy.
constexpr auto kLongWait = std::chrono::milliseconds(10);
constexpr long kPauseAfterLongWaitUs = 200;
constexpr uint32_t kHttpsMinimumPeriodMs = 30000;

// "<directory>/rules-<protocol id>.xml".
std::filesystem::path RulesPath(const XmlConfig::XMLNodeExt& channel) {
    const std::string id = channel.GetChild("Device").GetChild("Protocol").GetAttribute("id");
    std::filesystem::path path = std::filesystem::path(PathSetting("protocol.opc-ua.path")) / ("rules-" + id);
    path += ".xml";
    return path;
}

}  // namespace

// The server's readiness descriptor (readable while one of its sockets has work) watched by the
// task runner's event loop, which calls the wake-up (the channel's trigger) when it is readable.
// Each iteration that does not wait in the stack arms it again before it takes what is there:
// what comes after the arming wakes the channel, what came before the iteration takes.
class SocketWatch {
public:
    // Null (errno set) when the descriptor cannot be watched.
    static std::unique_ptr<SocketWatch> Make(boost::asio::io_context& io, int readiness, std::function<void()> wake) {
        const int own = fcntl(readiness, F_DUPFD_CLOEXEC, 0);   // closed by the watch, the stack's stays
        if (own < 0) return nullptr;
        auto watch = std::unique_ptr<SocketWatch>(new SocketWatch(io, std::move(wake)));
        boost::system::error_code ec;
        watch->descriptor_.assign(own, ec);
        if (ec) {
            close(own);
            errno = ec.value();
            return nullptr;
        }
        return watch;
    }
    ~SocketWatch() {
        boost::system::error_code ignored;
        descriptor_.cancel(ignored);
        descriptor_.close(ignored);
    }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    void Arm() {
        if (state_->armed.exchange(true)) return;
        descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                               [state = state_](const boost::system::error_code& ec) {
                                   state->armed = false;
                                   if (!ec && state->wake) state->wake();
                               });
    }

private:
    // What the wait's handler uses: it may run after the watch is gone.
    struct State {
        std::atomic<bool> armed{false};
        std::function<void()> wake;
    };
    SocketWatch(boost::asio::io_context& io, std::function<void()> wake)
        : descriptor_(io), state_(std::make_shared<State>()) {
        state_->wake = std::move(wake);
    }

    boost::asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<State> state_;
};

OpcUaServer::OpcUaServer(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& channelNode)
    : Channel2Protocol(channel, setup, channelNode.GetChild("Device")), node(channelNode) {
    periodicCtx = boost::make_shared<ServerDetail::periodicalUpdateContext>();
    const std::string protocolId = node.GetChild("Device").GetChild("Protocol").GetAttribute("id");
    serverCtx = boost::make_shared<ServerDetail::serverContext>(RulesPath(node), protocolId);
    serverCtx->bufferingCallbackId = &bufferingCallbackId;
    serverCtx->bufferingBatch = UIntSetting("protocol.opc-ua.buffering.count", 20);
    serverCtx->SetLogger(GetChildLogger(GetLogger(), protocolId.empty() ? std::string("ServerContext") : protocolId));
    serverCtx->ruleLimit = UIntSetting("protocol.opc-ua.rules.max", 100);
    serverCtx->LoadRules();
    httpsClientActive = XmlConfig::IsTrue(GetProtocolXmlNode().GetChild("HttpClient").GetAttribute("active"));
    LOG4CXX_INFO(GetLogger(), "HTTPS Client status: " << (httpsClientActive ? "true" : "false"));
    httpsClientPath = PathSetting("protocol.opc-ua.https-client.path");
    historyCtx = std::make_unique<HistoryBackendContext>();
    historyCtx->logger = GetLogger();
    historySettings.historizingBackend = UA_HistoryDataBackend_lumoxSqlite(historyCtx.get());
    historySettings.maxHistoryDataResponseSize = 1000;
    historySettings.historizingUpdateStrategy = UA_HISTORIZINGUPDATESTRATEGY_USER;
}

void OpcUaServer::RegisterHistory(const UA_NodeId& nodeId, const std::string& displayName) {
    const std::string nodeText = NodeIdText(nodeId);
    const UA_StatusCode status =
        historyGathering.registerNodeId != nullptr
            ? historyGathering.registerNodeId(server, historyGathering.context, &nodeId, historySettings)
            : UA_STATUSCODE_BADINTERNALERROR;
    if (status != UA_STATUSCODE_GOOD)
        LOG4CXX_ERROR(GetSetupLogger(), "Variable History setup ERROR: " << UA_StatusCode_name(status) << " NodeId "
                                                                         << nodeText);
    else
        LOG4CXX_DEBUG(GetSetupLogger(), "Variable " << displayName << " NodeId " << nodeText << " History setup OK");
}

OpcUaServer::~OpcUaServer() {
    // The registration's thread ends first: it works with the server's context.
    httpsClient.reset();
    socketWatch.reset();
    if (server != nullptr) {
        if (periodicCallbackId != 0) UA_Server_removeCallback(server, periodicCallbackId);
        if (commandPollCallbackId != 0) UA_Server_removeCallback(server, commandPollCallbackId);
        if (bufferingCallbackId != 0) {
            serverCtx->bufferingActive = false;
            UA_Server_removeCallback(server, bufferingCallbackId);
        }
        UA_Server_run_shutdown(server);
        UA_Server_delete(server);
        server = nullptr;
    }
    if (serverConfig != nullptr) {
        UA_ServerConfig_clean(serverConfig);
        delete serverConfig;
        serverConfig = nullptr;
    }
    for (auto& entry : feederNodes) UA_NodeId_clear(&entry.second);
    customTypes.reset();
    periodicCtx.reset();
    serverCtx.reset();
    xmlParser.reset();
}

void OpcUaServer::Configure(const XmlConfig::XMLNodeExt& protocolNode) { CProtocol::Configure(protocolNode); }

void OpcUaServer::RequestNextCall(uint32_t milliseconds) {
    SetRequestedDelay(protocol::UtcNow() + boost::posix_time::milliseconds(milliseconds));
}

CProtocol::ProcessReturnValue OpcUaServer::Process() {
    CallProcessHook();
    if (!configured) {
        RequestNextCall(kUnconfiguredRetryMs);
        LOG4CXX_ERROR(GetLogger(), "open62541 conf failed");
        return Failure;
    }
    if (!gatewayInitialized.Get()) {
        RequestNextCall(kUninitialisedRetryMs);
        return Success;
    }
    // Alone on its channel the iteration waits for the server's sockets until the stack's next
    // timer (the channel's only duties besides are this call's watchdog kick and those timers),
    // and the next call follows at once to wait again: a request is served by this thread as it
    // comes, with no other thread waking it. The worker waits so only while the task runner has
    // another one for its other work; else the runner's loop watches the sockets for it. Beside
    // other protocols it must not hold them up: it takes what is there, and the channel, which
    // steps its protocols without a pause, comes back to it in the next round.
    ChannelIface* channel = GetChannel();
    const bool alone = channel == nullptr || channel->GetProtocolCount() <= 1;
    bool held = false;
    const bool wait = MayWait(alone, held);
    const auto began = std::chrono::steady_clock::now();
    const UA_UInt16 nextEventMs = UA_Server_run_iterate(server, wait);
    const bool waitedLong = wait && std::chrono::steady_clock::now() - began >= kLongWait;
    if (held) runner->ReleaseWorker();
    if (!httpsClientStarted && httpsClientActive) StartHttpsClient();
    StartRepeatedCallbacks();
    if (!wait)
        RequestNextCall(nextEventMs);
    else if (waitedLong)
        SetRequestedDelay(protocol::UtcNow() + boost::posix_time::microseconds(kPauseAfterLongWaitUs));
    else
        RequestNextCall(0);
    return Success;
}

bool OpcUaServer::MayWait(bool alone, bool& held) {
    held = false;
    if (!alone) return false;
    if (!runner) {
        GatewayIface* gateway = GetGateway();
        if (gateway != nullptr) runner = gateway->GetTaskIo();
    }
    if (!runner) return true;
    if (runner->HoldWorker()) {
        held = true;
        return true;
    }
    // The only worker left to the runner: waiting would hold up its other work until the
    // stack's next timer. A server that cannot be woken by the runner waits as before.
    return !WatchSockets();
}

bool OpcUaServer::WatchSockets() {
    if (!socketWatch && !socketWatchFailed) {
        ChannelIface* channel = GetChannel();
        GatewayIface* gateway = GetGateway();
        ChannelIface::Callback trigger = channel != nullptr ? channel->MakeTrigger() : ChannelIface::Callback();
        const int readiness = UA_Server_readinessDescriptor(server);
        if (trigger && gateway != nullptr && readiness >= 0)
            socketWatch = SocketWatch::Make(gateway->GetIoContext(), readiness, std::move(trigger));
        if (!socketWatch) {
            socketWatchFailed = true;
            LOG4CXX_WARN(GetLogger(), "OPC UA requests wait for the server's sockets on the channel's worker: "
                                          << (trigger ? std::strerror(errno) : "the channel cannot be woken"));
        }
    }
    if (!socketWatch) return false;
    socketWatch->Arm();
    return true;
}

void OpcUaServer::StartHttpsClient() {
    LOG4CXX_INFO(GetSetupLogger(), "Init HTTPS Client");
    const XmlConfig::XMLNodeExt client = GetProtocolXmlNode().GetChild("HttpClient");
    const XmlConfig::XMLNodeExt periodNode = client.GetChild("Period");
    uint32_t period = periodNode.isEmpty() ? 0 : 1000u * XmlConfig::ToUnsigned(periodNode.GetText());
    if (periodNode.isEmpty() || period < kHttpsMinimumPeriodMs) {
        LOG4CXX_INFO(GetLogger(), "HTTPS polling interval value too low : " << period << ". Minimum "
                                                                              << kHttpsMinimumPeriodMs << " ms");
        period = kHttpsMinimumPeriodMs;
    }
    httpsPeriodMs = period;

    auto text = [&](const char* name) { return XmlConfig::ToString(client.GetChild(name).GetText()); };
    httpsCtx = std::make_shared<ServerDetail::httpsClientCtx>();
    httpsCtx->controllerId = controllerId;
    httpsCtx->remoteHost = client.GetChild("ServerIp").isEmpty() ? text("ServerI") : text("ServerIp");
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client remote host: " << httpsCtx->remoteHost);
    httpsCtx->remotePort = text("ServerPort");
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client remote port: " << httpsCtx->remotePort);
    httpsCtx->ifaceName = text("CheckIface");
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client iface: " << httpsCtx->ifaceName);
    httpsCtx->lookupAddress = ifaceLookup ? ifaceLookup : &OpcUaServer::GetIfaceIp;
    httpsCtx->ifaceIp = httpsCtx->lookupAddress(httpsCtx->ifaceName);
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client iface ip: " << httpsCtx->ifaceIp);
    httpsCtx->serverPort = XmlConfig::ToString(node.GetChild("Port").GetChild("PortNumber").GetText());
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client iface port: " << httpsCtx->serverPort);
    httpsCtx->certName = GetProtocolXmlNode().GetAttribute("id");
    httpsCtx->certDir = httpsClientPath;
    httpsCtx->logger = log4cxx::Logger::getLogger("OpcUa.HttpsClient");
    httpsCtx->verifyPeer = BoolSetting("protocol.opc-ua.https-peer-verif", true);
    LOG4CXX_INFO(GetSetupLogger(), "HTTPS Client controllerId: " << controllerId);
    httpsClientStarted = true;
    HttpsRun();
}

void OpcUaServer::HttpsRun() {
    if (httpsClient || !httpsCtx) return;
    httpsClient = std::make_unique<HttpsClient>(httpsCtx, server, httpsPeriodMs);
    httpsClient->Start();
}

void OpcUaServer::StartRepeatedCallbacks() {
    if (bufferingCallbackId == 0) {
        const UA_StatusCode s =
            UA_Server_addRepeatedCallback(server, BufferingThread, serverCtx.get(), 50, &bufferingCallbackId);
        if (s == UA_STATUSCODE_GOOD)
            serverCtx->bufferingActive = true;
        else
            LOG4CXX_ERROR(GetLogger(), "Init buffering thread failed: " << UA_StatusCode_name(s));
    }
    if (periodicCallbackId == 0) {
        const UA_StatusCode s = UA_Server_addRepeatedCallback(server, PeriodicalUpdateThread, periodicCtx.get(),
                                                              periodicCtx->GetIntervalMs(), &periodicCallbackId);
        if (s == UA_STATUSCODE_GOOD)
            periodicCtx->SetCallbackId(periodicCallbackId);
        else
            LOG4CXX_ERROR(GetLogger(), "Init Periodical update values failed: " << UA_StatusCode_name(s));
        GatewayIface* gateway = GetGateway();
        if (!GetProcessHook() && gateway != nullptr) {
            if (const auto watchdogs = gateway->GetWatchdogThread()) {
                const std::string name = GetId().empty() ? GetComment() : GetId();
                const auto watchdog = watchdogs->Create(gateway->GetWatchdogIntervalMs(), "OPC UA Protocol " + name);
                SetProcessHook(std::make_shared<std::function<void()>>([watchdog] { watchdog->Kick(); }));
            }
        }
    }
}

void OpcUaServer::Print(std::ostream& os) const {
    CProtocol::Print(os);
    os << "Controller ID: " << controllerId << "\n";
    os << "Is HTTPS Client enabled: " << (httpsClientActive ? 1 : 0) << "\n";
    os << "Cabinet Node id: " << NodeIdText(serverCtx->GetNodeId()) << "\n";
    os << "Periodical update thread interval ms: " << periodicCtx->GetIntervalMs() << "\n";
    os << "All configured nodeIds:\n";
    for (const auto& entry : serverCtx->GetNodeContexts()) {
        os << NodeIdText(UA_NODEID_NUMERIC(1, entry.first)) << ":\n";
        if (periodicCtx->Contains(entry.first)) os << "Is periodic\n";
    }
}

Gateway::Database::DbObject* OpcUaServer::FindObjectById(const std::string& id,
                                                          const std::vector<Gateway::Database::DbObject*>& objects) {
    for (Gateway::Database::DbObject* object : objects)
        if (object != nullptr && object->GetId() == id) return object;
    throw Gateway::Database::ObjectNotFound("Object not found");
}

std::string OpcUaServer::GetIfaceIp(const std::string& interfaceName) {
    std::string address = "Unable to get IP Address";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return address;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || interfaceName != entry->ifa_name)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) address = text;
        break;
    }
    freeifaddrs(list);
    return address;
}

}  // namespace Gateway::Protocol::OpcUa
