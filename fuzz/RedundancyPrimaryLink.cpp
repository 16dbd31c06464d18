// Whatever answers at the secondary's address, as the primary's link client takes it: the answer
// to the client's opening handshake, then the frames that follow, each text handed to the
// primary's handlers (the gateway's own, see RedundancyUnit.h: the hand-over kept until its go,
// then taken into the buffers). The client is the gateway's, built once per process; it dials a
// loopback listener of the program, which takes one of its connections per input and then
// closes it (the client dials again at once).
//
// The first input byte chooses: bit 0 the answer is a valid "101 Switching Protocols" made for
// the client's key, followed by the header lines of the input's first segment (else the first
// segment is the whole answer, sent as it is); bit 1 the rest of the input is sent as raw bytes
// (else it is texts, each sent as one unmasked text frame, then a close frame). The first segment
// ends at the first "\r\n\r\n" (included); segments of the rest are separated by NUL bytes. An
// input waits for the client's answer to its close (or its end of the connection), not for a time.
#include "RedundancyUnit.h"
#include "RedundancyWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/RedundancyClient.h"

namespace {

namespace PriSec = Gateway::Protocol::PriSec;

int Listen(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

struct Link {
    Link() {
        listener = Listen(port);
        if (listener < 0) std::abort();
        const std::string uri = "ws://127.0.0.1:" + std::to_string(port);
        client = std::make_unique<PriSec::RtuWsClientLogic>(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                unit.PrimaryLinkOpened();
            },
            uri.c_str(), 0, std::filesystem::path(), [this](PriSec::RtuWsClientLogic& logic) {
                logic.ConnectOnMessage([this](const std::string& text) {
                    std::lock_guard<std::mutex> lock(mutex);
                    unit.Primary(text);
                });
            });
    }
    ~Link() {
        client.reset();
        if (listener >= 0) ::close(listener);
    }
    lumox::fuzz::RedundancyUnit unit;
    std::mutex mutex;
    uint16_t port = 0;
    int listener = -1;
    std::unique_ptr<PriSec::RtuWsClientLogic> client;
};

// The Sec-WebSocket-Accept for the client's key.
std::string AcceptFor(const std::string& request) {
    static const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) return {};
    const std::size_t end = request.find("\r\n", at);
    const std::string key = request.substr(at + name.size(), end - at - name.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    Link& link = lumox::fuzz::KeptLink<Link>("fuzz_redundancy_primary_link");
    const uint8_t choice = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = input.find("\r\n\r\n");
    const std::string first = split == std::string::npos ? input : input.substr(0, split + 4);
    const std::string rest = split == std::string::npos ? std::string() : input.substr(split + 4);

    pollfd p{link.listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return 0;
    const int fd = ::accept4(link.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = lumox::fuzz::ReadUntil(fd, "\r\n\r\n", 2000);
    std::string answer = first;
    if (choice & 1) {
        // A valid answer; the input's header lines follow, then the blank line.
        std::string extra = first;
        if (split != std::string::npos) {
            extra.resize(extra.size() - 2);
        } else if (!extra.empty()) {
            extra += "\r\n";
        }
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + AcceptFor(request) + "\r\n" + extra + "\r\n";
    }
    if (lumox::fuzz::SendAll(fd, answer)) {
        const bool raw = (choice & 2) != 0;
        const std::string bytes = raw ? rest : lumox::fuzz::TextFrames(rest, false);
        if (lumox::fuzz::SendAll(fd, bytes)) {
            // The input ends with the connection's end: the client answers the close frame once it
            // has handled every text before it (its close frame, masked, begins 0x88), and ends the
            // connection when it reads the end of raw bytes; the wait ends with either, or when
            // the client ends a connection it refuses. The second is the limit of a client that
            // hangs.
            if (raw) ::shutdown(fd, SHUT_WR);
            lumox::fuzz::ReadUntil(fd, raw ? nullptr : "\x88", 1000);
        }
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.unit.Show();
    }
    return 0;
}
