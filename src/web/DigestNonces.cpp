/*
 * Issues random nonces and records which counts each has been used with, so that an answer is
 * accepted once. The map holds the state by nonce and the queue holds the order of issue, by which
 * expired and surplus nonces are dropped. Both change together under one mutex.
 */
#include "web/DigestNonces.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace Gateway::Web {

std::string DigestNonces::Issue(Clock::time_point now) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for a digest nonce");
    static const char kHex[] = "0123456789abcdef";
    std::string nonce;
    nonce.reserve(2 * sizeof bytes);
    for (const unsigned char b : bytes) {
        nonce.push_back(kHex[b >> 4]);
        nonce.push_back(kHex[b & 15]);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    // At capacity the oldest nonces give way, even unexpired ones.
    while (entries_.size() >= capacity_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_[nonce] = Entry{now};
    order_.push_back(nonce);
    return nonce;
}

// Accepts each count once per nonce, in any order within 64 of the highest. Bit n of below stands
// for the count highest - 1 - n. After 5, a 7 shifts by 2 and sets bit 1 for 5; a late 6 then
// finds bit 0 clear and passes, while a second 5 is refused.
bool DigestNonces::Use(const std::string& nonce, uint64_t count, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    const auto found = entries_.find(nonce);
    if (found == entries_.end()) return false;
    Entry& entry = found->second;
    if (count == 0) {
        if (entry.plainUsed) return false;
        entry.plainUsed = true;
        return true;
    }
    if (count > entry.highest) {
        const uint64_t shift = count - entry.highest;
        // The previous highest becomes bit shift - 1 of the counts below the new one.
        entry.below = shift >= 64 ? 0 : (entry.below << shift);
        if (entry.highest != 0 && shift <= 64) entry.below |= uint64_t{1} << (shift - 1);
        entry.highest = count;
        return true;
    }
    if (count == entry.highest) return false;
    const uint64_t back = entry.highest - count - 1;
    // Counts further back than the window are taken as used.
    if (back >= 64 || (entry.below & (uint64_t{1} << back)) != 0) return false;
    entry.below |= uint64_t{1} << back;
    return true;
}

bool DigestNonces::Known(const std::string& nonce, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    DropExpired(now);
    return entries_.count(nonce) != 0;
}

std::size_t DigestNonces::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// Expects the mutex to be held. The scan stops at the first live nonce, relying on the queue being
// oldest first; use does not extend a lifetime.
void DigestNonces::DropExpired(Clock::time_point now) {
    while (!order_.empty()) {
        const auto found = entries_.find(order_.front());
        if (found != entries_.end() && now - found->second.issued <= lifetime_) break;
        if (found != entries_.end()) entries_.erase(found);
        order_.pop_front();
    }
}

}  // namespace Gateway::Web
