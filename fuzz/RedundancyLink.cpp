// A peer at the secondary's redundancy port as the secondary's link server takes it: the
// opening handshake with its "X-Lumox-Partner" header, checked against the shared key and the
// partner's address, then the texts it sends, each handed to the unit's handlers (the gateway's
// own, see RedundancyUnit.h) as the gateway subscribes them. The first input byte chooses: bit 0
// the header carries a proof made now with the key (else the first line of the input is the
// header's value), bit 1 no header at all, bit 2 the texts go to the primary's handlers (a
// secondary that hands its events over, as after a take-over), bit 3 a hand-over before the
// texts. The rest of the input is the texts, separated by NUL bytes, each sent as one masked
// text frame; a close frame ends the connection. The server is built once per process on a
// loopback port, as a unit's server takes one partner connection after another.
#include "RedundancyUnit.h"
#include "RedundancyWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    Link& link = lumox::fuzz::KeptLink<Link>("fuzz_redundancy_link");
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
        if (link.primary) link.unit.PrimaryLinkOpened();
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
    if (lumox::fuzz::SendAll(fd, request)) {
        const std::string answer = lumox::fuzz::ReadUntil(fd, "\r\n\r\n", 2000);
        if (answer.rfind("HTTP/1.1 101", 0) == 0) {
            const std::string frames = lumox::fuzz::TextFrames(rest, true);
            // The server answers the close once it has handled every text before it.
            if (lumox::fuzz::SendAll(fd, frames)) lumox::fuzz::ReadUntil(fd, nullptr, 2000);
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.unit.Show();
    }
    return 0;
}
