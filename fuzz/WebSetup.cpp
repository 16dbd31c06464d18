// The web server's outside input before any backend sees it: its Protocol element as the setup
// gives it (switches, TLS, user and password, websocket port), and the request header bytes by
// which the public proxy chooses a backend.
#include "FuzzSupport.h"

#include "web/ProxyRouting.h"
#include "web/WebSetup.h"
#include "xmlconfig/XMLNodeExt.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string text = lumox::fuzz::Text(data, size);
    Gateway::WebProxyRouting::IsWebsocketUpgrade(
        std::string_view(text).substr(0, Gateway::WebProxyRouting::kMaxHeaderBytes));
    const XmlConfig::XMLNodeExt node(XMLNode::parseString(text.c_str()));
    Gateway::Web::ReadWebSwitches(node);
    Gateway::Web::ReadWebSocketPort(node);
    return 0;
}
