/*
 * Scans a deque of slots that are reused in place, an empty id marking a free one. Find,
 * ExpireIdle and Allocate share IsIdle as their one test of age, and Allocate lets
 * LeastRecentlyUsed pick the session to evict. The pointers handed out lead into the table itself,
 * so a slot can change hands under a pointer kept for later.
 */
#include "web/SessionTable.h"

#include <openssl/sha.h>

#include <cstdio>

namespace Gateway::Web {

namespace {

// The least recently used of the used slots that the predicate accepts; a slot whose last access
// was never set counts as the oldest. Null when the predicate accepts none.
template <class Accept>
SessionInfo* LeastRecentlyUsed(std::deque<SessionInfo>& slots, Accept accept) {
    SessionInfo* oldest = nullptr;
    for (SessionInfo& slot : slots) {
        if (!slot.InUse() || slot.openWebSockets != 0 || !accept(slot)) continue;
        // The strict less-than keeps the earlier slot on a tie: of last accesses 10:05, 10:01 and
        // 10:01 the second slot is chosen.
        if (oldest == nullptr || slot.lastAccess.is_special() ||
            (!oldest->lastAccess.is_special() && slot.lastAccess < oldest->lastAccess))
            oldest = &slot;
        if (oldest->lastAccess.is_special()) break;
    }
    return oldest;
}

}  // namespace

std::string SessionLogName(const std::string& id) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest);
    // Room for "#", two digits for each of four digest bytes and the terminator: 1 + 8 + 1 = 10.
    // The id "abc" would give #ba7816bf.
    char text[10];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return text;
}

// Growing a deque at its end leaves references to its elements valid, so SessionInfo pointers
// handed out earlier still hold.
void SessionTable::AddFreeSlots(std::size_t count) { slots_.resize(slots_.size() + count); }

bool SessionTable::IsIdle(const SessionInfo& slot, const boost::posix_time::ptime& now,
                          const boost::posix_time::time_duration& maxIdle) const {
    // Exactly maxIdle is not yet idle: with ten minutes, a slot last used at 12:00:00 is idle at
    // 12:10:01 but not at 12:10:00.
    return slot.InUse() && slot.openWebSockets == 0 && !slot.lastAccess.is_special() && !now.is_special() &&
           now - slot.lastAccess > maxIdle;
}

std::vector<std::string> SessionTable::ExpireIdle(const boost::posix_time::ptime& now,
                                                  const boost::posix_time::time_duration& maxIdle) {
    std::vector<std::string> expired;
    for (SessionInfo& slot : slots_) {
        if (IsIdle(slot, now, maxIdle)) {
            expired.push_back(slot.id);
            slot.Free();
        }
    }
    return expired;
}

SessionInfo* SessionTable::Find(const std::string& cookie, const std::string& opaque,
                                const boost::posix_time::ptime& now, const boost::posix_time::time_duration& maxIdle) {
    for (SessionInfo& slot : slots_) {
        if (!slot.InUse()) continue;
        if (slot.id != cookie && (opaque.empty() || slot.id != opaque)) continue;
        if (IsIdle(slot, now, maxIdle)) {
            slot.Free();
            // The search goes on because the other value may name a live slot further down.
            continue;
        }
        return &slot;
    }
    return nullptr;
}

SessionInfo* SessionTable::FindById(const std::string& id) {
    // Free slots have an empty id and would match.
    if (id.empty()) return nullptr;
    for (SessionInfo& slot : slots_)
        if (slot.id == id) return &slot;
    return nullptr;
}

SessionTable::Allocation SessionTable::Allocate(const std::string& newId, const std::string& address,
                                                const boost::posix_time::ptime& now,
                                                const boost::posix_time::time_duration& maxIdle,
                                                std::size_t unauthPerAddress) {
    Allocation result;
    const auto unauthenticated = [](const SessionInfo& s) { return !s.IsAuthenticated(); };
    if (unauthPerAddress != 0) {
        std::size_t held = 0;
        for (const SessionInfo& slot : slots_)
            if (slot.InUse() && !slot.IsAuthenticated() && slot.address == address && !IsIdle(slot, now, maxIdle))
                ++held;
        // With a limit of 3 and three live ones without websockets, the address gives up one of
        // its own even while other slots are free.
        if (held >= unauthPerAddress) {
            result.slot = LeastRecentlyUsed(
                slots_, [&](const SessionInfo& s) { return unauthenticated(s) && s.address == address; });
        }
    }
    if (result.slot == nullptr) {
        for (SessionInfo& slot : slots_) {
            if (!slot.InUse() || IsIdle(slot, now, maxIdle)) {
                result.slot = &slot;
                break;
            }
        }
    }
    if (result.slot == nullptr) result.slot = LeastRecentlyUsed(slots_, unauthenticated);
    if (result.slot == nullptr) result.slot = LeastRecentlyUsed(slots_, [](const SessionInfo&) { return true; });
    if (result.slot == nullptr) return result;

    SessionInfo& slot = *result.slot;
    // Read before the reset below wipes the id; a free or idle slot leaves evictedId empty, as no
    // live session was lost.
    if (slot.InUse() && !IsIdle(slot, now, maxIdle)) result.evictedId = slot.id;
    // Free clears only the id, so a former session's token, state and failures may still be here
    // until this.
    slot = SessionInfo();
    slot.id = newId;
    slot.address = address;
    slot.lastAccess = now;
    return result;
}

}  // namespace Gateway::Web
