/*
 * Searches received bytes for the websocket upgrade text, whatever its case.
 */
#include "web/ProxyRouting.h"

#include <algorithm>
#include <cctype>

namespace Gateway::WebProxyRouting {

bool IsWebsocketUpgrade(std::string_view bytes) {
    static constexpr std::string_view kNeedle = "upgrade: websocket";
    // Only the received byte is lowered; the needle must stay lower case.
    const auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    };
    return std::search(bytes.begin(), bytes.end(), kNeedle.begin(), kNeedle.end(), same) != bytes.end();
}

}  // namespace Gateway::WebProxyRouting
