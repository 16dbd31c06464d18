#pragma once
// Port numbers for tests that listen on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumox::test {

namespace freeport {
// Takes the machine-wide lease of a port number: a lock on a file named after it, held until
// this process ends. Every test process on the machine takes its numbers through here, so no
// two running tests are handed one number, even while the test that has it leaves it unbound
// for a while (a daemon killed and started again, a peer not yet listening).
inline bool TakeLease(uint16_t number) {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const auto path = std::filesystem::temp_directory_path(ec) / "lumox-test-ports";
        std::filesystem::create_directories(path, ec);
        return path;
    }();
    const std::string file = (dir / std::to_string(number)).string();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no lease to be had: the bind check below still guards
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lease held, for the life of the process
}

inline bool Bindable(uint16_t number) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(number);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return free;
}
}  // namespace freeport

// A port number that was free a moment ago and that no other test process on this machine
// is given while this one runs.
inline uint16_t FreePortNumber() {
    // Below the ephemeral range, so that neither an outgoing connection of another test nor a
    // client connecting to its own source port can take the number between this check and its
    // use; spread by process id so that parallel test processes start apart.
    static std::atomic<unsigned> next{0};
    const unsigned base = static_cast<unsigned>(::getpid() % 200) * 60;
    for (int tries = 0; tries < 12000; ++tries) {
        const uint16_t candidate = static_cast<uint16_t>(20000 + (base + next++) % 12000);
        if (freeport::Bindable(candidate) && freeport::TakeLease(candidate)) return candidate;
    }
    throw std::runtime_error("no free port number");
}

}  // namespace lumox::test
