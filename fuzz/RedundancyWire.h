#pragma once
// What the fuzz programs of the redundancy link share on the wire: a link kept for the process
// and ended before the logging library's own objects are torn down, whole sends, reads until a
// mark, and websocket frames as a client (masked) or a server (unmasked) sends them.
#include "FuzzSupport.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace lumox::fuzz {

template <class Link>
inline Link* theKeptLink = nullptr;

// The program's link, built on first use and kept for the process; its threads run until the
// process exits, when it is ended before the logging library's own objects are torn down: an
// event loop still writing a line then would use freed levels and pools, and the crypto
// library's end would leave the thread's error queue behind. The handler runs first because it
// is registered after both are set up: a line at every level makes all the logging's objects
// before it.
template <class Link>
Link& KeptLink(const char* program) {
    static Link* link = [program] {
        QuietLogging();
        OPENSSL_init_crypto(0, nullptr);
        const auto root = log4cxx::Logger::getRootLogger();
        const std::string starts = std::string(program) + " starts";
        for (const auto& level : {log4cxx::Level::getTrace(), log4cxx::Level::getDebug(), log4cxx::Level::getInfo(),
                                  log4cxx::Level::getWarn(), log4cxx::Level::getError(), log4cxx::Level::getFatal()})
            root->log(level, starts);
        theKeptLink<Link> = new Link();
        std::atexit([] {
            delete theKeptLink<Link>;
            theKeptLink<Link> = nullptr;
        });
        return theKeptLink<Link>;
    }();
    return *link;
}

inline bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes, nothing comes for the wait, or the text holds `until`.
inline std::string ReadUntil(int fd, const char* until, int waitMs) {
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

// A frame: FIN and the opcode; a client's masked with a fixed key, a server's unmasked.
inline std::string Frame(uint8_t opcode, const std::string& payload, bool masked) {
    const uint8_t maskBit = masked ? 0x80 : 0x00;
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(maskBit | n);
    } else if (n < 65536) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    if (!masked) return frame + payload;
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// The segments of the text, separated by NUL bytes, each as one text frame (none for an empty
// text), then a close frame.
inline std::string TextFrames(const std::string& texts, bool masked) {
    std::string frames;
    std::size_t at = 0;
    while (at <= texts.size() && !texts.empty()) {
        const std::size_t end = std::min(texts.find('\0', at), texts.size());
        frames += Frame(0x1, texts.substr(at, end - at), masked);
        at = end + 1;
    }
    return frames + Frame(0x8, std::string("\x03\xe8", 2), masked);
}

}  // namespace lumox::fuzz
