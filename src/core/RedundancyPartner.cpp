/*
 * Decides whether a connecting peer is the configured redundancy partner, and builds the proof a
 * unit presents for that. The policy read from the settings gives PartnerCheck an address and,
 * optionally, a key file. A proof is the text "seconds.nonce.mac", where the mac is an HMAC-SHA256
 * over "seconds.nonce" under the shared key, so both units need the same key and clocks that
 * roughly agree. Check compares the address first, then the proof, its time and finally its nonce
 * against those already accepted.
 */
#include "core/RedundancyPartner.h"

#include "runtime/Settings.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Gateway::Protocol::PriSec {

const char* const kPartnerHeader = "X-Lumox-Partner";

namespace {

// Tolerated clock difference in either direction: at 1000, proofs stamped 940 to 1060 pass.
constexpr int64_t kWindowSeconds = 60;

// Lower case matters: IsHex refuses capitals, and the mac is compared as text.
std::string Hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::string Hmac(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
             text.size(), digest, &size) == nullptr) {
        throw std::runtime_error("HMAC failed");
    }
    return Hex(digest, size);
}

// True for an empty text, so callers must check the length as well.
bool IsHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An unset key gives an empty text, which the policy's users read as "not configured".
std::string Setting(const char* key) {
    auto& settings = Gateway::System::Settings::Instance();
    if (!settings.HasValue(key)) return {};
    return settings.GetString(key);
}

}  // namespace

PartnerPolicy PartnerPolicy::FromSettings() {
    PartnerPolicy policy;
    policy.address = Setting("prisec.partner.address");
    policy.keyPath = Setting("prisec.shared-key.path");
    return policy;
}

void PartnerPolicy::LogBasicInfo(const log4cxx::LoggerPtr& logger) const {
    LOG4CXX_INFO(logger, "partner address: " << (address.empty() ? std::string("(none)") : address)
                                             << ", shared key file: "
                                             << (keyPath.empty() ? std::string("(none)") : keyPath.string()));
}

std::string LoadSharedKey(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("shared key file " + path.string() + " not found");
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("shared key file " + path.string() + " is no regular file");
    // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600 and
    // 0400 leave 0.
    if ((status.st_mode & 077) != 0) {
        throw std::runtime_error("shared key file " + path.string() + " is open to others (mode 0600 expected)");
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) throw std::runtime_error("shared key file " + path.string() + " cannot be read");
    std::string key = content.str();
    // An editor's trailing newline would otherwise become part of the key, and the two units' macs
    // would differ.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
        key.pop_back();
    }
    if (key.empty()) throw std::runtime_error("shared key file " + path.string() + " is empty");
    return key;
}

// Check accepts the result only if the nonce is 32 lower-case hex digits.
std::string MakePartnerProof(const std::string& key, int64_t utcSeconds, const std::string& nonce) {
    const std::string signedPart = std::to_string(utcSeconds) + "." + nonce;
    return signedPart + "." + Hmac(key, signedPart);
}

// Sixteen random bytes give the 32 hex digits Check demands; a fresh nonce per proof keeps two
// proofs of the same second distinct.
std::string MakePartnerProof(const std::string& key) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for the partner proof");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return MakePartnerProof(key, now.count(), Hex(random, sizeof random));
}

std::string CanonicalAddress(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
    if (ec) throw std::invalid_argument("\"" + text + "\" is no IP address");
    // A dual-stack socket reports an IPv4 peer in its IPv6-mapped form; unwrapping it lets both
    // spellings compare equal as text.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

PartnerCheck::PartnerCheck(const PartnerPolicy& policy) {
    if (policy.address.empty()) throw std::invalid_argument("prisec.partner.address is not set");
    address_ = CanonicalAddress(policy.address);
    // LoadSharedKey throws rather than return an empty key, so with a path configured the unit
    // cannot fall back to checking the address alone.
    if (!policy.keyPath.empty()) key_ = LoadSharedKey(policy.keyPath);
}

PartnerCheck::Verdict PartnerCheck::Check(const std::string& peerAddress, const std::string& proof, int64_t utcSeconds) {
    std::string peer;
    try {
        peer = CanonicalAddress(peerAddress);
    } catch (const std::invalid_argument&) {
        return Verdict::WrongAddress;
    }
    if (peer != address_) return Verdict::WrongAddress;
    if (key_.empty()) return Verdict::Accepted;
    if (proof.empty()) return Verdict::NoProof;

    // For "5.ab.cd" the dots are at 1 and 4, giving "5", "ab" and "cd". A further dot lands in the
    // mac, where IsHex refuses it.
    const std::size_t first = proof.find('.');
    const std::size_t second = first == std::string::npos ? first : proof.find('.', first + 1);
    if (second == std::string::npos) return Verdict::BadProof;
    const std::string seconds = proof.substr(0, first);
    const std::string nonce = proof.substr(first + 1, second - first - 1);
    const std::string mac = proof.substr(second + 1);
    // At most 18 digits keeps stoll and the window arithmetic below within int64_t. The fixed mac
    // length makes both sides of the comparison 64 characters.
    if (seconds.empty() || seconds.size() > 18 || seconds.find_first_not_of("0123456789") != std::string::npos ||
        nonce.size() != 32 || !IsHex(nonce) || mac.size() != 64 || !IsHex(mac)) {
        return Verdict::BadProof;
    }
    const std::string expected = Hmac(key_, seconds + "." + nonce);
    // Compares in time independent of where the texts differ. Coming before the nonce is stored,
    // it also keeps proofs with a wrong mac from filling seen_.
    if (CRYPTO_memcmp(expected.data(), mac.data(), expected.size()) != 0) return Verdict::BadProof;

    const int64_t sent = std::stoll(seconds);
    if (sent > utcSeconds + kWindowSeconds || sent < utcSeconds - kWindowSeconds) return Verdict::StaleTime;

    // Connections may be checked concurrently; purge, lookup and insert share one lock so that the
    // same nonce cannot be accepted twice.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = seen_.begin(); it != seen_.end();) {
        // A nonce must outlive its proof's validity: one stamped 1000 is stale from 1061 but
        // dropped only from 1121, which leaves room for a clock set back a little.
        it = it->second < utcSeconds - 2 * kWindowSeconds ? seen_.erase(it) : std::next(it);
    }
    if (!seen_.emplace(nonce, sent).second) return Verdict::ReplayedNonce;
    return Verdict::Accepted;
}

const char* PartnerCheck::Text(Verdict verdict) {
    switch (verdict) {
    case Verdict::Accepted: return "accepted";
    case Verdict::WrongAddress: return "not the partner's address";
    case Verdict::NoProof: return "no partner proof";
    case Verdict::BadProof: return "wrong partner proof";
    case Verdict::StaleTime: return "partner proof out of time";
    case Verdict::ReplayedNonce: return "partner proof seen before";
    }
    // Reached only by a value without a case; leaving out a default lets the compiler warn about a
    // new verdict.
    return "";
}

}  // namespace Gateway::Protocol::PriSec
