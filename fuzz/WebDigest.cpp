// A client's digest "Authorization" header as the web's login reads it: its parameters, the
// check of its response against the user's credentials, its count, and its nonce in the table
// of the nonces given. A header that the user's credentials make is built from the input's
// parameters too, so that the check is reached with a response that matches.
#include "FuzzSupport.h"

#include "web/DigestAuth.h"
#include "web/DigestNonces.h"
#include "web/WebUser.h"

#include <openssl/evp.h>

#include <string>

namespace {

std::string Md5Hex(const std::string& text) {
    Gateway::Web::DigestHash hash{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_md5(), nullptr);
    return Gateway::Web::ToHex(hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    const std::string text = lumox::fuzz::Text(data, size);
    static const Gateway::Web::WebUser user = [] {
        Gateway::Web::WebUser u;
        u.name = "operator";
        u.ha1 = Gateway::Web::DigestHa1(u.name, Gateway::Web::kDigestRealm, "secret");
        return u;
    }();
    static Gateway::Web::DigestNonces nonces(std::chrono::seconds(300), 8);

    const auto p = Gateway::Web::DigestParameters(text);
    const auto get = [&](const char* name) {
        const auto it = p.find(name);
        return it == p.end() ? std::string() : it->second;
    };
    const bool matches = Gateway::Web::DigestResponseMatches(text, user, "GET", get("uri"));
    if (matches && (get("username") != user.name || get("response").empty())) __builtin_trap();
    if (const auto count = Gateway::Web::NonceCount(get("nc"))) {
        if (*count == 0) __builtin_trap();
    }
    nonces.Known(get("nonce"));
    nonces.Use(get("nonce"), data != nullptr && size > 0 ? data[0] : 0);

    // The same parameters with the response the credentials make: it must match, once its
    // nonce is one of ours, and admit once per count.
    const std::string nonce = nonces.Issue();
    const std::string uri = get("uri").empty() ? "/" : get("uri");
    std::string cnonce = get("cnonce");
    for (char& c : cnonce)
        if (c == '"' || c == '\\' || c == ',' || static_cast<unsigned char>(c) < 0x20) c = 'x';
    std::string quotedUri = uri;
    for (char& c : quotedUri)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = 'x';
    const std::string ha2 = Md5Hex("GET:" + quotedUri);
    const std::string response =
        Md5Hex(Gateway::Web::ToHex(user.ha1) + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
    const std::string header = "Digest username=\"operator\", realm=\"" + std::string(Gateway::Web::kDigestRealm) +
                               "\", nonce=\"" + nonce + "\", uri=\"" + quotedUri + "\", qop=auth, nc=00000001, cnonce=\"" +
                               cnonce + "\", response=\"" + response + "\"";
    if (!Gateway::Web::DigestResponseMatches(header, user, "GET", quotedUri)) __builtin_trap();
    if (Gateway::Web::DigestResponseMatches(header, user, "POST", quotedUri)) __builtin_trap();
    if (!nonces.Known(nonce) || !nonces.Use(nonce, 1) || nonces.Use(nonce, 1)) __builtin_trap();
    return 0;
}
