#pragma once
// The TLS server context of the web proxy: TLS 1.2 or later, no compression, the certificate and
// its private key from PEM files. Used by the web server's start-up and the tests only.
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <string>

namespace Gateway {

// The file names the web server's key and certificate are looked for under: the stem is "self"
// when the unit generates them, else the public port in decimal.
std::string TlsFileStem(bool generatedKeys, unsigned publicPort);
std::filesystem::path TlsCertificateFile(const std::filesystem::path& certDir, const std::string& stem);
std::filesystem::path TlsKeyFile(const std::filesystem::path& keyDir, const std::string& stem);

// Builds the context; std::runtime_error whose text begins with the failing step: "context",
// "use_certificate_file" or "use_private_key_file".
boost::asio::ssl::context MakeProxyTlsContext(const std::filesystem::path& certificate,
                                              const std::filesystem::path& privateKey);

}  // namespace Gateway
