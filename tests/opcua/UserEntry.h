#pragma once
// A user entry of the setting "protocol.opc-ua.users" for the app tests: "name:hash" as
// UA_hashPassword makes it (PBKDF2-HMAC-SHA256), computed here apart.
#include <openssl/evp.h>

#include <string>

namespace lumox::test::opcua {

inline std::string UserEntry(const std::string& name, const std::string& password) {
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char hash[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1000, EVP_sha256(),
                      sizeof hash, hash);
    auto base64 = [](const unsigned char* data, int n) {
        std::string out(4 * ((n + 2) / 3) + 1, '\0');
        out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n)));
        return out;
    };
    return name + ":pbkdf2-sha256$1000$" + base64(salt, sizeof salt) + "$" + base64(hash, sizeof hash);
}

}  // namespace lumox::test::opcua
