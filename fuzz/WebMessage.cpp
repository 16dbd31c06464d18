// What the websocket reads from a page: the admission of its opening handshake (the session
// cookies of the "Cookie" header, the "Origin" against the "Host") and each message, read as
// JSON into a tree and written back as a reply would be. The first line of the input is the
// Cookie header, the second the Origin, the third the Host, the rest the message.
#include "FuzzSupport.h"

#include "web/WsAdmission.h"
#include "web/WsJson.h"

#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <string>

namespace {

std::string NextLine(std::string& text) {
    const std::size_t newline = text.find('\n');
    std::string line = text.substr(0, newline);
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    std::string text = lumox::fuzz::Text(data, size);
    const std::string cookie = NextLine(text);
    const std::string origin = NextLine(text);
    const std::string host = NextLine(text);

    for (const std::string& id : Gateway::Web::SessionCookies(cookie))
        if (id.empty()) __builtin_trap();
    Gateway::Web::OriginNamesHost(origin, host, false);
    Gateway::Web::OriginNamesHost(origin, host, true);

    try {
        const boost::property_tree::ptree tree = Gateway::Web::ParseJsonTree(text);
        tree.get<std::string>("type", "");
        tree.get<std::string>("topic", "");
        Gateway::Web::JsonLine(tree);
    } catch (const std::exception&) {
        // Not JSON, or a tree the writer refuses: the page gets no answer.
    }
    std::string quoted;
    Gateway::Web::AppendJsonString(quoted, text);
    return 0;
}
