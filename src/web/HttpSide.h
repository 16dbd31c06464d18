#pragma once
// What the HTTP side of the web server keeps between requests besides the session table: failed
// logins and blocked addresses, the nonces of the digest challenges, the count of packet filter
// rules asked for, its limits and when the system information page was last written.
#include "web/DigestNonces.h"
#include "web/HttpUpload.h"
#include "web/LoginGuard.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace Gateway::Web {

struct HttpSide {
    // Guarded by the web server's request lock.
    LoginGuard logins;
    // Packet filter rules asked for since start; the next goes to this position + 1.
    uint32_t blockCounter = 0;

    // The nonces of the challenges given, valid for 300 s (locked on their own).
    DigestNonces nonces{std::chrono::seconds(300)};

    // "webserver.sessions.unauth-per-address".
    std::size_t unauthPerAddress = 8;

    // The system information page is written anew at most once in this time.
    static constexpr std::chrono::seconds kInfoPageInterval{60};
    std::mutex infoMutex;
    std::optional<std::chrono::steady_clock::time_point> infoWritten;

    // The kinds of upload running (one of each at a time).
    UploadsRunning uploads;
};

}  // namespace Gateway::Web
