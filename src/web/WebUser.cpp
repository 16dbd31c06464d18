/*
 * Builds the MD5 digest of a user's joined credentials with OpenSSL and turns a digest into text.
 */
#include "web/WebUser.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace Gateway::Web {

DigestHash DigestHa1(const std::string& user, const std::string& realm, const std::string& password) {
    std::string text = user + ":" + realm + ":" + password;
    DigestHash hash{};
    unsigned int length = 0;
    const bool ok = EVP_Digest(text.data(), text.size(), hash.data(), &length, EVP_md5(), nullptr) == 1;
    // The joined text holds the password in clear, so it is wiped before the check below can
    // throw.
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok || length != hash.size()) throw std::runtime_error("MD5 digest failed");
    return hash;
}

std::string ToHex(const DigestHash& hash) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : hash) {
        // High half first: byte 0x3a gives "3a".
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}  // namespace Gateway::Web
