#pragma once
// The stack's use of OpenSSL: random nonces, the server's own certificate and key (made at
// first start when missing), RSA-OAEP decryption of user-token secrets, and salted password
// hashes (PBKDF2-HMAC-SHA256).
#include "uastack/Types.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Gateway::OpcUaStack {

ByteString RandomBytes(size_t n);

class PrivateKey;

struct ServerIdentity {
    ByteString certificate;               // DER
    std::shared_ptr<PrivateKey> key;
    bool created = false;                 // made now rather than loaded
};

// Loads "server-cert.der" and "server-key.pem" from the directory, or creates a self-signed
// RSA-2048 certificate for the application URI and host name (key file mode 0600).
ServerIdentity LoadOrCreateServerIdentity(const std::filesystem::path& dir, const std::string& applicationUri,
                                          const std::string& hostName);

// A private key from PEM text.
std::shared_ptr<PrivateKey> LoadPrivateKeyPem(const ByteString& pem);

// RSA-OAEP (SHA-1) decryption, block by block as user-token secrets are encrypted.
ByteString RsaOaepDecrypt(const PrivateKey& key, const ByteString& cipher);
// Encryption with the public key of a DER certificate (tests).
ByteString RsaOaepEncrypt(const ByteString& certificateDer, const ByteString& plain);

// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>"
std::string HashPassword(const std::string& password, unsigned iterations = 100000);
// Compares in constant time; a malformed hash text never matches.
bool VerifyPassword(const std::string& password, const std::string& hashText);

}  // namespace Gateway::OpcUaStack
