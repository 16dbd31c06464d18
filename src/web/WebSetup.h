#pragma once
// What the web server reads from its setup node and from the settings: the switches that open
// pages and functions, TLS, the web user, the directories, and the websocket backend port.
#include "web/WebUser.h"

#include <filesystem>
#include <optional>
#include <string>

namespace XmlConfig {
class XMLNodeExt;
}

namespace Gateway::Web {

struct WebSwitches {
    bool logging = false;         // "EnableLogging"
    bool syslog = false;          // "EnableSyslog"
    bool events = false;          // "EnableEvents"
    bool generalInfo = false;     // "EnableGenInfo"
    bool configuration = false;   // "EnableConfig"
    bool customContent = false;   // "CustomContent"
    bool sms = false;             // "EnableSms"
    bool webConfiguration = false;  // "EnableConfig", read again
    // Controls and file transfer as the setup asks for them.
    bool forbidOutputsSet = false;       // "ForbidOutputs"
    bool forbidFileTransferSet = false;  // "ForbidFileTransfer"
    bool tls = false;                    // "EnableSSL"
    bool generateKeys = false;           // its attribute "GenKeyAndCert"
    std::optional<WebUser> user;         // "User" and "Password"

    // Without a user the web is read-only: both count as set.
    bool ReadOnly() const { return !user.has_value(); }
    bool ForbidOutputs() const { return forbidOutputsSet || ReadOnly(); }
    bool ForbidFileTransfer() const { return forbidFileTransferSet || ReadOnly(); }
    bool FileTransferAllowed() const { return !ForbidFileTransfer(); }
    bool AuthenticationEnabled() const { return user.has_value(); }
};

// Reads the switches from the web server's protocol node. Child elements are found without
// regard to case; their text is true when exactly "1" or "true". "User" and "Password" are the
// first CDATA sections of those elements: a user exists when both are there; its name is kept
// to kMaxUserNameLength characters and its password only as HA1 over the realm.
WebSwitches ReadWebSwitches(const XmlConfig::XMLNodeExt& protocolNode);

struct WebPaths {
    std::filesystem::path errorLogDir;    // "log.var.path"
    std::filesystem::path consoleLogDir;  // "log.lumox.path"
    std::filesystem::path wwwDir;         // "www.path"
    std::filesystem::path homeDir;        // "www.path"
    std::string setupXmlPath;             // "conf.xml.path"
    std::filesystem::path svgScreensDir;  // "svg.screens.path", else www/svg/screens
    std::filesystem::path certDir;        // "ssl.server.cert.path"
    std::filesystem::path keyDir;         // "ssl.server.keys.path"
    std::filesystem::path simHistoryRoot;  // "path.sim.history"
    std::filesystem::path setupArchiveDir;  // "etc.lumox.path": the setup archives
    std::filesystem::path syslogDir;        // "webserver.syslog.path": the system log "messages"
    std::filesystem::path infoScript;       // "webserver.info-script.path": writes "info.html"
};

// The directory settings, in the order the web server reads them.
WebPaths ReadWebPaths();

// The websocket backend port the setup asks for: the first element, depth first from the node
// itself, whose attribute "n" is exactly "WebSocketPort", with its attribute "v" as an unsigned
// decimal number; 0 when there is none, it has no "v", or "v" is no number or 0.
unsigned ReadWebSocketPort(const XmlConfig::XMLNodeExt& protocolNode);

// Where the root element of a setup XML text begins: past a byte order mark, white space, the
// declaration, processing instructions, comments and a document type; the text's size when no
// element follows.
std::size_t RootElementOffset(const std::string& xml);

}  // namespace Gateway::Web
