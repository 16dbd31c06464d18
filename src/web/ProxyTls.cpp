/*
 * Composes the PEM file names and builds a server context from two such files; file errors are
 * taken as error codes and thrown again with the step and the path in front.
 */
#include "web/ProxyTls.h"

#include <openssl/ssl.h>

#include <optional>
#include <stdexcept>

namespace Gateway {

namespace ssl = boost::asio::ssl;

std::string TlsFileStem(bool generatedKeys, unsigned publicPort) {
    return generatedKeys ? std::string("self") : std::to_string(publicPort);
}

std::filesystem::path TlsCertificateFile(const std::filesystem::path& certDir, const std::string& stem) {
    return certDir / (stem + "_web_server_cert.pem");
}

std::filesystem::path TlsKeyFile(const std::filesystem::path& keyDir, const std::string& stem) {
    return keyDir / (stem + "_web_server_key.pem");
}

ssl::context MakeProxyTlsContext(const std::filesystem::path& certificate, const std::filesystem::path& privateKey) {
    const auto fail = [](const std::string& step, const std::string& detail) {
        throw std::runtime_error(step + ": " + detail);
    };
    // Empty at first so that construction can sit inside the try and the context still outlives
    // it; fail always throws, so no line below meets an empty one.
    std::optional<ssl::context> context;
    try {
        context.emplace(ssl::context::tls_server);
    } catch (const std::exception& e) {
        fail("context", e.what());
    }
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        fail("context", "cannot require TLS 1.2");
    boost::system::error_code ec;
    context->use_certificate_file(certificate.string(), ssl::context::pem, ec);
    if (ec) fail("use_certificate_file", certificate.string() + ": " + ec.message());
    // Loaded after the certificate because OpenSSL then compares the two and refuses a key that
    // does not belong to a certificate of its type.
    context->use_private_key_file(privateKey.string(), ssl::context::pem, ec);
    if (ec) fail("use_private_key_file", privateKey.string() + ": " + ec.message());
    // A context can be moved but not copied.
    return std::move(*context);
}

}  // namespace Gateway
