#pragma once
// One HTTP request of the web server (included by the web server's own sources only): the
// record the daemon keeps for it from the URI log to its completion, and what a handler is
// given to answer it.
#include <microhttpd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class WebServer;

namespace Gateway::Web {

class UploadFile;

// What a request may upload (set when its POST is prepared, then by the POST iterator).
enum UploadKind : uint32_t {
    kUploadAccepted = 0,  // accepted, none started
    kUploadSetup = 1,
    kUploadFirmware = 2,
    kUploadSimHistory = 3,
    kUploadNone = 4,  // this request accepts no upload
};

// The record of one request, made by uri_logger and freed by request_completed.
struct ConnectionInfo {
    ConnectionInfo();
    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;
    // Destroys the POST processor and drops an upload that was not committed.
    ~ConnectionInfo();

    std::string uri;  // the whole request URI as received, query string included
    MHD_PostProcessor* postProcessor = nullptr;
    uint32_t uploadKind = kUploadNone;
    std::unique_ptr<UploadFile> upload;
    WebServer* server = nullptr;  // set when its POST is prepared
    bool postStarted = false;
    bool headerChecked = false;  // its framing and size were checked (at the handler's first call)
    // Form fields of a POST.
    std::string addressUp, value, action, token, id, type, number, message;
    // The session id named by the digest header's "opaque" parameter (the first one seen).
    std::string opaque;
    // The request's session, empty until the session step admitted it.
    std::string sessionId;
    // The client the request comes from (through the proxy: the proxy's client).
    std::string client;
};
using connection_info = ConnectionInfo;

// What a handler answers from.
struct HttpRequest {
    MHD_Connection* connection;
    WebServer& server;
    ConnectionInfo& info;
    std::string path;  // as the daemon gives it: decoded, without the query string
    std::string sessionId;
};

// The longest session id taken from a digest header, and how much of the header is looked at.
inline constexpr std::size_t kMaxOpaqueLength = 32;
inline constexpr std::size_t kMaxAuthorizationScan = 1023;

// The session id a digest "Authorization" header names as its opaque value: the text from 8
// characters after the word "opaque" (past `opaque="`) to the next double quote, at most 32
// characters; empty when the first 1023 characters hold no "opaque" or no closing quote.
std::string OpaqueOfAuthorization(std::string_view header);

// Keeps the opaque of an "Authorization" header's value in the record, unless the record holds
// one already.
void read_opaque(ConnectionInfo& record, std::string_view header);

}  // namespace Gateway::Web
