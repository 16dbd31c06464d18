#pragma once
// Failed web logins per client address and the addresses they blocked. A failure is a request
// whose digest credentials do not check; a success resets its address's count; the fourth
// failure in a row blocks the address until the program restarts. Not thread-safe: the web
// server uses it under its request lock.
#include "runtime/SysCall.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace Gateway::Web {

class LoginGuard {
public:
    // Failures tolerated in a row; the next one blocks.
    static constexpr uint32_t kFailuresTolerated = 3;

    // Counts a failure of the address; true when this one blocks it.
    bool Failed(const std::string& address);
    void Succeeded(const std::string& address);
    bool IsBlocked(const std::string& address) const;
    uint32_t FailuresOf(const std::string& address) const;

private:
    std::map<std::string, uint32_t> failures_;
    std::set<std::string> blocked_;
};

// True when the address is a loopback address or one of the unit's own interface addresses; a
// text that is no address counts as none of them.
bool IsOwnAddress(const std::string& address);

// True when the text is an IPv4 address in dotted form.
bool IsIpv4Address(const std::string& address);

// Asks the packet filter to drop every packet from the address: a rule inserted at that
// position of the INPUT chain, through the system actions (recorded instead under
// "system.actions.record").
libcpp::CommandResult DropInPacketFilter(const std::string& address, uint32_t position);

}  // namespace Gateway::Web
