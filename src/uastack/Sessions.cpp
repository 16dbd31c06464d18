/*
 * Holds the session table, keyed by authentication token, and decides which sessions enter, stay
 * and go. Create adds a session that is not activated; nothing here sets `activated` or renews
 * lastActivityMs, so callers do that through the pointers they get. ChannelClosed only unbinds
 * sessions, while Close, Expire, eviction in Create and Clear remove them and run the close hook.
 * Times are passed in as milliseconds and must all come from one clock. No method locks, so calls
 * must not overlap.
 */
#include "uastack/Sessions.h"

#include "uastack/Crypto.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace Gateway::OpcUaStack {

namespace {
constexpr double kMinTimeoutMs = 10000;
constexpr uint16_t kSessionNamespace = 1;
}  // namespace

// The shorter of the activation time and the session's own time-out. Created at 1000 with a
// time-out of 60000 ms, a session has until 6000; with one of 2000 ms, which takes a configured
// maximum that low, until 3000.
int64_t SessionManager::ActivationDeadline(const Session& s) const {
    return s.createdMs + std::min<int64_t>(kActivationTimeMs, static_cast<int64_t>(s.timeoutMs));
}

// The session leaves the table first and is destroyed last, so the hook gets a valid object that
// Find and Count no longer see. The iterator is invalid afterwards.
void SessionManager::Erase(std::map<NodeId, std::unique_ptr<Session>>::iterator it) {
    std::unique_ptr<Session> gone = std::move(it->second);
    sessions_.erase(it);
    if (closeHook_) closeHook_(*gone);
}

// Counts first, then picks the largest key. If host A has two waiting sessions on one channel,
// aged 300 and 200 ms, and host B a lone one aged 500 ms, B's key begins (false, false) and A's
// (false, true), so A's session of 300 ms goes although B's is older.
SessionManager::Table::iterator SessionManager::WaitingToEvict(int64_t nowMs) {
    // How many sessions wait for their activation on each channel and from each address.
    std::map<uint32_t, size_t> perChannel;
    std::map<std::string, size_t> perAddress;
    for (const auto& [token, s] : sessions_) {
        if (s->activated) continue;
        // Id 0 stands for every closed channel, so counting it would lump unrelated sessions
        // together as one channel.
        if (s->channelId != 0) ++perChannel[s->channelId];
        ++perAddress[s->address];
    }
    // The largest key goes: a closed channel's first, then those that are not a client's lone
    // young session, then by the count of their address and of their channel, the oldest last.
    using Key = std::tuple<bool, bool, size_t, size_t, int64_t>;
    auto best = sessions_.end();
    Key bestKey{};
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const Session& s = *it->second;
        if (s.activated) continue;
        const bool abandoned = s.channelId == 0;
        const size_t onChannel = abandoned ? 0 : perChannel[s.channelId];
        const bool loneYoung = !abandoned && onChannel == 1 && nowMs - s.createdMs < kYoungMs;
        const Key key{abandoned, !loneYoung, perAddress[s.address], onChannel, nowMs - s.createdMs};
        if (best == sessions_.end() || key > bestKey) {
            best = it;
            bestKey = key;
        }
    }
    return best;
}

Session* SessionManager::Create(const std::string& name, double requestedTimeoutMs, uint32_t channelId, int64_t nowMs,
                                Refusal* refusal, Evicted* evicted, const std::string& address) {
    if (refusal) *refusal = Refusal::None;
    if (evicted) *evicted = Evicted::None;
    // One pass finds both what the channel's limit needs and the session to end if none is
    // waiting.
    size_t waitingOnChannel = 0;
    auto longestUnbound = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        const Session& s = *it->second;
        if (s.activated) {
            if (s.channelId == 0 &&
                (longestUnbound == sessions_.end() || s.channelClosedOrder < longestUnbound->second->channelClosedOrder))
                longestUnbound = it;
            continue;
        }
        if (s.channelId == channelId) ++waitingOnChannel;
    }
    // Checked before any eviction, so a channel at its limit is refused without costing another
    // session its place.
    if (waitingOnChannel >= kUnactivatedPerChannel) {
        if (refusal) *refusal = Refusal::ChannelFull;
        return nullptr;
    }
    // With a limit of 0 even the empty table counts as full, nothing can go, and the result is
    // TableFull.
    if (sessions_.size() >= maxSessions_) {
        const auto waiting = WaitingToEvict(nowMs);
        const auto gone = waiting != sessions_.end() ? waiting : longestUnbound;
        if (gone == sessions_.end()) {
            if (refusal) *refusal = Refusal::TableFull;
            return nullptr;
        }
        // Must come before Erase, which invalidates the iterators compared here.
        if (evicted) *evicted = gone == waiting ? Evicted::NotActivated : Evicted::ChannelClosed;
        Erase(gone);
    }
    auto s = std::make_unique<Session>();
    s->sessionId = NodeId(kSessionNamespace, nextSessionNumber_++);
    s->authenticationToken = NodeId::Opaque(kSessionNamespace, RandomBytes(32));
    s->name = name;
    // Zero, negative and NaN requests all fail the comparison and get the maximum. The lower bound
    // drops to the maximum when that is under 10 s, because std::clamp needs ordered bounds: with
    // a maximum of 60000, a request of 500 gives 10000; with a maximum of 4000 it gives 4000.
    double timeout = requestedTimeoutMs > 0 ? requestedTimeoutMs : maxTimeoutMs_;
    s->timeoutMs = std::clamp(timeout, std::min(kMinTimeoutMs, maxTimeoutMs_), maxTimeoutMs_);
    s->lastActivityMs = nowMs;
    s->createdMs = nowMs;
    s->channelId = channelId;
    s->address = address;
    s->serverNonce = RandomBytes(32);
    // Taken before the move. The map owns the object through a unique_ptr, so the pointer stays
    // valid until the session is removed.
    Session* raw = s.get();
    sessions_.emplace(s->authenticationToken, std::move(s));
    return raw;
}

Session* SessionManager::Find(const NodeId& authenticationToken) {
    auto it = sessions_.find(authenticationToken);
    return it == sessions_.end() ? nullptr : it->second.get();
}

Session* SessionManager::FindById(const NodeId& sessionId) {
    for (auto& [token, s] : sessions_)
        if (s->sessionId == sessionId) return s.get();
    return nullptr;
}

// `besides` is for a session about to be activated again, which would otherwise count against
// itself. With a table of 10 the address is full at 5.
bool SessionManager::AnonymousOfAddressFull(const std::string& address, const Session* besides) const {
    size_t n = 0;
    for (const auto& [token, s] : sessions_)
        if (s.get() != besides && s->activated && s->channelId != 0 && s->userName.empty() && s->address == address) ++n;
    return n >= MaxAnonymousPerAddress();
}

void SessionManager::Close(const NodeId& authenticationToken) {
    auto it = sessions_.find(authenticationToken);
    if (it != sessions_.end()) Erase(it);
}

void SessionManager::Clear() {
    // The table is emptied before the hooks run, so a hook sees no sessions left.
    auto all = std::move(sessions_);
    sessions_.clear();
    if (closeHook_)
        for (const auto& [token, s] : all) closeHook_(*s);
}

size_t SessionManager::Expire(int64_t nowMs) {
    size_t n = 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = *it->second;
        if (static_cast<double>(nowMs - s.lastActivityMs) > s.timeoutMs || (!s.activated && nowMs > ActivationDeadline(s))) {
            // The iterator moves on before the erase invalidates its old position. The close hook
            // runs inside this loop and must not remove sessions itself.
            Erase(it++);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

std::vector<NodeId> SessionManager::ChannelClosed(uint32_t channelId) {
    // Sessions unbound by the same close share a number; Create ends the lowest number first.
    ++channelCloses_;
    std::vector<NodeId> unbound;
    for (auto& [token, s] : sessions_) {
        if (s->channelId != channelId) continue;
        s->channelId = 0;
        s->channelClosedOrder = channelCloses_;
        if (s->activated) unbound.push_back(s->sessionId);
    }
    return unbound;
}

bool SessionManager::HasActivatedOn(uint32_t channelId) const {
    for (const auto& [token, s] : sessions_)
        if (s->activated && s->channelId == channelId) return true;
    return false;
}

int64_t SessionManager::NextDeadline() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const auto& [token, s] : sessions_) {
        // One past the deadline, as Expire compares strictly: last active at 500 with a time-out
        // of 10000, a session goes at 10501. An empty table gives the largest int64_t, to which
        // nothing may be added.
        next = std::min(next, s->lastActivityMs + static_cast<int64_t>(s->timeoutMs) + 1);
        if (!s->activated) next = std::min(next, ActivationDeadline(*s) + 1);
    }
    return next;
}

}  // namespace Gateway::OpcUaStack
