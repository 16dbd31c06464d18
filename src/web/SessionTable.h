#pragma once
// The web server's table of HTTP sessions: a fixed number of slots in a fixed order, each free
// (empty id) or used by one browser session. The owner guards it with its request lock.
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

    bool InUse() const { return !id.empty(); }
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

    // Frees every used slot whose last access lies more than maxIdle before now and returns
    // their ids in table order. A slot whose last access was never set stays.
    std::vector<std::string> ExpireIdle(const boost::posix_time::ptime& now,
                                        const boost::posix_time::time_duration& maxIdle);

private:
    std::deque<SessionInfo> slots_;
};

}  // namespace Gateway::Web
