// A peer at the secondary's redundancy port as the secondary's link server takes it: the
// opening handshake with its "X-Lumox-Partner" header, checked against the shared key and the
// partner's address, then the texts it sends, each handed to the unit's handlers (see
// RedundancyUnit.h) as the gateway subscribes them. The first input byte chooses: bit 0 the
// header carries a proof made now with the key (else the first line of the input is the
// header's value), bit 1 no header at all, bit 2 the texts go to the primary's handlers (a
// secondary that hands its events over, as after a take-over), bit 3 a hand-over before the
// texts. The rest of the input is the texts, separated by NUL bytes, each sent as one masked
// text frame; a close frame ends the connection. The server is built once per process on a
// loopback port, as a unit's server takes one partner connection after another.
#include "RedundancyUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include "core/RedundancyPartner.h"
#include "core/RedundancyServer.h"

namespace {

namespace PriSec = Gateway::Protocol::PriSec;

const char kKey[] = "fuzz-shared-key-of-the-pair";

struct Link {
    Link() : keyPath(lumox::fuzz::ProcessPath("redundancy-key")) {
        {
            std::ofstream key(keyPath, std::ios::trunc);
            key << kKey << "\n";
        }
        ::chmod(keyPath.c_str(), 0600);
        PriSec::PartnerPolicy policy;
        policy.address = "127.0.0.1";
        policy.keyPath = keyPath;
        server = std::make_unique<PriSec::detail::ServerWebsocketEndpoint>(
            [] {}, [] {}, [this](std::string text) { OnText(text); }, 0, policy);
    }
    void OnText(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (primary)
            unit.Primary(text);
        else
            unit.Secondary(text);
    }
    std::string keyPath;
    lumox::fuzz::RedundancyUnit unit;
    std::mutex mutex;
    bool primary = false;
    std::unique_ptr<PriSec::detail::ServerWebsocketEndpoint> server;
};

Link* theLink = nullptr;

Link& TheLink() {
    // Kept for the process; its server thread runs until the process exits, when it is stopped
    // before the logging library's own objects are torn down: an event loop still writing a line
    // then would use freed levels and pools, and the crypto library's end would leave the
    // thread's error queue behind. The handler runs first because it is registered after both
    // are set up: a line at every level makes all the logging's objects before it.
    static Link* link = [] {
        lumox::fuzz::QuietLogging();
        OPENSSL_init_crypto(0, nullptr);
        const auto root = log4cxx::Logger::getRootLogger();
        for (const auto& level : {log4cxx::Level::getTrace(), log4cxx::Level::getDebug(), log4cxx::Level::getInfo(),
                                  log4cxx::Level::getWarn(), log4cxx::Level::getError(), log4cxx::Level::getFatal()})
            root->log(level, "fuzz_redundancy_link starts");
        theLink = new Link();
        std::atexit([] {
            delete theLink;
            theLink = nullptr;
        });
        return theLink;
    }();
    return *link;
}

bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A client's frame: FIN, the opcode, masked with a fixed key.
std::string Frame(uint8_t opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// Reads until the peer closes, nothing comes for the wait, or the text holds `until`.
std::string ReadUntil(int fd, const char* until, int waitMs) {
    std::string text;
    char chunk[2048];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return text;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (until != nullptr && text.find(until) != std::string::npos) return text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    Link& link = TheLink();
    const uint8_t choice = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string header;
    if (choice & 1) {
        header = PriSec::MakePartnerProof(kKey);
    } else {
        const std::size_t line = rest.find('\n');
        header = rest.substr(0, line);
        rest = line == std::string::npos ? std::string() : rest.substr(line + 1);
        // A header value ends at its line; the request's own framing is not what is fuzzed.
        if (header.find_first_of("\r\n") != std::string::npos) return 0;
    }
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.primary = (choice & 4) != 0;
        if (choice & 8) link.unit.HandOver();
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(link.server->GetPort());
    const int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!(choice & 2)) request += std::string(PriSec::kPartnerHeader) + ": " + header + "\r\n";
    request += "\r\n";
    if (SendAll(fd, request)) {
        const std::string answer = ReadUntil(fd, "\r\n\r\n", 2000);
        if (answer.rfind("HTTP/1.1 101", 0) == 0) {
            std::string frames;
            std::size_t at = 0;
            while (at <= rest.size() && !rest.empty()) {
                const std::size_t end = std::min(rest.find('\0', at), rest.size());
                frames += Frame(0x1, rest.substr(at, end - at));
                at = end + 1;
            }
            frames += Frame(0x8, std::string("\x03\xe8", 2));
            // The server answers the close once it has handled every text before it.
            if (SendAll(fd, frames)) ReadUntil(fd, nullptr, 2000);
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.unit.Show();
    }
    return 0;
}
