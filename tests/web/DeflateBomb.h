#pragma once
// A websocket client that speaks permessage-deflate on a raw socket, for the tests and the
// benchmark of compressed messages that inflate far beyond their size: the upgrade with the
// extension offered, a compressed text frame with any body, and the server's close frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace webtest {

// A message body compressed as permessage-deflate sends it (a raw deflate stream whose final
// empty stored block lacks its 00 00 ff ff): one fixed-Huffman block of the fill byte followed
// by matches of 258 bytes at distance 1, 13 bits each, so that `bytes` of it inflate to about
// 159 times as many.
inline std::string DeflateBomb(std::size_t bytes, unsigned char fill = ' ') {
    std::string out;
    out.reserve(bytes + 8);
    uint32_t bits = 0;
    int count = 0;
    const auto put = [&](uint32_t value, int n) {  // least significant bit first
        bits |= value << count;
        count += n;
        while (count >= 8) {
            out += static_cast<char>(bits & 0xff);
            bits >>= 8;
            count -= 8;
        }
    };
    const auto code = [&](uint32_t value, int n) {  // a Huffman code, most significant bit first
        uint32_t reversed = 0;
        for (int i = 0; i < n; ++i) reversed |= ((value >> i) & 1u) << (n - 1 - i);
        put(reversed, n);
    };
    put(0, 1);  // not the final block
    put(1, 2);  // fixed Huffman codes
    if (fill < 144)
        code(0x30u + fill, 8);
    else
        code(0x190u + (fill - 144u), 9);
    const std::size_t matches = bytes * 8 > 40 ? (bytes * 8 - 40) / 13 : 0;
    for (std::size_t i = 0; i < matches; ++i) {
        code(0xC5, 8);  // length 258 (symbol 285)
        code(0, 5);     // distance 1
    }
    code(0, 7);  // end of block
    put(0, 3);   // the empty stored block whose 00 00 ff ff the receiver adds
    if (count > 0) put(0, 8 - count);
    return out;
}

// What 1 + 258 per match of a DeflateBomb(bytes) inflates to.
inline std::size_t InflatedSize(std::size_t bytes) { return 1 + 258 * (bytes * 8 > 40 ? (bytes * 8 - 40) / 13 : 0); }

// A masked frame (mask key 0, so the body goes as it is) with the first byte given (FIN, RSV1 and
// the opcode).
inline std::string MaskedFrame(unsigned char first, const std::string& body) {
    std::string frame;
    frame += static_cast<char>(first);
    const uint64_t n = body.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    frame.append(4, '\0');
    return frame + body;
}

// A text frame marked compressed (RSV1): a whole message, or (fin false) the first fragment of one.
inline std::string CompressedTextFrame(const std::string& body, bool fin = true) {
    return MaskedFrame(fin ? 0xC1 : 0x41, body);
}
// A continuation fragment (not the last) and a ping.
inline std::string ContinuationFrame(const std::string& body) { return MaskedFrame(0x00, body); }
inline std::string PingFrame(const std::string& body) { return MaskedFrame(0x89, body); }

// A websocket on a raw socket to 127.0.0.1: the upgrade offers permessage-deflate (with the
// extra header lines given, such as a session cookie); Open tells whether the server agreed to
// both.
class DeflateSocket {
public:
    DeflateSocket(uint16_t port, const std::string& extraHeaders) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: permessage-deflate\r\n" +
             extraHeaders + "\r\n");
        std::string answer;
        Read(answer, 5000, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        const std::size_t end = answer.find("\r\n\r\n");
        head_ = answer.substr(0, end);
        if (end != std::string::npos) rest_ = answer.substr(end + 4);
    }
    ~DeflateSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    DeflateSocket(const DeflateSocket&) = delete;
    DeflateSocket& operator=(const DeflateSocket&) = delete;

    bool Open() const {
        return head_.rfind("HTTP/1.1 101", 0) == 0 && head_.find("permessage-deflate") != std::string::npos;
    }
    const std::string& Head() const { return head_; }
    // What came after the answer's header with it (the first frames), for a reader of its own.
    const std::string& Rest() const { return rest_; }
    int Fd() const { return fd_; }
    // The server ended the connection (seen while reading).
    bool Ended() const { return ended_; }
    // Sends as much as the server takes; false once it stopped taking (it closed).
    bool Send(const std::string& bytes) const {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The status of the close frame the server sends within the time; none without one.
    std::optional<int> CloseStatus(int ms) {
        Read(rest_, ms, [](const std::string& b) { return Close(b).has_value(); });
        return Close(rest_);
    }
    // After a ping with that body: 0 when its pong comes, the status when the server closes
    // instead, none when neither comes within the time.
    std::optional<int> PongOrClose(const std::string& body, int ms) {
        const auto answered = [&](const std::string& b) { return Close(b).has_value() || HasPong(b, body); };
        Read(rest_, ms, answered);
        if (HasPong(rest_, body)) return 0;
        return Close(rest_);
    }

private:
    // Reads into `into` until `enough` holds, the server closes or the time is up.
    template <class Enough>
    void Read(std::string& into, int ms, Enough enough) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char chunk[65536];
        while (!enough(into)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ended_ = true;
                return;
            }
            into.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Whether a pong with the body is among the unmasked server frames.
    static bool HasPong(const std::string& bytes, const std::string& body) {
        bool found = false;
        Frames(bytes, [&](unsigned op, const std::string& payload) {
            found |= op == 0xA && payload == body;
            return !found;
        });
        return found;
    }
    // Calls each(opcode, payload) for every whole unmasked server frame until it returns false.
    template <class Each>
    static void Frames(const std::string& bytes, Each each) {
        std::size_t at = 0;
        while (at + 2 <= bytes.size()) {
            const unsigned op = static_cast<unsigned char>(bytes[at]) & 0x0f;
            std::size_t n = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
            std::size_t head = 2;
            if (n == 126 || n == 127) {
                const std::size_t width = n == 126 ? 2 : 8;
                if (at + 2 + width > bytes.size()) return;
                n = 0;
                for (std::size_t i = 0; i < width; ++i) n = n << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
                head += width;
            }
            if (at + head + n > bytes.size()) return;
            if (!each(op, bytes.substr(at + head, n))) return;
            at += head + n;
        }
    }
    // The status of the first close frame among unmasked server frames.
    static std::optional<int> Close(const std::string& bytes) {
        std::optional<int> status;
        Frames(bytes, [&](unsigned op, const std::string& payload) {
            if (op == 0x8 && payload.size() >= 2)
                status = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
            return !status;
        });
        return status;
    }

    int fd_;
    std::string head_;
    std::string rest_;
    bool ended_ = false;
};

}  // namespace webtest
