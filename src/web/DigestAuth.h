#pragma once
// The digest "Authorization" header a client answers a challenge with: its parameters, whether
// its response is the one the user's credentials make, and its count.
#include "web/WebUser.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Gateway::Web {

// The parameters of a digest "Authorization" header value: name=token or name="quoted string"
// after the word "Digest", separated by commas; names in lower case. Empty when it is no digest
// header (or a quoted string does not end).
std::map<std::string, std::string> DigestParameters(std::string_view header);

// Whether the parameters carry the user's name, the realm, the request's URI and a response that
// the user's HA1 makes with its nonce (qop "auth" or none, MD5). The response is compared in
// constant time.
bool DigestResponseMatches(const std::map<std::string, std::string>& parameters, const WebUser& user,
                           const std::string& method, const std::string& requestUri);
bool DigestResponseMatches(std::string_view authorization, const WebUser& user, const std::string& method,
                           const std::string& requestUri);

// The count ("nc") of an answer with qop: 1 to 16 hexadecimal digits, above zero; nullopt
// otherwise.
std::optional<uint64_t> NonceCount(const std::string& text);

}  // namespace Gateway::Web
