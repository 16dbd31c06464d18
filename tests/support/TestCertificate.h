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

// A test certificate authority: a self-signed CA certificate (CN "lumox test CA") and its key.
inline bool MakeTestCa(const std::filesystem::path& key, const std::filesystem::path& certificate) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=lumox test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign "
        "-keyout '" + key.string() + "' -out '" + certificate.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A certificate for the common name, with the subject alternative names (e.g. "DNS:localhost,IP:127.0.0.1";
// none when empty), signed by the CA.
inline bool MakeCaSignedCertificate(const std::filesystem::path& caKey, const std::filesystem::path& caCertificate,
                                    const std::string& commonName, const std::string& altNames,
                                    const std::filesystem::path& key, const std::filesystem::path& certificate) {
    const std::string request = certificate.string() + ".csr";
    const std::string extensions = certificate.string() + ".ext";
    std::string command = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
                          commonName + "' -keyout '" + key.string() + "' -out '" + request + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    command = "printf '%s\\n' '" + (altNames.empty() ? std::string("basicConstraints=CA:FALSE")
                                                       : "subjectAltName=" + altNames) + "' > '" + extensions + "'";
    if (std::system(command.c_str()) != 0) return false;
    command = "openssl x509 -req -in '" + request + "' -CA '" + caCertificate.string() + "' -CAkey '" +
              caKey.string() + "' -CAcreateserial -days 2 -extfile '" + extensions + "' -out '" +
              certificate.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace lumox::test
