#pragma once
// Who may be the partner of a secondary unit: the address the partner connects from and, when a
// shared key file is set, a proof of the key in the opening handshake. The proof is the header
// "X-Lumox-Partner" = "<UTC seconds>.<nonce>.<HMAC-SHA256 of seconds "." nonce under the key>"
// (hexadecimal), computed by the primary before each connection attempt; the secondary accepts a
// time within 60 s of its own and each nonce once.
#include <log4cxx/logger.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace Gateway::Protocol::PriSec {

extern const char* const kPartnerHeader;

// The partner settings: "prisec.partner.address" and "prisec.shared-key.path".
struct PartnerPolicy {
    std::string address;
    std::filesystem::path keyPath;

    static PartnerPolicy FromSettings();
    // Logs the partner address and the key file's path (never the key).
    void LogBasicInfo(const log4cxx::LoggerPtr& logger) const;
};

// The key in the file: its content without trailing blanks and line ends. Throws
// std::runtime_error (naming the path only) when the file cannot be read, is not a regular file,
// can be read or written by others than its owner (mode 0600 expected), or is empty.
std::string LoadSharedKey(const std::filesystem::path& path);

// The header value for the key, the time and a nonce of 32 hexadecimal digits.
std::string MakePartnerProof(const std::string& key, int64_t utcSeconds, const std::string& nonce);
// The same with the current time and a fresh random nonce.
std::string MakePartnerProof(const std::string& key);

// The address as the link compares it: an IPv4-mapped IPv6 address as its IPv4 form. Throws
// std::invalid_argument when the text is no IP address.
std::string CanonicalAddress(const std::string& text);

class PartnerCheck {
public:
    enum class Verdict { Accepted, WrongAddress, NoProof, BadProof, StaleTime, ReplayedNonce };

    // Throws std::invalid_argument when the policy has no address or one that is no IP address,
    // and std::runtime_error when its key file cannot be used.
    explicit PartnerCheck(const PartnerPolicy& policy);

    // Whether a peer at the address that sent this header (empty when absent) is the partner.
    Verdict Check(const std::string& peerAddress, const std::string& proof, int64_t utcSeconds);

    const std::string& GetAddress() const { return address_; }
    bool HasKey() const { return !key_.empty(); }
    static const char* Text(Verdict verdict);

private:
    std::string address_;
    std::string key_;
    std::mutex mutex_;
    std::map<std::string, int64_t> seen_;  // nonce -> its time
};

}  // namespace Gateway::Protocol::PriSec
