#pragma once
// The web server protocol (type 400): the web interface of the unit. It owns the HTTP backend,
// the websocket server with its thread, the public proxy in front of both, the session table,
// the buffer clean-up thread and the simulation state. The network libraries stay behind
// Services, which only the web server's own sources see.
//
// Order of life: constructed by the protocol factory, Register, Configure (reads the setup,
// starts the clean-up thread), SetObjectList, CoreConfigured (starts the HTTP backend, the
// websocket listener, the proxy and the metrics subscription), then Process from its channel;
// the destructor stops and joins every thread it started.
#include "protocol/CProtocol.h"
#include "runtime/Metrics.h"
#include "runtime/Timer.h"
#include "web/BufferCleanup.h"
#include "web/SessionTable.h"
#include "web/WebSetup.h"
#include "web/WsConnection.h"
#include "webformula/SimHistTypes.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace log4cxx {
class WebSocketAppender;
}
namespace simhist {
class Recorder;
}
namespace Gateway {
class WebProxy;
struct WsPeer;
}
namespace Gateway::Database {
class DbObject;
}
namespace Gateway::Web {
struct HttpSide;
struct SimulationState;
}
namespace simhist {
struct SnapshotRecord;
}
class TjInfoModel;

class WebServer : public Channel2Protocol {
public:
    using session_info = Gateway::Web::SessionInfo;

    // Sessions unused for longer are freed by Process.
    static constexpr long kSessionIdleSeconds = 60;
    static constexpr std::size_t kSessionSlots = 200;
    // A simulation left alone for this long ends.
    static constexpr uint32_t kSimulationTimeoutMs = 1800000;

    WebServer(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node);
    ~WebServer() override;

    // Always: the channel runs Process at the time TakeRequestedDelay names.
    bool HasRequestedDelay() const override { return true; }
    // Now + 1 s with a web user, now + 5 s without.
    boost::posix_time::ptime TakeRequestedDelay() override;
    // Reads the setup node and the settings (switches, TLS, user, directories), attaches the
    // log appender, prepares the session table and the history recorder, and starts the buffer
    // clean-up thread. std::bad_cast when the channel's port is not a TCP server.
    void Configure(const XmlConfig::XMLNodeExt& node) override;
    // Starts the HTTP backend and the websocket listener on 127.0.0.1, the public proxy on the
    // address of the port's interface (every address without one), the websocket thread and the
    // metrics subscription. std::bad_cast when the channel's port is not a TCP server; every
    // other failure is logged (without its websocket listener the proxy answers upgrades with
    // 503).
    void CoreConfigured() override;
    // The gateway core hands over its list of all database objects this way.
    void SetLinkedObject(void* objects) override;
    void SetObjectList(std::vector<Gateway::Database::DbObject*>* objects) { gatewayObjects_ = objects; }
    // Ends a simulation that timed out, binds again what could not be bound at the start (after
    // its back-off), then frees the sessions idle for more than 60 s; Nothing while the HTTP
    // backend does not run, else Success.
    ProcessReturnValue Process() override;

    // Creates the web objects of the setup node's Objects in the web server's own container and
    // makes it the protocol's access: DI, AI, CN, DO and AO objects (TX and ST become digital
    // inputs outside the gateway's list); std::runtime_error "unknown object type" for others.
    void Register() override;

    // A web object: a database object whose buffered events are pushed to the pages subscribed
    // to it (WsObject.h).
    template <class Base>
    class WsObject;

    // Sends one "metrics_batch" message with the counters to every open page; a page whose
    // send fails is skipped. Runs on the thread that emits the registry's batch.
    void BroadcastMetricsBatch(const MetricsRegistry::Snapshot& counters);
    // Sends one "metrics_batch" message to one page; false when the send failed.
    bool SendMetricsBatchToClient(const std::weak_ptr<void>& hdl, const MetricsRegistry::Snapshot& counters);
    // A page's chat message, unchanged and in its frame kind, to every other open page; a page
    // whose send fails is skipped. Not relayed (each logged once, then counted): a message
    // longer than kMaxChatBytes, and one that comes while the sender's chat allowance
    // ("webserver.websocket.chat-kib-per-sec") or that of all pages together
    // ("webserver.websocket.chat-total-kib-per-sec", each message counted for every page it
    // goes to) is spent (web/WsChatAllowance.h); a relay that spends it stops the reading of
    // the sender's connection until it is back, so what the page sends meanwhile waits in its
    // own socket. A message costs its bytes and kChatMessageCost.
    enum class ChatRelay { Relayed, TooLarge, PageSpent, AllSpent };
    ChatRelay RelayChat(const std::weak_ptr<void>& from, const std::string& payload, bool binary);
    static constexpr std::size_t kMaxChatBytes = 64 * 1024;
    static constexpr std::size_t kChatMessageCost = 256;
    // Reads nothing more of the page's connection for that long (its chat allowance is spent);
    // on the websocket thread.
    void PauseReading(const std::weak_ptr<void>& hdl, double seconds);
    // The level of the log the pages follow; the root logger is lowered to it when its saved
    // level (at configuration, and when the first page opened) is not below it, never raised.
    void SetLogCaptureLevel(const log4cxx::LevelPtr& level);
    // Writes the tree as compact JSON and sends it as one text frame to every open websocket
    // connection; a failed send skips that connection.
    void BroadcastJson(const boost::property_tree::ptree& tree);
    // The same to every open connection but one.
    void BroadcastJson(const boost::property_tree::ptree& tree, const std::weak_ptr<void>& except);
    // One websocket message of the connection (null when it has closed meanwhile) whose session
    // the peer names: read as JSON within the bounds of every JSON text from outside (past them
    // the page gets {"type":"error","status":"error","error":<why>}), then handed to the family
    // its "type" and "topic" choose, or to the family's refusal when it changes something and
    // the peer may not. Every standard exception is logged at INFO ("on message threw: ") and
    // ends the message. The websocket's message handler runs it on the websocket thread.
    void HandleMessage(const std::weak_ptr<void>& hdl, const Gateway::Web::WsConnectionPtr& connection,
                       const Gateway::WsPeer& peer, const std::string& payload, bool binary);
    // Builds the index of the setup XML file for the setup search, once; std::runtime_error
    // "cannot open setup xml: <path>" when the file cannot be read (a later call tries again).
    void load_setup_index();

    // What Configure and CoreConfigured settled.
    const Gateway::Web::WebSwitches& GetSwitches() const { return switches_; }
    const Gateway::Web::WebPaths& GetPaths() const { return paths_; }
    uint16_t GetHttpBackendPort() const { return httpPort_; }
    unsigned GetWebSocketPort() const { return wsPort_; }
    unsigned GetPublicPort() const { return publicPort_; }
    bool IsDaemonRunning() const;
    bool IsWebSocketListening() const;
    Gateway::WebProxy* GetProxy() const;
    simhist::Recorder* GetRecorder() const { return recorder_.get(); }
    const TjInfoModel* GetSetupIndex() const;
    std::vector<Gateway::Database::DbObject*>* GetObjectList() const { return gatewayObjects_; }
    const std::shared_ptr<log4cxx::WebSocketAppender>& GetLogAppender() const { return appender_; }
    std::chrono::system_clock::time_point GetConfigureTime() const { return configureTime_; }
    const boost::posix_time::ptime& GetStartUtc() const { return startUtc_; }
    const boost::posix_time::ptime& GetStartLocal() const { return startLocal_; }
    // Websocket connections that completed their opening handshake.
    std::size_t OpenConnectionCount() const;
    const Gateway::Web::BufferCleanupThread& GetBufferCleanup() const { return cleanup_; }

    // The session table; hold the request lock while using it.
    std::mutex& RequestLock() { return requestLock_; }
    Gateway::Web::SessionTable& Sessions() { return sessions_; }
    // What the HTTP requests share besides the sessions (failed logins, blocked addresses ...).
    Gateway::Web::HttpSide& Http();

    bool IsSimulationActive() const;

    // Simulation (SimulationMode.cpp, SimulationHistory.cpp, SimulationRegression.cpp).
    using SnapshotInfo = simhist::SnapshotRecord;
    // Restarts the simulation timer (a start, and every "simulate" message).
    void RestartSimulationTimer();
    // Switches the client protocols off (those that were on are remembered) and makes the
    // simulation active; a start while active repeats it.
    void StartSimulation();
    // Stops a regression run, switches on again what the start switched off, makes the
    // simulation inactive, packs a session unpacked for replay back and forgets the loaded
    // session. With timedOut every page then gets {"type":"config","topic":"simulation_reset"}.
    void EndSimulation(bool timedOut);
    // Sets the regression abort flag and waits for the regression thread; never with the
    // simulation lock held.
    void StopRegression();
    // The same with the regression thread's mutex (SimulationState::threadMutex) held.
    void StopRegressionLocked();
    // Guards the active flag, the loaded session and its maps (SimulationState.h).
    std::mutex& SimulationLock() const { return simulationLock_; }
    bool SimulationActiveLocked() const { return simulationActive_; }
    Gateway::Web::SimulationState& Simulation() { return *simulation_; }
    // Feeds the entries flagged apply into the gateway's filters: (injected, skipped), whose
    // sum is the number of entries. Never throws. The caller holds the simulation lock.
    std::pair<unsigned, unsigned> InjectSnapshotValues(const std::vector<simhist::ValueEntry>& entries);
    // The current values of the web objects that mirror a value (one entry per web object with
    // a source reference and a latest value under it), in the gateway's object order.
    std::vector<simhist::ValueEntry> CollectSnapshotValues();
    std::vector<simhist::ValueEntry> CollectSnapshotEntries() { return CollectSnapshotValues(); }
    // The body of the regression thread: runs the sessions and clears the running flag at its
    // end, whatever happens.
    static void RunRegression(WebServer& server, std::vector<std::string> sessionIds, double settleMs, double epsilon);

    // The whole setup as unformatted XML text, taken by the first web server configured in the
    // process; null while none is.
    static std::shared_ptr<const std::string> SetupText();

    struct Services;
    // What the web server runs on (the web server's own sources only).
    Services& GetServices() { return *services_; }

    // The upload directory "webserver.upload.path", where the pages' uploads wait to be applied.
    const std::filesystem::path& GetUploadDir() const { return uploadDir_; }

private:
    // Websocket handlers, run on the websocket thread. The validate handler admits a connection
    // only with the cookie of an authenticated, unexpired session and an Origin (when sent) that
    // names the request's host; an admitted connection keeps its session alive until it ends.
    // Open connections are pinged; one that does not answer in time is closed.
    bool on_validate(const std::weak_ptr<void>& hdl);
    void on_open(const std::weak_ptr<void>& hdl);
    void on_close(const std::weak_ptr<void>& hdl);
    void on_fail(const std::weak_ptr<void>& hdl);
    void on_message(const std::weak_ptr<void>& hdl, const std::string& payload, bool binary);
    // A page that did not answer its ping in time is closed.
    void on_pong_timeout(const std::weak_ptr<void>& hdl);
    // Pings every open page, then again after the ping interval.
    void PingOpenPages();
    void ForgetConnection(const std::weak_ptr<void>& hdl);
    // Sends the text to every open page but `except`; the number of pages it reached.
    std::size_t SendToOpenPages(const std::string& payload, bool binary, const std::weak_ptr<void>& except = {});
    // The client address of a websocket connection, through the proxy.
    std::string WebSocketClient(const std::weak_ptr<void>& hdl);

    // The parts of CoreConfigured.
    void StartHttpBackend();
    bool StartWebSocketListener();
    void StartProxy();
    void StartWebSocketThread();
    // Binds again, once its back-off has passed, what CoreConfigured could not bind: the public
    // port's proxy and the websocket listener (which then gets its thread and the proxy's
    // upgrades). Run by Process.
    void RetryListeners();
    void SubscribeMetrics();
    void StartFormulaSidecar();
    void LogReadOnlyWeb() const;

    std::unique_ptr<Services> services_;
    std::mutex requestLock_;
    Gateway::Web::SessionTable sessions_;
    Gateway::Web::WebSwitches switches_;
    Gateway::Web::WebPaths paths_;
    std::shared_ptr<log4cxx::WebSocketAppender> appender_;
    log4cxx::LevelPtr rootLevelAtConfigure_;
    std::chrono::system_clock::time_point configureTime_;
    boost::posix_time::ptime startUtc_;
    boost::posix_time::ptime startLocal_;
    std::atomic<uint16_t> httpPort_{0};
    std::atomic<unsigned> wsPort_{81};
    std::atomic<unsigned> publicPort_{0};
    bool startedListeners_ = false;  // CoreConfigured tried to bind the public and websocket ports
    // The address the proxy listens on: that of the public port's interface (web/WebProxy.h).
    std::string listenAddress_ = "0.0.0.0";
    std::vector<Gateway::Database::DbObject*>* gatewayObjects_ = nullptr;
    std::filesystem::path uploadDir_;
    mutable std::mutex simulationLock_;
    libcpp::Timer simulationTimer_{kSimulationTimeoutMs};
    bool simulationActive_ = false;
    std::unique_ptr<simhist::Recorder> recorder_;
    std::unique_ptr<Gateway::Web::SimulationState> simulation_;
    Gateway::Web::BufferCleanupThread cleanup_;
    std::once_flag setupIndexOnce_;
    std::shared_ptr<TjInfoModel> setupIndex_;
    mutable std::mutex setupIndexMutex_;
};
