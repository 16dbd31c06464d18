#pragma once
// What the opening handshake of a page's websocket is admitted by: the session cookies of its
// "Cookie" header and whether its "Origin" names the host the page asked for.
#include <string>
#include <vector>

namespace Gateway::Web {

// Every non-empty SESSION_ID value of a "Cookie" header, in order.
std::vector<std::string> SessionCookies(const std::string& header);
// Whether an Origin ("http" or "https", case aside, with no user part) names the Host header's
// host and port (the scheme's default port when none is given).
bool OriginNamesHost(const std::string& origin, const std::string& host, bool tls);

}  // namespace Gateway::Web
