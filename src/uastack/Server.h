#pragma once
// The server object: listening socket and connections, secure channels, sessions, the
// discovery and session services, login, timed callbacks and the service registry where the
// address-space services plug in.
#include "uastack/AddressSpace.h"
#include "uastack/Continuations.h"
#include "uastack/Crypto.h"
#include "uastack/History.h"
#include "uastack/LogRepeats.h"
#include "uastack/PendingCalls.h"
#include "uastack/SecureChannel.h"
#include "uastack/Services.h"
#include "uastack/Sessions.h"
#include "uastack/Subscriptions.h"
#include "uastack/Ua.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::OpcUaStack {

class Server : private ServiceHandler {
public:
    // Takes over the record's content.
    explicit Server(UA_ServerConfig& config);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    UA_ServerConfig& Config() { return config_; }
    ServiceRegistry& Services() { return registry_; }
    // The limits the services enforce (the configured ones, defaults for those left 0).
    const OperationLimits& Operations() const { return operations_; }
    // What the server's secure channels hand their requests to (tests drive channels directly).
    ServiceHandler& Handler() { return *this; }
    const ChannelLimits& Limits() const { return limits_; }
    SessionManager& Sessions() { return sessions_; }
    AddressSpace& Nodes() { return nodes_; }
    SubscriptionManager& Subscriptions() { return *subscriptions_; }
    // Method calls whose methods answer later.
    PendingCalls& Calls() { return *calls_; }
    // Sends the answer to a deferred request on its channel (dropped when the channel is gone).
    void SendDeferred(uint32_t channelId, uint32_t requestId, ServiceResponse&& response);
    // Asks the configuration's access hook whether the session may write to the node (CALL: call
    // the method `node` on `object`); Good without a hook. A hook that throws denies.
    uint32_t Allowed(const Session* session, UA_AccessKind kind, const NodeId& node, const NodeId* object = nullptr);
    // An operation of a client that the server refused (a write of a variable the client may not
    // write): the client's mistake, a warning that names the client and the operation; the same
    // again is counted.
    void RefusedOperation(const ServiceCall& call, const std::string& operation, uint32_t status);
    // Where HistoryRead reads stored values; null: no history.
    void SetHistoryBackend(std::shared_ptr<HistoryBackend> backend) { history_ = std::move(backend); }
    bool HasHistory() const { return history_ != nullptr; }
    // Where the sessions' browses and history reads go on from; a session's points go with it.
    ContinuationPoints<BrowsePlace>& BrowsePoints() { return browsePoints_; }
    ContinuationPoints<HistoryQuery>& HistoryPoints() { return historyPoints_; }

    // What the Server object's diagnostics count since the start.
    struct Counters {
        uint32_t cumulatedSessions = 0;
        uint32_t rejectedSessions = 0;   // refused at creation (limit) or activation (login)
        uint32_t sessionTimeouts = 0;
        uint32_t rejectedRequests = 0;   // answered with a ServiceFault
    };
    const Counters& Counts() const { return counts_; }
    // The build information the Server object shows.
    const BuildInfo& Build() const { return build_; }
    int64_t StartTicks() const { return startTime_.ticks; }
    // The server's application URI (namespace 1, ServerArray).
    static const char* ApplicationUri();

    uint16_t AddNamespace(const std::string& uri);
    const std::vector<std::string>& Namespaces() const { return namespaces_; }

    // Listens on the configured host and port.
    uint32_t Startup();
    uint16_t Iterate(bool wait);
    uint32_t Shutdown();
    bool Running() const { return listenFd_ >= 0; }
    // Readable while a socket has work for the next Iterate (see UA_Server_readinessDescriptor).
    int ReadinessDescriptor() const { return readyFd_; }
    // The port listened on (the one chosen by the system when the configured port is 0).
    uint16_t ListenPort() const { return listenPort_; }

    using TimerCallback = std::function<void()>;
    uint32_t AddRepeatedCallback(TimerCallback cb, double intervalMs, uint64_t& id);
    uint32_t ChangeRepeatedCallbackInterval(uint64_t id, double intervalMs);
    void RemoveCallback(uint64_t id);

    static int64_t NowMs();

private:
    struct Connection;
    struct Timer {
        TimerCallback callback;
        double intervalMs = 0;
        int64_t nextMs = 0;
    };
    struct User {
        std::string name;
        std::string hash;
    };

    void HandleRequest(SecureChannel& channel, uint32_t requestId, uint32_t requestEncodingId, Decoder& request,
                       ServiceResponse& response) override;
    void ChannelClosed(SecureChannel& channel) override;
    void RegisterCoreServices();
    void ParseUsers();
    bool AnonymousAllowed() const { return users_.empty(); }
    EndpointDescription Endpoint(const std::string& url) const;
    ApplicationDescription Application(const std::string& url) const;

    uint32_t GetEndpoints(ServiceCall& call, Decoder& in, Encoder& out);
    uint32_t FindServers(ServiceCall& call, Decoder& in, Encoder& out);
    uint32_t CreateSession(ServiceCall& call, Decoder& in, Encoder& out);
    uint32_t ActivateSession(ServiceCall& call, Decoder& in, Encoder& out);
    uint32_t CloseSession(ServiceCall& call, Decoder& in, Encoder& out);
    uint32_t CheckIdentity(Session& session, const ExtensionObject& token, std::string& userName);

    // Accepts what is waiting, a few at most; true when it stopped at that limit.
    bool Accept(int64_t nowMs);
    // Room in the connection table for one more: false when every connection has its channel
    // open; otherwise the oldest one that has not opened its channel yet is closed when needed.
    // In a full table, closes the connection that makes room for a new one; false when none may.
    bool MakeRoom(int64_t nowMs);
    // A connection that received something this recently is taken as a client logging in.
    static constexpr int64_t kYoungConnectionMs = 1000;
    // Young connections that have not opened their channel yet that a full table keeps, the newest.
    static constexpr size_t kYoungKept = 4;
    void ReadFrom(Connection& c, int64_t nowMs);
    void Flush(Connection& c);
    // Keeps the readiness descriptor watching the connection for its requests while it takes
    // them and for room to send while bytes wait.
    void Watch(Connection& c);
    // The peer of a connection that takes no requests now closed it or failed.
    void Dropped(Connection& c);
    // Closes connections whose clients read nothing while the answers waiting for all clients
    // exceed their bound.
    void BoundWaitingOutput();
    // An empty outbox gives its large buffer back.
    void ReleaseOutbox(Connection& c);
    void CloseConnection(Connection& c);
    void RunTimers(int64_t nowMs);
    int64_t NextDeadline() const;
    void Log(UA_LogLevel level, UA_LogCategory category, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    UA_ServerConfig config_;
    LogRepeats repeats_;   // the lines of the stack go through it to the configuration's logger
    ChannelLimits limits_;
    OperationLimits operations_;
    BuildInfo build_;
    DateTime startTime_;
    Counters counts_;
    ContinuationPoints<BrowsePlace> browsePoints_;
    ContinuationPoints<HistoryQuery> historyPoints_;
    ServiceRegistry registry_;
    SessionManager sessions_;
    AddressSpace nodes_;
    std::unique_ptr<SubscriptionManager> subscriptions_;
    std::unique_ptr<PendingCalls> calls_;
    std::shared_ptr<HistoryBackend> history_;
    std::vector<std::string> namespaces_;
    std::vector<User> users_;
    ServerIdentity identity_;
    int listenFd_ = -1;
    int readyFd_ = -1;   // epoll set of the listening socket and the connections
    uint16_t listenPort_ = 0;
    uint32_t nextChannelId_ = 1;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::map<uint64_t, Timer> timers_;
    uint64_t nextTimerId_ = 1;
    bool trimDue_ = false;      // clients left memory the system may have back
    int64_t lastTrimMs_ = 0;
};

// Calls f(configured, limit) for each operation limit of the configuration record and its
// counterpart in OperationLimits.
template <class Config, class Limits, class F>
void ForEachOperationLimit(Config& c, Limits& l, F f) {
    f(c.maxNodesPerRead, l.maxNodesPerRead);
    f(c.maxNodesPerWrite, l.maxNodesPerWrite);
    f(c.maxNodesPerMethodCall, l.maxNodesPerMethodCall);
    f(c.maxNodesPerBrowse, l.maxNodesPerBrowse);
    f(c.maxNodesPerRegisterNodes, l.maxNodesPerRegisterNodes);
    f(c.maxNodesPerTranslateBrowsePathsToNodeIds, l.maxNodesPerTranslateBrowsePathsToNodeIds);
    f(c.maxMonitoredItemsPerCall, l.maxMonitoredItemsPerCall);
    f(c.maxNodesPerHistoryReadData, l.maxNodesPerHistoryReadData);
    f(c.maxReferencesPerNode, l.maxReferencesPerNode);
    f(c.maxBrowseContinuationPoints, l.maxBrowseContinuationPoints);
    f(c.maxHistoryContinuationPoints, l.maxHistoryContinuationPoints);
    f(c.maxResponseMessageSize, l.maxResponseMessageSize);
}

// The C++ server behind a UA_Server handle.
Server& ServerOf(UA_Server* server);

}  // namespace Gateway::OpcUaStack
