#pragma once
// The web server's table of HTTP sessions: a fixed number of slots in a fixed order, each free
// (empty id) or used by one browser session. The owner guards it with its request lock.
//
// A full table makes room by evicting one session, never by dropping them all: the least
// recently used one without an open websocket, sessions that never authenticated before
// authenticated ones. One client address holds at most a given number of sessions that never
// authenticated; its next new session takes the place of its own least recently used one.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Gateway::Web {

struct SessionInfo {
    enum State : uint32_t { Fresh = 0, Failed = 1, Authenticated = 2 };

    std::string id;     // 32 upper-case hexadecimal digits; empty: the slot is free
    std::string token;  // the current control token, empty until one is fetched
    uint32_t state = Fresh;
    boost::posix_time::ptime lastAccess;  // not-a-date-time until first set
    int32_t failures = 0;
    std::string address;           // the client address that opened the session
    uint32_t openWebSockets = 0;   // websocket connections opened on the session

    bool InUse() const { return !id.empty(); }
    bool IsAuthenticated() const { return state == Authenticated; }
    void Free() { id.clear(); }
};

class SessionTable {
public:
    // Appends free slots.
    void AddFreeSlots(std::size_t count);
    std::size_t Size() const { return slots_.size(); }
    SessionInfo& At(std::size_t index) { return slots_.at(index); }
    const SessionInfo& At(std::size_t index) const { return slots_.at(index); }
    std::deque<SessionInfo>& Slots() { return slots_; }

    // Frees every used slot without an open websocket whose last access lies more than maxIdle
    // before now and returns their ids in table order. A slot whose last access was never set
    // stays.
    std::vector<std::string> ExpireIdle(const boost::posix_time::ptime& now,
                                        const boost::posix_time::time_duration& maxIdle);

    // The first used slot, in table order, whose id equals the cookie or (when not empty) the
    // opaque value of the digest header; a slot idle for longer than maxIdle (and without an
    // open websocket) is freed and not found. Null when none matches.
    SessionInfo* Find(const std::string& cookie, const std::string& opaque, const boost::posix_time::ptime& now,
                      const boost::posix_time::time_duration& maxIdle);
    // The used slot with exactly that id; null when none.
    SessionInfo* FindById(const std::string& id);

    struct Allocation {
        SessionInfo* slot = nullptr;  // null: every slot holds an open websocket
        std::string evictedId;        // the session that had to make room, if one had to
    };
    // A slot for a new session of the client address: the address's own least recently used
    // unauthenticated slot when it holds unauthPerAddress of them already (0: no limit), else a
    // free (or idle) slot, else the evicted one. The slot comes back reset (no token, state
    // Fresh, no failures, last access now) with the new id and the address.
    Allocation Allocate(const std::string& newId, const std::string& address, const boost::posix_time::ptime& now,
                        const boost::posix_time::time_duration& maxIdle, std::size_t unauthPerAddress);

private:
    bool IsIdle(const SessionInfo& slot, const boost::posix_time::ptime& now,
                const boost::posix_time::time_duration& maxIdle) const;

    std::deque<SessionInfo> slots_;
};

// How a log line names a session: "#" and the first 8 hexadecimal digits of the SHA-256 of its
// id. The id itself admits its holder, so no log line carries it.
std::string SessionLogName(const std::string& id);

}  // namespace Gateway::Web
