#pragma once
// A self-signed certificate (CN localhost, P-256 key) made with the openssl command, for TLS
// tests and benchmarks.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace lumox::test {

// Writes the private key and the certificate as PEM files; false when openssl failed.
inline bool MakeSelfSignedCertificate(const std::filesystem::path& key, const std::filesystem::path& certificate) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-keyout '" + key.string() + "' -out '" + certificate.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace lumox::test
