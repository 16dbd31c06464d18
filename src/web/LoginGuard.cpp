/*
 * Keeps a count of consecutive login failures per address text and moves an address to the blocked
 * set once it passes the tolerance. The free functions read address texts, compare them with the
 * unit's interfaces and ask for a drop rule.
 */
#include "web/LoginGuard.h"

#include "runtime/SystemActions.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace Gateway::Web {

bool LoginGuard::Failed(const std::string& address) {
    // A blocked address is not counted again, so true comes once per address and the caller acts
    // on the block once.
    if (blocked_.count(address) != 0) return false;
    // A new address starts at 0: failures one to three return false, the fourth makes 4 <= 3 fail
    // and blocks.
    if (++failures_[address] <= kFailuresTolerated) return false;
    failures_.erase(address);
    blocked_.insert(address);
    return true;
}

void LoginGuard::Succeeded(const std::string& address) { failures_.erase(address); }

bool LoginGuard::IsBlocked(const std::string& address) const { return blocked_.count(address) != 0; }

uint32_t LoginGuard::FailuresOf(const std::string& address) const {
    auto it = failures_.find(address);
    return it == failures_.end() ? 0 : it->second;
}

bool IsIpv4Address(const std::string& address) {
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

bool IsOwnAddress(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    if (!isV4 && !isV6) return false;
    if (isV4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
    if (isV6 && (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127))) return true;

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (i->ifa_addr == nullptr) continue;
        if (isV4 && i->ifa_addr->sa_family == AF_INET) {
            own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && i->ifa_addr->sa_family == AF_INET6) {
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(list);
    return own;
}

libcpp::CommandResult DropInPacketFilter(const std::string& address, uint32_t position) {
    return libcpp::GetSystemActions()->RunNetworkTool(
        {"/usr/sbin/iptables", "-t", "filter", "-I", "INPUT", std::to_string(position), "-s", address, "-j", "DROP"});
}

}  // namespace Gateway::Web
