#pragma once
// Port numbers for tests that listen on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace lumox::test {

// A port number that was free a moment ago.
inline uint16_t FreePortNumber() {
    // Below the ephemeral range, so that neither an outgoing connection of another test nor a
    // client connecting to its own source port can take the number between this check and its
    // use; spread by process id so that parallel test processes start apart.
    static std::atomic<unsigned> next{0};
    const unsigned base = static_cast<unsigned>(::getpid() % 200) * 60;
    for (int tries = 0; tries < 12000; ++tries) {
        const uint16_t candidate = static_cast<uint16_t>(20000 + (base + next++) % 12000);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(candidate);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (free) {
            return candidate;
        }
    }
    throw std::runtime_error("no free port number");
}

}  // namespace lumox::test
