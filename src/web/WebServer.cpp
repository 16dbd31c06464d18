/*
 * Builds the web server protocol, runs its periodic work and takes it down again. The constructor
 * wires the websocket callbacks and message families but opens no port. From then on the channel
 * drives Process, which ends an overdue simulation, retries listeners and expires sessions. The
 * destructor stops the users of shared state before it frees that state, so the order of its steps
 * matters. The simulation flag and the session table each have their own mutex, while the daemon
 * and proxy pointers are atomics that other threads may read.
 */
#include "web/WebServer.h"

#include "protocol/ChannelIface.h"
#include "protocol/Clock.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "database/Database.h"
#include "web/SetupText.h"
#include "web/SimulationState.h"
#include "web/WebServerRegistration.h"
#include "web/WebServerServices.h"
#include "web/WebSocketAppender.h"
#include "web/WebSocketServer.h"
#include "webformula/SimHistRecorder.h"
#include "xmlconfig/TjInfoModel.h"

#include <boost/asio/post.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <log4cxx/logger.h>

#include <malloc.h>

#include <cstdlib>

using boost::posix_time::ptime;

// The one copy of the websocket server's connection and endpoint code (web/WebSocketServer.h).
template class websocketpp::connection<websocketpp::config::deflate_server_config>;
template class websocketpp::endpoint<websocketpp::connection<websocketpp::config::deflate_server_config>,
                                     websocketpp::config::deflate_server_config>;

WebServer::Services::Services() : ws(std::make_unique<Gateway::Web::WsServer>()) {}

WebServer::Services::~Services() = default;

WebServer::WebServer(ChannelIface* channel, CSetupProtocol* setup, const XmlConfig::XMLNodeExt& node)
    : Channel2Protocol(channel, setup, node),
      services_(std::make_unique<Services>()),
      simulation_(std::make_unique<Gateway::Web::SimulationState>()) {
    // The handlers below capture this, so the websocket thread must have ended before the object
    // goes; the destructor sees to that.
    Gateway::Web::WsServer& ws = *services_->ws;
    ws.init_asio();
    ws.set_validate_handler([this](websocketpp::connection_hdl hdl) { return on_validate(hdl); });
    ws.set_open_handler([this](websocketpp::connection_hdl hdl) { on_open(hdl); });
    ws.set_close_handler([this](websocketpp::connection_hdl hdl) { on_close(hdl); });
    ws.set_fail_handler([this](websocketpp::connection_hdl hdl) { on_fail(hdl); });
    ws.set_pong_timeout_handler([this](websocketpp::connection_hdl hdl, std::string) { on_pong_timeout(hdl); });
    ws.set_message_handler([this](websocketpp::connection_hdl hdl, Gateway::Web::WsServer::message_ptr message) {
        // The frame kind is reduced to one flag: true for a binary frame, false for anything else.
        on_message(hdl, message->get_payload(), message->get_opcode() == websocketpp::frame::opcode::binary);
    });
    Gateway::Web::WsDispatch& api = services_->api;
    Gateway::Web::AddSimulationFamilies(api);
    Gateway::Web::AddLiveDataFamilies(api);
    Gateway::Web::AddControlFamily(api);
    Gateway::Web::AddProtocolApiFamilies(api);
    Gateway::Web::AddSystemFamilies(api);
    Gateway::Web::AddLogFamilies(api);
    Gateway::Web::AddCaptureFamilies(api);
    Gateway::Web::InstallWebRequestHooks();
    startUtc_ = protocol::UtcNow();
    const boost::posix_time::ptime local =
        boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(startUtc_);
    // Drops the fraction of a second: a start at 12:34:56.789 is kept as 12:34:56 here, while
    // startUtc_ keeps its full precision.
    startLocal_ = boost::posix_time::ptime(local.date(), boost::posix_time::seconds(local.time_of_day().total_seconds()));
    SetLogger(channel->GetLogger());
}

WebServer::~WebServer() {
    simulation_->worker.Stop();  // its jobs use everything below
    // The regression thread works on this object through a reference, so it has to end before any
    // member is released.
    StopRegression();
    Gateway::Web::EndCapture(*this);
    services_->metrics.disconnect();
    Gateway::Web::ClearSetupText();
    if (appender_) {
        // Turning the threshold off and leaving the root logger keeps new log events away first;
        // only then is the sender emptied, because it captures this and uses the websocket server.
        appender_->setThreshold(log4cxx::Level::getOff());
        log4cxx::Logger::getRootLogger()->removeAppender(appender_);
        appender_->SetSender({});  // waits for a send in progress
    }
    cleanup_.Stop();
    // The proxy stops here but lives until the HTTP daemon has stopped: its requests still ask
    // it for their clients.
    if (services_->proxy) services_->proxy->stop();
    // The websocket endpoint is not thread-safe: while its thread runs, the listener is closed
    // on that thread; once no thread uses it, here.
    const auto stopWebSockets = [this] {
        websocketpp::lib::error_code ignored;
        if (services_->wsListening) services_->ws->stop_listening(ignored);
        // Stopping the endpoint makes its event loop return, which is what lets the join below
        // finish.
        services_->ws->stop();
    };
    if (services_->wsThread.joinable()) {
        // A thread cannot join itself. When the destructor runs on the websocket thread, the
        // thread is detached instead, since destroying a joinable std::thread would end the
        // process.
        if (services_->wsThread.get_id() == std::this_thread::get_id()) {
            stopWebSockets();
            services_->wsThread.detach();
        } else {
            boost::asio::post(services_->ws->get_io_service(), stopWebSockets);
            services_->wsThread.join();
            // Covers an event loop that had already returned before it reached the posted job.
            // After the join no other thread uses the endpoint, and the error of closing a closed
            // listener is ignored.
            stopWebSockets();
        }
    } else {
        stopWebSockets();
    }
    // The exchange empties the pointer before the daemon is stopped, so IsDaemonRunning already
    // reports false while the stop is in progress.
    if (MHD_Daemon* daemon = services_->daemon.exchange(nullptr)) MHD_stop_daemon(daemon);
    // No thread sends to a page any more: the web objects let their connections go while the
    // websocket server they belong to still exists.
    if (services_->objects) Gateway::Web::ForEachWebObject(*services_->objects, [](auto& object) {
        object.ClearSubscribers();
    });
    // Cleared before the proxy is destroyed, so that GetProxy returns null rather than a pointer
    // to a dead object.
    services_->proxyView.store(nullptr);
    services_->proxy.reset();
    LOG4CXX_INFO(GetLogger(), "Daemon stopped");
}

// Returns a point in UTC time, not a duration: a call at 10:00:00 gives 10:00:01 with
// authentication enabled and 10:00:05 without. Time-outs that Process checks are therefore noticed
// late by about that much.
ptime WebServer::TakeRequestedDelay() {
    const ptime now = protocol::UtcNow();
    return now + boost::posix_time::seconds(switches_.AuthenticationEnabled() ? 1 : 5);
}

// The cast cannot check its argument: it must point to exactly this vector type. Only the pointer
// is stored, so the vector has to outlive its use here.
void WebServer::SetLinkedObject(void* objects) {
    SetObjectList(static_cast<std::vector<Gateway::Database::DbObject*>*>(objects));
}

CProtocol::ProcessReturnValue WebServer::Process() {
    bool timedOut = false;
    {
        // The lock covers just the test. EndSimulation stops the regression run, which must not
        // happen with this lock held, so it is called after the block.
        std::lock_guard<std::mutex> lock(simulationLock_);
        timedOut = simulationActive_ && simulationTimer_.IsExpired();
    }
    if (timedOut) {
        LOG4CXX_INFO(GetLogger(), "Simulation timeout");
        EndSimulation(true);
    }
    // Without an HTTP backend the listener retries, the memory trim and the session expiry are all
    // skipped; the simulation time-out above is still handled.
    if (services_->daemon.load() == nullptr) return Nothing;
    RetryListeners();
    // What closed pages held (buffers, compression state, messages) and the documents of the
    // archives read go back to the system, not only to the allocator of the thread that freed it.
    if (services_->memoryLetGo.exchange(false)) malloc_trim(0);

    std::lock_guard<std::mutex> lock(requestLock_);
    const long r = random();
    for (const std::string& id :
         sessions_.ExpireIdle(protocol::UtcNow(), boost::posix_time::seconds(kSessionIdleSeconds))) {
        LOG4CXX_DEBUG(GetLogger(), "Session " << Gateway::Web::SessionLogName(id) << " timed out, r = " << r);
    }
    return Success;
}

void WebServer::Register() {
    Gateway::Database::Database& database = RegistrationDatabase();
    // A repeated call throws before the existing container is touched, so the objects already
    // registered stay in place.
    if (services_->objects) throw std::runtime_error("protocol objects registered twice");
    services_->objects = std::make_unique<Gateway::Web::WebObjectsAccess>(
        database.GetObjectLocator(), database.GetMainLatestValues(), database.GetOutputsLatestValues());
    RegisterObjects(*services_->objects, true);
}

// Takes the simulation lock itself. Code that already holds it must call SimulationActiveLocked
// instead, because the mutex is not recursive.
bool WebServer::IsSimulationActive() const {
    std::lock_guard<std::mutex> lock(simulationLock_);
    return simulationActive_;
}

bool WebServer::IsDaemonRunning() const { return services_->daemon.load() != nullptr; }

bool WebServer::IsWebSocketListening() const { return services_->wsListening; }

Gateway::WebProxy* WebServer::GetProxy() const { return services_->proxyView.load(); }

Gateway::Web::HttpSide& WebServer::Http() { return services_->http; }

std::shared_ptr<const std::string> WebServer::SetupText() { return Gateway::Web::GetSetupText(); }

// Null until load_setup_index has succeeded. The lock protects the read of the pointer, not the
// use of the model afterwards.
const TjInfoModel* WebServer::GetSetupIndex() const {
    std::lock_guard<std::mutex> lock(setupIndexMutex_);
    return setupIndex_.get();
}

namespace Gateway::Web {

void RegisterWebServer() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_WEBSERVER,
                              [](const ProtocolFactory::Arguments& arguments) -> CProtocol* {
                                  // Nothing here keeps or deletes the new object; it is handed to
                                  // the factory's caller as a raw pointer.
                                  return new WebServer(arguments.channel, arguments.setupProtocol, arguments.node);
                              });
}

}  // namespace Gateway::Web
