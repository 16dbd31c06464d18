// The parsing and checking of digest "Authorization" headers (RFC 2617, MD5, qop "auth" or none).
#include "web/DigestAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace Gateway::Web {

// Scans the header once from left to right, with the position always moving past the name and
// value just read. A missing or different scheme word gives an empty map, while a trailing piece
// without "=" merely ends the scan and keeps what was found before it.
std::map<std::string, std::string> DigestParameters(std::string_view header) {
    std::map<std::string, std::string> parameters;
    const std::string_view scheme = "digest";
    std::size_t at = header.find_first_not_of(" \t");
    if (at == std::string_view::npos || header.size() - at < scheme.size()) return parameters;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[at + i])) != scheme[i]) return parameters;
    at += scheme.size();
    while (at < header.size()) {
        at = header.find_first_not_of(" \t,", at);
        if (at == std::string_view::npos) break;
        const std::size_t equals = header.find('=', at);
        if (equals == std::string_view::npos) break;
        std::string name(header.substr(at, equals - at));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        at = header.find_first_not_of(" \t", equals + 1);
        std::string value;
        if (at != std::string_view::npos && header[at] == '"') {
            for (++at; at < header.size() && header[at] != '"'; ++at) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value: "a\"b" yields a"b.
                if (header[at] == '\\' && at + 1 < header.size()) ++at;
                value += header[at];
            }
            if (at >= header.size()) return {};  // no closing quote
            ++at;
        } else if (at != std::string_view::npos) {
            // An unquoted value runs to the next comma or the end of the header; trailing blanks
            // are trimmed.
            const std::size_t end = std::min(header.find(',', at), header.size());
            value = std::string(header.substr(at, end - at));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            at = end;
        }
        // emplace does not overwrite, so the first of several parameters with the same name
        // counts.
        parameters.emplace(std::move(name), std::move(value));
    }
    return parameters;
}

namespace {

// The returned length is checked as well, so a digest that does not fill DigestHash exactly throws
// instead of being compared.
std::string Md5Hex(const std::string& text) {
    DigestHash hash{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_md5(), nullptr) != 1 || length != hash.size())
        throw std::runtime_error("MD5 digest failed");
    return ToHex(hash);
}

// The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
// texts.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Rebuilds the response from the stored HA1 and the client's own parameters, then compares the
// two. Whether the nonce was issued or its count already used is not examined here; DigestNonces
// keeps that state.
bool DigestResponseMatches(const std::map<std::string, std::string>& p, const WebUser& user, const std::string& method,
                     const std::string& requestUri) {
    // A missing parameter reads as empty text, which is why an empty response or nonce is refused
    // below.
    const auto get = [&](const char* name) {
        const auto it = p.find(name);
        return it == p.end() ? std::string() : it->second;
    };
    const std::string response = get("response"), nonce = get("nonce"), uri = get("uri"), qop = get("qop");
    if (get("username") != user.name || get("realm") != kDigestRealm || response.empty() || nonce.empty() ||
        uri != requestUri)
        return false;
    const std::string algorithm = get("algorithm");
    if (!algorithm.empty() && algorithm != "MD5" && algorithm != "md5") return false;
    // The method is part of the hash, so a response made for GET does not match a POST to the same
    // URI.
    const std::string ha2 = Md5Hex(method + ":" + uri);
    std::string expected;
    if (qop.empty()) {
        expected = Md5Hex(ToHex(user.ha1) + ":" + nonce + ":" + ha2);
    } else if (qop == "auth") {
        // The count enters the hash as the text the client sent, leading zeros included;
        // "00000001" and "1" give different hashes.
        expected = Md5Hex(ToHex(user.ha1) + ":" + nonce + ":" + get("nc") + ":" + get("cnonce") + ":" + qop + ":" + ha2);
    } else {
        return false;
    }
    // Md5Hex is compared in lower case, so a response sent in upper-case digits is still accepted.
    std::string given = response;
    for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return SameText(given, expected);
}

std::optional<uint64_t> NonceCount(const std::string& text) {
    // Sixteen hexadecimal digits are exactly 64 bits, so the multiplication below cannot overflow.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t count = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // "1f" goes from 1 to 1 * 16 + 15 = 31.
        count = count * 16 + static_cast<uint64_t>(digit);
    }
    // Zero is refused; DigestNonces::Use takes a count of 0 to mean an answer without one.
    if (count == 0) return std::nullopt;
    return count;
}

bool DigestResponseMatches(std::string_view authorization, const WebUser& user, const std::string& method,
                           const std::string& requestUri) {
    return DigestResponseMatches(DigestParameters(authorization), user, method, requestUri);
}


}  // namespace Gateway::Web
