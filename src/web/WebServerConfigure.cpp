// Reading the web server's setup and settings.
#include "web/WebServer.h"

#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "runtime/Settings.h"
#include "setup/SetupIface.h"
#include "web/SetupText.h"
#include "web/WebServerServices.h"
#include "web/WebSocketAppender.h"
#include "web/WebSocketServer.h"
#include "web/ProxyTls.h"
#include "webformula/SimHistRecorder.h"
#include "xmlconfig/TjInfoModel.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <typeinfo>

namespace fs = std::filesystem;
namespace Web = Gateway::Web;

namespace {

// The public port of the web interface: the channel's port, which must be a TCP server.
unsigned PublicPortOf(ChannelIface* channel) {
    // Held as a shared pointer so that the port's setup stays alive while it is read. A channel
    // without an active port takes the same path as one with another kind of port: both end in
    // std::bad_cast.
    ChannelIface::PortSharedPtr port = channel->GetActivePort();
    const auto* server =
        port ? dynamic_cast<const Gateway::Port::Network::TcpIpServerSetup*>(port->GetSetup()) : nullptr;
    if (server == nullptr) throw std::bad_cast();
    return server->GetPortNumber();
}

}  // namespace

void WebServer::Configure(const XmlConfig::XMLNodeExt& node) {
    // The running clean-up thread serves as the mark of a finished configuration. It is started as
    // the last step, so a call that threw halfway does not count and Configure may be run again.
    if (cleanup_.IsRunning()) {
        LOG4CXX_WARN(GetSetupLogger(), "Web server configured already");
        return;
    }
    CProtocol::Configure(node);
    configureTime_ = std::chrono::system_clock::now();

    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    // An earlier call that failed after this point has left its appender on the root logger;
    // without the removal two appenders would be attached.
    if (appender_) root->removeAppender(appender_);
    appender_ = std::make_shared<log4cxx::WebSocketAppender>();
    // Only the outcome Sent counts as success; every other outcome of the send budget is reported
    // to the appender as false. The function captures this, which is why the destructor empties
    // it.
    appender_->SetSender([this](const std::weak_ptr<void>& hdl, const std::string& text) {
        return Web::WsSendBudget::Instance().Send(*services_->ws, hdl, text, websocketpp::frame::opcode::text) ==
               Web::WsSendBudget::Outcome::Sent;
    });
    root->addAppender(appender_);
    appender_->setThreshold(log4cxx::Level::getWarn());
    rootLevelAtConfigure_ = root->getLevel();

    // May throw std::bad_cast, which ends the configuration here with the appender already
    // attached. The port number is used below only to choose the names of the TLS files.
    const unsigned publicPort = PublicPortOf(GetChannel());
    ProtocolIdString("WebServer");

    if (GatewayIface* gateway = GetGateway()) {
        if (SetupIface* setup = gateway->GetSetup()) {
            // The setup is turned into text inside the callback, so that work is done only if the
            // callback is really called.
            Web::TakeSetupTextOnce([setup] { return setup->GetSetupNode().createXMLString(0); });
        }
    }

    paths_ = Web::ReadWebPaths();
    uploadDir_ = Gateway::System::Settings::Instance().GetPath("webserver.upload.path");
    LOG4CXX_INFO(GetSetupLogger(), "Home path: " << paths_.homeDir.string());

    switches_ = Web::ReadWebSwitches(node);
    LOG4CXX_INFO(GetSetupLogger(), "Enable SSL: " << switches_.tls);
    LOG4CXX_INFO(GetSetupLogger(), "GenKeyAndCert: " << switches_.generateKeys);
    if (switches_.tls) {
        const std::string stem = Gateway::TlsFileStem(switches_.generateKeys, publicPort);
        const fs::path cert = Gateway::TlsCertificateFile(paths_.certDir, stem);
        const fs::path key = Gateway::TlsKeyFile(paths_.keyDir, stem);
        LOG4CXX_INFO(GetSetupLogger(), "SSL cert: " << cert.string());
        LOG4CXX_INFO(GetSetupLogger(), "SSL key:  " << key.string());
        // With an error code the checks do not throw: a path that cannot be examined counts as
        // missing. A missing file only causes a warning, and the configuration goes on.
        std::error_code ec;
        if (!fs::exists(cert, ec) || !fs::exists(key, ec)) {
            LOG4CXX_WARN(GetSetupLogger(),
                         "SSL cert/key not found at configure time; S51https-cert should have generated them at boot.");
        }
    }
    if (!switches_.user) LogReadOnlyWeb();

    sessions_.AddFreeSlots(kSessionSlots);
    services_->http.unauthPerAddress =
        Gateway::System::Settings::Instance().GetUInt("webserver.sessions.unauth-per-address");
    // The websocket library's lines go to the child "WS" of the web server's logger.
    const LoggerPtr wsLogger = GetChildLogger(GetLogger(), "WS");
    // The library has separate channels for access and error lines; both are led to the same
    // logger.
    services_->ws->get_alog().SetLogger(wsLogger);
    services_->ws->get_elog().SetLogger(wsLogger);
    services_->maxAnonymousPages =
        Gateway::System::Settings::Instance().GetUInt("webserver.websocket.max-anonymous");
    // The open pages are pinged; one that does not answer in time is closed (on_pong_timeout).
    services_->pingIntervalMs =
        1000L * static_cast<long>(Gateway::System::Settings::Instance().GetUInt("webserver.websocket.ping-interval-sec"));
    // What waits for a page that does not read is bounded, for each page and for all of them.
    Web::WsSendBudget::Instance().SetBounds(
        std::size_t{1024} * Gateway::System::Settings::Instance().GetUInt("webserver.websocket.page-backlog-kib"),
        (std::size_t{1} << 20) * Gateway::System::Settings::Instance().GetUInt("webserver.websocket.total-backlog-mib"));
    // What chat each page, and all pages together, may have relayed a second.
    {
        auto& settings = Gateway::System::Settings::Instance();
        // The two rates are written under the connections mutex, so code that reads them while the
        // server runs has to hold it too. They are bytes per second as floating-point numbers: 64
        // KiB gives 65536.0.
        std::lock_guard<std::mutex> lock(services_->connectionsMutex);
        services_->chatPageBytes = 1024.0 * settings.GetUInt("webserver.websocket.chat-kib-per-sec");
        services_->chatTotalBytes = 1024.0 * settings.GetUInt("webserver.websocket.chat-total-kib-per-sec");
    }
    Web::WsSendBudget::Instance().SetLogger(GetLogger(), [this](const Web::WsConnectionPtr& page) {
        return WebSocketClient(std::weak_ptr<void>(page));
    });
    services_->ws->set_pong_timeout(
        1000L * static_cast<long>(Gateway::System::Settings::Instance().GetUInt("webserver.websocket.pong-timeout-sec")));

    {
        // A directory that exists already is no error, and a real failure is ignored: the recorder
        // is created either way and the configuration continues.
        std::error_code ignored;
        fs::create_directories(paths_.simHistoryRoot, ignored);
        auto& settings = Gateway::System::Settings::Instance();
        recorder_ = std::make_unique<simhist::Recorder>(paths_.simHistoryRoot, settings.GetUInt("simhist.max.sessions"),
                                                        settings.GetUInt("simhist.max.snapshots.per.session"));
    }

    setAsInitialized();

    auto& settings = Gateway::System::Settings::Instance();
    // Stays null when Access throws. The thread is started even then, so the check at the top of
    // Configure still recognises a configured server.
    Gateway::Database::Access* access = nullptr;
    try {
        access = Access();
    } catch (const std::exception&) {
        // Built without objects: nothing to trim.
    }
    // Keep this step last. Anything that can throw belongs before it, or a half-finished
    // configuration would be taken for a complete one. Register has to come before Configure for
    // the access to exist.
    cleanup_.Start(access, settings.GetUInt("webserver.buffer.cleanup.max-age-sec"),
                   settings.GetUInt("webserver.buffer.cleanup.interval-sec"), GetLogger());
}

void WebServer::LogReadOnlyWeb() const {
    LOG4CXX_WARN(GetSetupLogger(),
                 "No web user configured: the web interface is read-only (controls, uploads and simulation are "
                 "refused). Add the elements \"User\" and \"Password\" to the web server's Protocol element to "
                 "allow them.");
}

void WebServer::load_setup_index() {
    // Callers that arrive during the first load wait for it to finish. If the load throws, the
    // flag stays unset and the next caller runs it again; after a success the body never runs
    // again, so later changes to the file are not picked up.
    std::call_once(setupIndexOnce_, [this] {
        fs::path path = paths_.setupXmlPath;
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            const fs::path beside = path.parent_path() / "setup.xml";
            // The fallback replaces the path only when it exists. If /a/unit.xml is missing,
            // /a/setup.xml is tried; if that is missing too, the path stays /a/unit.xml, and the
            // error below names the configured file.
            if (fs::exists(beside, ec)) path = beside;
        }
        std::ifstream file(path, std::ios::binary);
        if (!file) throw std::runtime_error("cannot open setup xml: " + path.string());
        std::ostringstream text;
        text << file.rdbuf();
        const std::string xml = text.str();
        // The parser gets the text from the root element on, without what stands before it. The
        // model is built before the lock is taken, so GetSetupIndex never waits for the parsing,
        // and a model that fails to build leaves the index null.
        auto model = std::make_shared<TjInfoModel>(xml.c_str() + Web::RootElementOffset(xml));
        std::lock_guard<std::mutex> lock(setupIndexMutex_);
        setupIndex_ = std::move(model);
    });
}
