#pragma once
// The nonces of the web's digest challenges. Each challenge gets a nonce of its own (128 random
// bits), so that clients challenged at the same moment never share one, and each nonce keeps the
// counts ("nc") its answers used: an answer on a nonce never given, too old, pushed out of the
// table, or with a count seen already is no login (the client gets a fresh challenge).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Gateway::Web {

class DigestNonces {
public:
    using Clock = std::chrono::steady_clock;
    // Nonces kept at once; a full table makes room by dropping the oldest given.
    static constexpr std::size_t kCapacity = 4096;

    explicit DigestNonces(std::chrono::seconds lifetime, std::size_t capacity = kCapacity)
        : lifetime_(lifetime), capacity_(capacity == 0 ? 1 : capacity) {}

    // A fresh nonce, kept from now on: 32 lower-case hexadecimal digits.
    std::string Issue(Clock::time_point now = Clock::now());

    // Whether an answer on the nonce with the count (the "nc" parameter read as hexadecimal; 0
    // for an answer without qop, which may use its nonce once) may log in: the nonce was given,
    // is younger than the lifetime, and the count was not used with it before. The count is
    // taken only when it may.
    bool Use(const std::string& nonce, uint64_t count, Clock::time_point now = Clock::now());
    // Whether the nonce was given and is younger than the lifetime.
    bool Known(const std::string& nonce, Clock::time_point now = Clock::now());

    std::size_t Size() const;

private:
    struct Entry {
        Clock::time_point issued;
        uint64_t highest = 0;  // the highest count used
        uint64_t below = 0;    // bit i: count highest - 1 - i was used
        bool plainUsed = false;  // used once without qop
    };
    void DropExpired(Clock::time_point now);

    const std::chrono::seconds lifetime_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> order_;  // oldest first; a nonce dropped already is passed over
};

}  // namespace Gateway::Web
