#pragma once
// The web user and how its password is kept: only as the digest hash HA1 =
// MD5(user ":" realm ":" password) that HTTP digest authentication checks against.
#include <array>
#include <cstdint>
#include <string>

namespace Gateway::Web {

// The realm of the web server's digest challenge.
inline constexpr const char* kDigestRealm = "LUMOX-X(VX3, VXQ, PNX-A, PNX-XA)";
// The longest user name kept (a longer one is cut to it).
inline constexpr std::size_t kMaxUserNameLength = 31;

using DigestHash = std::array<uint8_t, 16>;

DigestHash DigestHa1(const std::string& user, const std::string& realm, const std::string& password);
// 32 lower-case hexadecimal digits.
std::string ToHex(const DigestHash& hash);

struct WebUser {
    std::string name;
    DigestHash ha1{};
};

}  // namespace Gateway::Web
