/*
 * Gives the stack its random bytes, the server's certificate and key, RSA-OAEP encryption of
 * secrets, and password hashes, all on OpenSSL. The server identity is loaded from two files in a
 * directory, or created and written there when either is missing. Decryption takes the key held by
 * such an identity or one read from PEM, while encryption takes the public key out of a DER
 * certificate. Password hashes are self-describing texts, so checking one needs only the text and
 * the password. Failures are thrown as StackError, except that a password check answers false for
 * a malformed text.
 */
#include "uastack/Crypto.h"

#include "uastack/StatusCodes.h"

#include <boost/beast/core/detail/base64.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace Gateway::OpcUaStack {

// Owns one reference to the OpenSSL key and frees it at the end. Copying is deleted because two
// owners would free the same reference twice; share it through shared_ptr instead.
class PrivateKey {
public:
    explicit PrivateKey(EVP_PKEY* k) : key(k) {}
    ~PrivateKey() { EVP_PKEY_free(key); }
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    EVP_PKEY* key;
};

namespace {
[[noreturn]] void CryptoFail(const std::string& what) { throw StackError(Status::BadInternalError, what); }

std::string Base64(const uint8_t* data, size_t n) {
    std::string out(boost::beast::detail::base64::encoded_size(n), '\0');
    out.resize(boost::beast::detail::base64::encode(out.data(), data, n));
    return out;
}

bool FromBase64(const std::string& in, ByteString& out) {
    out.resize(boost::beast::detail::base64::decoded_size(in.size()));
    auto r = boost::beast::detail::base64::decode(out.data(), in.data(), in.size());
    // The decoder stops at the padding.
    const size_t padding = in.size() - std::min(in.size(), in.find_last_not_of('=') + 1);
    // Characters read plus padding must cover the whole text, so a foreign character, which stops
    // the decoder early, is rejected. A 16-byte salt is 24 characters: 22 read and 2 of padding. A
    // text of only '=' counts wholly as padding, since npos + 1 wraps to 0.
    if (r.second + padding != in.size() || padding > 2) return false;
    out.resize(r.first);
    return true;
}

// A file that cannot be opened gives an empty result, not an exception; the caller has to check
// for that.
ByteString ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return ByteString((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, as it signs itself. The "hash" key
    // identifier is computed from the subject's public key, so that key must be set before this is
    // called.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) CryptoFail("certificate extension");
    // The certificate takes a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}
}  // namespace

ByteString RandomBytes(size_t n) {
    ByteString b(n);
    if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) CryptoFail("no random bytes");
    return b;
}

ServerIdentity LoadOrCreateServerIdentity(const std::filesystem::path& dir, const std::string& applicationUri,
                                          const std::string& hostName) {
    const auto certPath = dir / "server-cert.der";
    const auto keyPath = dir / "server-key.pem";
    ServerIdentity id;
    // Both files must exist. With only one of them, a new pair is made and replaces it.
    if (std::filesystem::exists(certPath) && std::filesystem::exists(keyPath)) {
        id.certificate = ReadFile(certPath);
        FILE* f = fopen(keyPath.c_str(), "re");
        if (!f) CryptoFail("cannot read " + keyPath.string());
        EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
        if (!k || id.certificate.empty()) {
            EVP_PKEY_free(k);
            CryptoFail("unreadable server certificate or key in " + dir.string());
        }
        id.key = std::make_shared<PrivateKey>(k);
        return id;
    }

    std::filesystem::create_directories(dir);
    EVP_PKEY* k = EVP_RSA_gen(2048);
    if (!k) CryptoFail("key generation failed");
    // From here id.key owns k, so the throws below don't leak it; k itself is only borrowed.
    id.key = std::make_shared<PrivateKey>(k);

    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    const ByteString serial = RandomBytes(8);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting a day in the past lets peers whose clocks run behind accept the certificate at
    // once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), k);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("lumox OPC UA Server"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("lumox"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    AddExtension(cert.get(), NID_subject_alt_name, "URI:" + applicationUri + ",DNS:" + hostName);
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), NID_key_usage,
                 "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers all fields set above, so it has to come after the last of them.
    if (X509_sign(cert.get(), k, EVP_sha256()) == 0) CryptoFail("certificate signing failed");

    // With a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    if (len <= 0) CryptoFail("certificate encoding failed");
    id.certificate.assign(der, der + len);
    OPENSSL_free(der);

    const auto tmpKey = keyPath.string() + ".tmp";
    {
        // The mask gives a newly created key file mode 0600. It applies to the whole process, so
        // it is restored right after the open.
        const mode_t old = umask(077);
        FILE* f = fopen(tmpKey.c_str(), "we");
        umask(old);
        if (!f) CryptoFail("cannot write " + tmpKey);
        const bool ok = PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        fclose(f);
        if (!ok) CryptoFail("cannot write " + tmpKey);
    }
    std::filesystem::rename(tmpKey, keyPath);
    const auto tmpCert = certPath.string() + ".tmp";
    {
        std::ofstream out(tmpCert, std::ios::binary);
        out.write(reinterpret_cast<const char*>(id.certificate.data()), static_cast<std::streamsize>(id.certificate.size()));
        if (!out) CryptoFail("cannot write " + tmpCert);
    }
    // The certificate goes into place last. If a first creation stops between the renames, only
    // the key is there, and the next start makes a new pair.
    std::filesystem::rename(tmpCert, certPath);
    id.created = true;
    return id;
}

std::shared_ptr<PrivateKey> LoadPrivateKeyPem(const ByteString& pem) {
    // The BIO reads straight from pem's memory without copying, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!k) CryptoFail("unreadable private key");
    return std::make_shared<PrivateKey>(k);
}

// Each key-sized block is decrypted on its own and the plain parts are joined. A 2048-bit key has
// blocks of 256 bytes, so 512 bytes of cipher are two blocks. A wrong length or a failing block is
// reported as a bad identity token, not as an internal error.
ByteString RsaOaepDecrypt(const PrivateKey& key, const ByteString& cipher) {
    const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key.key));
    if (cipher.empty() || cipher.size() % block != 0) throw StackError(Status::BadIdentityTokenInvalid, "bad cipher length");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1)
        CryptoFail("decryption set-up failed");
    ByteString plain;
    for (size_t at = 0; at < cipher.size(); at += block) {
        // Holds the buffer's capacity going in and the plain length coming out, so it is set anew
        // for each block.
        size_t outLen = block;
        ByteString part(block);
        if (EVP_PKEY_decrypt(ctx.get(), part.data(), &outLen, cipher.data() + at, block) != 1)
            throw StackError(Status::BadIdentityTokenInvalid, "secret does not decrypt");
        plain.insert(plain.end(), part.begin(), part.begin() + static_cast<long>(outLen));
    }
    return plain;
}

ByteString RsaOaepEncrypt(const ByteString& certificateDer, const ByteString& plain) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = certificateDer.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())),
                                                    X509_free);
    if (!cert) CryptoFail("bad certificate");
    // Borrowed from the certificate, so it is not freed here.
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1)
        CryptoFail("encryption set-up failed");
    const size_t block = static_cast<size_t>(EVP_PKEY_get_size(pub));
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of each block. A 256-byte block leaves 214, so
    // 215 bytes of plain text become two blocks, 512 bytes of cipher.
    const size_t room = block - 42;
    ByteString out;
    for (size_t at = 0; at < plain.size(); at += room) {
        const size_t n = std::min(room, plain.size() - at);
        ByteString part(block);
        size_t outLen = block;
        if (EVP_PKEY_encrypt(ctx.get(), part.data(), &outLen, plain.data() + at, n) != 1) CryptoFail("encryption failed");
        out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(outLen));
    }
    return out;
}

namespace {
ByteString Pbkdf2(const std::string& password, const ByteString& salt, unsigned iterations, size_t n) {
    ByteString out(n);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(n), out.data()) != 1)
        CryptoFail("password hashing failed");
    return out;
}
}  // namespace

// The result is four fields joined by '$', a character Base64 doesn't use: scheme, iterations,
// salt and hash. The fresh salt makes two hashes of the same password differ. VerifyPassword
// accepts 1 to 10000000 iterations, so stay within that range.
std::string HashPassword(const std::string& password, unsigned iterations) {
    const ByteString salt = RandomBytes(16);
    const ByteString hash = Pbkdf2(password, salt, iterations, 32);
    return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + Base64(salt.data(), salt.size()) + "$" +
           Base64(hash.data(), hash.size());
}

bool VerifyPassword(const std::string& password, const std::string& hashText) {
    std::vector<std::string> parts;
    std::stringstream in(hashText);
    std::string part;
    while (std::getline(in, part, '$')) parts.push_back(part);
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
    unsigned long iterations = 0;
    try {
        iterations = std::stoul(parts[1]);
    } catch (const std::exception&) {
        return false;
    }
    // The upper bound limits how long a damaged text can keep the check computing.
    if (iterations == 0 || iterations > 10000000) return false;
    ByteString salt, expected;
    // An empty hash must be refused, since comparing zero bytes would succeed for every password.
    if (!FromBase64(parts[2], salt) || !FromBase64(parts[3], expected) || expected.empty()) return false;
    // Deriving as many bytes as the stored hash has keeps the two buffers equal in length for the
    // comparison.
    const ByteString actual = Pbkdf2(password, salt, static_cast<unsigned>(iterations), expected.size());
    // Takes the same time wherever the first difference lies, unlike memcmp.
    return CRYPTO_memcmp(actual.data(), expected.data(), expected.size()) == 0;
}

}  // namespace Gateway::OpcUaStack
