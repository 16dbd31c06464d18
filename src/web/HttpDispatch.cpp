// The HTTP side of the web server: the daemon's callbacks, the session step of every request,
// the preparation of POSTs and the GET table.
#include "web/HttpDaemon.h"
#include "web/HttpFraming.h"
#include "web/HttpHandlers.h"
#include "web/HttpResponses.h"
#include "web/HttpSession.h"
#include "web/HttpSide.h"
#include "web/WebServer.h"
#include "web/WsAdmission.h"

#include "runtime/SysCall.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace Gateway::Web {

namespace {

constexpr const char kSimHistPrefix[] = "/api/simhist/";
constexpr std::size_t kPostBufferSize = 1024;

// Writes the system information page anew (at most once a minute), then sends it.
MHD_Result SendInfoPage(const HttpRequest& request) {
    WebServer& server = request.server;
    const WebPaths& paths = server.GetPaths();
    HttpSide& http = server.Http();
    {
        std::lock_guard<std::mutex> lock(http.infoMutex);
        const auto now = std::chrono::steady_clock::now();
        if (!http.infoWritten || now - *http.infoWritten >= HttpSide::kInfoPageInterval) {
            http.infoWritten = now;
            std::error_code ignored;
            fs::remove(paths.wwwDir / "info.html", ignored);
            const libcpp::CommandResult result = libcpp::RunCommand({paths.infoScript.string()});
            if (result.exitCode != 0)
                LOG4CXX_WARN(server.GetLogger(), "System information script " << paths.infoScript.string()
                                                                                << " ended with " << result.exitCode);
        }
    }
    return send_file(request, paths.wwwDir, "/info.html");
}

MHD_Result SendIndex(const HttpRequest& r) { return send_file(r, r.server.GetPaths().homeDir, "/index.html"); }
MHD_Result SendHomeFile(const HttpRequest& r) { return send_file(r, r.server.GetPaths().homeDir, r.path); }
MHD_Result SendConsoleLogFile(const HttpRequest& r) { return send_file(r, r.server.GetPaths().consoleLogDir, r.path); }
MHD_Result SendFirmwarePage(const HttpRequest& r) { return send_file(r, r.server.GetPaths().wwwDir, "/firmware.html"); }

// The system log is a fixed name of the program's choice: it is served wherever a link takes it.
MHD_Result SendSyslog(const HttpRequest& r) {
    return send_file(r, r.server.GetPaths().syslogDir, "/messages", FileLinks::Follow);
}

MHD_Result SendSvgScreen(const HttpRequest& r) {
    const std::size_t slash = r.path.rfind('/');
    return send_file(r, r.server.GetPaths().svgScreensDir, r.path.substr(slash + 1));
}

MHD_Result SendSetupArchive(const HttpRequest& r) {
    const char* file = SetupArchiveOf(r.path);
    if (file == nullptr) return MHD_NO;
    return send_file(r, r.server.GetPaths().setupArchiveDir, file);
}

enum class Match { Equals, Contains, BeginsWith, DoesNotBeginWith };

struct GetRule {
    Match match;
    const char* pattern;
    bool (*allowed)(const WebSwitches&);  // null: always
    MHD_Result (*answer)(const HttpRequest&);
};

bool Logging(const WebSwitches& s) { return s.logging; }
bool Events(const WebSwitches& s) { return s.events; }
bool Configuration(const WebSwitches& s) { return s.configuration; }
bool Syslog(const WebSwitches& s) { return s.syslog; }
bool GeneralInfo(const WebSwitches& s) { return s.generalInfo; }
bool FileTransfer(const WebSwitches& s) { return s.FileTransferAllowed(); }

// The GET table: the first rule that matches the path decides; a rule whose switch is off
// answers no, so that the daemon closes the connection without an answer.
const GetRule kGetRules[] = {
    {Match::Equals, "/vx3log.xml", Logging, send_consoleLogXml},
    {Match::Equals, "/vx3error.xml", Logging, send_errorLogXml},
    {Match::Contains, "/websocket.txt", nullptr, send_webSocketPort},
    {Match::Equals, "/vx3config.xml", Configuration, send_configXml},
    {Match::Equals, "/vx3event.xml", Events, send_gwEvent},
    {Match::Equals, "/lastvalues.xml", Events, send_gwLastValues},
    {Match::Equals, "/vx3token.xml", Events, send_tokenXml},
    {Match::Equals, "/cls.json", nullptr, send_clsJson},
    {Match::Equals, "/", nullptr, SendIndex},
    {Match::Equals, "/console.log", Logging, SendConsoleLogFile},
    {Match::Equals, "/error.log", Logging, SendConsoleLogFile},
    {Match::Equals, "/events.csv", Logging, SendConsoleLogFile},
    {Match::Contains, "console", Logging, SendConsoleLogFile},
    {Match::Contains, "events", Logging, SendConsoleLogFile},
    {Match::Contains, "error", Logging, SendConsoleLogFile},
    {Match::Equals, "/syslog", Syslog, SendSyslog},
    {Match::Equals, "/info.html", GeneralInfo, SendInfoPage},
    {Match::Equals, "/firmware.html", GeneralInfo, SendFirmwarePage},
    {Match::Contains, "/svg/screens/", nullptr, SendSvgScreen},
    {Match::BeginsWith, "/setup.", FileTransfer, SendSetupArchive},
    {Match::DoesNotBeginWith, kSimHistPrefix, nullptr, SendHomeFile},
    {Match::BeginsWith, kSimHistPrefix, nullptr, answer_simhist},
};

bool Matches(const GetRule& rule, const std::string& path) {
    switch (rule.match) {
        case Match::Equals: return path == rule.pattern;
        case Match::Contains: return path.find(rule.pattern) != std::string::npos;
        case Match::BeginsWith: return path.rfind(rule.pattern, 0) == 0;
        case Match::DoesNotBeginWith: return path.rfind(rule.pattern, 0) != 0;
    }
    return false;
}

MHD_Result DispatchGet(const HttpRequest& request) {
    for (const GetRule& rule : kGetRules) {
        if (!Matches(rule, request.path)) continue;
        if (rule.allowed != nullptr && !rule.allowed(request.server.GetSwitches())) return MHD_NO;
        return rule.answer(request);
    }
    return MHD_NO;
}

// Whether a POST comes from a page of this unit (or from a client that is no browser).
bool PostFromOwnPage(MHD_Connection* connection, WebServer& server, const std::string& path) {
    const auto header = [connection](const char* name) {
        const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
        return value == nullptr ? std::string() : std::string(value);
    };
    const std::string origin = header(MHD_HTTP_HEADER_ORIGIN);
    const std::string referer = header(MHD_HTTP_HEADER_REFERER);
    if (FromOwnPage(origin, referer, header(MHD_HTTP_HEADER_HOST), server.GetSwitches().tls)) return true;
    LOG4CXX_INFO(server.GetLogger(), "POST of " << path << " refused: it comes from "
                                                << (origin.empty() ? referer : origin) << ", not from this host");
    return false;
}

// Under the request lock, on the first call of a POST: only "/filepost" (with file transfer
// allowed) and "/api/simhist/upload" (in simulation mode) accept an upload; every POST gets a
// POST processor. False: the request is closed without an answer.
bool PreparePost(MHD_Connection* connection, WebServer& server, ConnectionInfo& record, const std::string& path) {
    const bool filePost = path == "/filepost";
    const bool archivePost = path == "/api/simhist/upload";
    if (filePost && !server.GetSwitches().FileTransferAllowed()) return false;
    if (archivePost && !server.IsSimulationActive()) return false;
    if (AcceptsUpload(path) && record.uploadKind == kUploadNone) record.uploadKind = kUploadAccepted;
    record.server = &server;
    record.postProcessor = MHD_create_post_processor(connection, kPostBufferSize, &post_iterator, &record);
    return record.postProcessor != nullptr;
}

// The header fields the daemon parsed, in order, and the bytes of the header they came in.
struct ParsedHeader {
    std::vector<HeaderField> fields;
    std::size_t bytes = 0;
};

MHD_Result CollectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& header = *static_cast<ParsedHeader*>(cls);
    const std::string_view name = key == nullptr ? std::string_view() : std::string_view(key);
    const std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
    header.fields.push_back({name, text});
    header.bytes += name.size() + text.size() + 4;  // ": " and the line end
    return MHD_YES;
}

// The status a request is refused with before anything else is done (0: none): a header longer
// than the proxy reads of a connection's first request (a later request of the connection comes
// straight through), or a framing that a reader in front of the unit could take otherwise.
unsigned RequestRefusal(MHD_Connection* connection, const char* method, const char* version,
                        const ConnectionInfo& record) {
    ParsedHeader header;
    header.bytes = (method == nullptr ? 0 : std::strlen(method)) + record.uri.size() +
                   (version == nullptr ? 0 : std::strlen(version)) + 6;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectField, &header);
    if (header.bytes > WebProxyRouting::kMaxHeaderBytes) return 431;
    return FramingRefusal(header.fields, version != nullptr && std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0);
}

MHD_Result Answer(WebServer& server, MHD_Connection* connection, const char* url, const char* method,
                  const char* version, const char* upload_data, size_t* upload_data_size, ConnectionInfo& record) {
    if (!record.headerChecked) {
        record.headerChecked = true;
        if (const unsigned refused = RequestRefusal(connection, method, version, record)) {
            LOG4CXX_DEBUG(server.GetLogger(), "Request refused with " << refused
                                                                      << ": its header is too long or frames its body "
                                                                         "ambiguously");
            return SendRefusal(connection, refused);
        }
    }
    const std::string path = url == nullptr ? std::string() : std::string(url);
    const std::string verb = method == nullptr ? std::string() : std::string(method);
    const bool firstCall = record.sessionId.empty();
    if (firstCall && verb == "POST" && !PostFromOwnPage(connection, server, path)) {
        // Before any session is found: a browser sends the operator's cookie or cached digest
        // credentials along with another site's form, too.
        return SendPage(connection, MHD_HTTP_FORBIDDEN, kNakPage);
    }
    if (firstCall) {
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &header_iterator, &record);
        SessionStep step;
        {
            std::lock_guard<std::mutex> lock(server.RequestLock());
            step = get_session(connection, server, record, verb);
            if (!step.sessionId.empty()) {
                record.sessionId = step.sessionId;
                if (verb == "POST" && !PreparePost(connection, server, record, path)) return MHD_NO;
            }
        }
        if (record.sessionId.empty()) return AnswerWithoutSession(connection, server, step);
    }

    // HEAD is answered as GET; the daemon sends its header without the body.
    if (verb != "GET" && verb != "HEAD" && verb != "POST") {
        LOG4CXX_DEBUG(server.GetLogger(), "Unexpected method:" << verb);
        return SendMethodRefusal(connection, verb);
    }
    if (firstCall)
        LOG4CXX_DEBUG(server.GetLogger(), "New " << verb << " for " << path << " using version "
                                                 << (version == nullptr ? "" : version));

    const HttpRequest request{connection, server, record, path, record.sessionId};
    if (verb == "POST") {
        if (*upload_data_size != 0) {
            const MHD_Result result = MHD_post_process(record.postProcessor, upload_data, *upload_data_size);
            *upload_data_size = 0;
            return result;
        }
        if (!record.postStarted) {
            record.postStarted = true;
            return MHD_YES;
        }
        return execute_post(request);
    }
    return DispatchGet(request);
}

}  // namespace

MHD_Result answer_to_connection(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, size_t* upload_data_size,
                                void** con_cls) {
    WebServer& server = *static_cast<WebServer*>(cls);
    auto* record = static_cast<ConnectionInfo*>(*con_cls);
    if (record == nullptr) {
        LOG4CXX_DEBUG(server.GetLogger(), "No connection data");
        return MHD_NO;
    }
    try {
        return Answer(server, connection, url, method, version, upload_data, upload_data_size, *record);
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(server.GetLogger(), "HTTP request " << record->uri << " failed: " << e.what());
        return MHD_NO;
    }
}

}  // namespace Gateway::Web
