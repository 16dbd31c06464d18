#pragma once
// What the opening handshake of a page's websocket and a POST are admitted by: the session
// cookies of the "Cookie" header and whether the "Origin" (or "Referer") names the host the page
// asked for.
#include <string>
#include <vector>

namespace Gateway::Web {

// Every non-empty SESSION_ID value of a "Cookie" header, in order.
std::vector<std::string> SessionCookies(const std::string& header);
// Whether an Origin ("http" or "https", case aside, with no user part) names the Host header's
// host and port (the scheme's default port when none is given).
bool OriginNamesHost(const std::string& origin, const std::string& host, bool tls);
// Whether a request that changes something comes from a page of this host: its "Origin" names
// the Host when it is sent (a "null" origin names none); without one its "Referer" does when it
// is sent; a request with neither (a client that is no browser) passes. A page of another site
// cannot keep a browser from sending its origin with a POST or a websocket upgrade.
bool FromOwnPage(const std::string& origin, const std::string& referer, const std::string& host, bool tls);

}  // namespace Gateway::Web
