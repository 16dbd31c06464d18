/*
 * Judges from raw header strings whether a request comes from a page of this host, and picks
 * session ids out of a cookie header. FromOwnPage hands the origin, or else the referer cut down
 * to scheme and authority, to OriginNamesHost, which compares both sides once Authority has
 * brought them to one form. The functions share no state.
 */
#include "web/WsAdmission.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cctype>

namespace Gateway::Web {

std::vector<std::string> SessionCookies(const std::string& header) {
    std::vector<std::string> ids;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        const std::size_t first = pair.find_first_not_of(' ');
        pair.erase(0, first == std::string::npos ? pair.size() : first);
        // A pair shorter than the name compares unequal without throwing. The match is exact, so
        // "session_id=" or a blank before the equals sign is passed over.
        if (pair.compare(0, 11, "SESSION_ID=") == 0) {
            std::string value = pair.substr(11);
            const std::size_t last = value.find_last_not_of(' ');
            value.erase(last == std::string::npos ? 0 : last + 1);
            if (!value.empty()) ids.push_back(value);
        }
        // Behind the last pair this is one past the header's size, which ends the loop.
        at = end + 1;
    }
    return ids;
}

namespace {

// "host[:port]" in lower case with the port made explicit.
std::string Authority(std::string text, const char* defaultPort) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t bracket = text.rfind(']');
    const std::size_t colon = text.rfind(':');
    // A colon before the closing bracket belongs to an IPv6 address: "[::1]" gets the default
    // port, "[::1]:8080" keeps its own.
    const bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!hasPort) text += std::string(":") + defaultPort;
    return text;
}

}  // namespace

bool OriginNamesHost(const std::string& origin, const std::string& host, bool tls) {
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string::npos || host.empty()) return false;
    const std::string kind = origin.substr(0, scheme);
    const char* originPort = boost::iequals(kind, "https") ? "443" : boost::iequals(kind, "http") ? "80" : nullptr;
    if (originPort == nullptr) return false;
    std::string authority = origin.substr(scheme + 3);
    const std::size_t path = authority.find('/');
    if (path != std::string::npos) authority.erase(path);
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    return Authority(authority, originPort) == Authority(host, tls ? "443" : "80");
}

bool FromOwnPage(const std::string& origin, const std::string& referer, const std::string& host, bool tls) {
    if (!origin.empty()) return OriginNamesHost(origin, host, tls);
    if (referer.empty()) return true;
    // The page's address up to its path, query or fragment.
    const std::size_t scheme = referer.find("://");
    if (scheme == std::string::npos) return false;
    return OriginNamesHost(referer.substr(0, referer.find_first_of("/?#", scheme + 3)), host, tls);
}

}  // namespace Gateway::Web
