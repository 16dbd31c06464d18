/*
 * Turns the web server's setup node and the path settings into plain structs and values. The
 * functions keep no state between calls, so a result is a snapshot and a later change shows only
 * when it is read again. ReadWebSocketPort and RootElementOffset report a missing answer by a
 * special value, 0 and the text's size, rather than by throwing.
 */
#include "web/WebSetup.h"

#include "runtime/Settings.h"
#include "xmlconfig/Convert.h"
#include "xmlconfig/SetupNode.h"
#include "xmlconfig/XMLNodeExt.h"

#include <cerrno>
#include <cstdlib>

namespace Gateway::Web {

namespace {

bool Switch(const XmlConfig::XMLNodeExt& node, const char* name) {
    return XmlConfig::IsTrue(node.GetChild(name).getText());
}

// The content of the element's first CDATA section; none when it has none.
std::optional<std::string> FirstCdata(const XmlConfig::XMLNodeExt& element) {
    if (element.isEmpty() || element.nClear() == 0) return std::nullopt;
    const XMLClear clear = element.getClear(0);
    if (clear.value == nullptr) return std::nullopt;
    return std::string(clear.value);
}

}  // namespace

WebSwitches ReadWebSwitches(const XmlConfig::XMLNodeExt& node) {
    WebSwitches s;
    s.logging = Switch(node, "EnableLogging");
    s.syslog = Switch(node, "EnableSyslog");
    s.events = Switch(node, "EnableEvents");
    s.generalInfo = Switch(node, "EnableGenInfo");
    s.configuration = Switch(node, "EnableConfig");
    s.customContent = Switch(node, "CustomContent");
    s.sms = Switch(node, "EnableSms");
    s.forbidOutputsSet = Switch(node, "ForbidOutputs");
    s.forbidFileTransferSet = Switch(node, "ForbidFileTransfer");
    s.webConfiguration = Switch(node, "EnableConfig");

    const XmlConfig::XMLNodeExt ssl = node.GetChild("EnableSSL");
    const char* sslText = ssl.isEmpty() ? nullptr : ssl.getText();
    if (sslText != nullptr) {
        s.tls = StringToBool(sslText);
        if (s.tls) s.generateKeys = StringToBool(ssl.getAttribute("GenKeyAndCert"));
    }

    const std::optional<std::string> user = FirstCdata(node.GetChild("User"));
    // A user needs both CDATA sections; with either one missing s.user stays empty and
    // WebSwitches::ReadOnly turns true.
    if (user) {
        std::optional<std::string> password = FirstCdata(node.GetChild("Password"));
        if (password) {
            WebUser web;
            web.name = user->substr(0, kMaxUserNameLength);
            // Hashes the shortened name, so that name and HA1 belong together; a hash over the
            // full name would not match web.name.
            web.ha1 = DigestHa1(web.name, kDigestRealm, *password);
            password->assign(password->size(), '\0');
            s.user = std::move(web);
        }
    }
    return s;
}

WebPaths ReadWebPaths() {
    auto& settings = System::Settings::Instance();
    WebPaths p;
    p.errorLogDir = settings.GetPath("log.var.path");
    p.consoleLogDir = settings.GetPath("log.lumox.path");
    p.wwwDir = settings.GetPath("www.path");
    p.homeDir = p.wwwDir;
    p.setupXmlPath = settings.GetString("conf.xml.path");
    p.svgScreensDir = settings.HasValue("svg.screens.path") ? settings.GetPath("svg.screens.path")
                                                            : p.wwwDir / "svg/screens";
    p.certDir = settings.GetPath("ssl.server.cert.path");
    p.keyDir = settings.GetPath("ssl.server.keys.path");
    p.simHistoryRoot = settings.GetPath("path.sim.history");
    p.setupArchiveDir = settings.GetPath("etc.lumox.path");
    p.syslogDir = settings.GetPath("webserver.syslog.path");
    p.infoScript = settings.GetPath("webserver.info-script.path");
    return p;
}

unsigned ReadWebSocketPort(const XmlConfig::XMLNodeExt& protocolNode) {
    const XmlConfig::XMLNodeExt element = protocolNode.FindByAttribute("n", "WebSocketPort", -1);
    if (element.isEmpty()) return 0;
    const char* text = element.getAttribute("v");
    // strtoul would accept leading white space and a sign, and turn "-1" into a huge number, so
    // the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "8090" gives 8090. "80x" leaves text after the number, "70000" is above the range, and a
    // number too big for unsigned long sets errno, so these give 0, which CoreConfigured takes as
    // not set.
    if (errno != 0 || *end != '\0' || value > 65535) return 0;
    return static_cast<unsigned>(value);
}

std::size_t RootElementOffset(const std::string& xml) {
    std::size_t at = xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (;;) {
        // Each round skips one construct. With a 21-character declaration, a newline and then the
        // root, at goes from 0 to 21, then past the newline to 22, where no prefix matches and 22
        // is returned.
        at = xml.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos) return xml.size();
        // The comment test must come before the "<!" test, which a comment would match as well and
        // then end at its first ">".
        const char* close = xml.compare(at, 4, "<!--") == 0 ? "-->"
                            : xml.compare(at, 2, "<?") == 0 ? "?>"
                            : xml.compare(at, 2, "<!") == 0 ? ">"
                                                            : nullptr;
        if (close == nullptr) return at;
        // The search starts past the opening, so that the dashes of "<!--" are not taken for part
        // of the closing "-->".
        const std::size_t end = xml.find(close, at + (close[0] == '-' ? 4 : 2));
        if (end == std::string::npos) return xml.size();
        at = end + std::char_traits<char>::length(close);
    }
}

}  // namespace Gateway::Web
