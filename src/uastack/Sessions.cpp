#include "uastack/Sessions.h"

#include "uastack/Crypto.h"

#include <algorithm>
#include <limits>

namespace Gateway::OpcUaStack {

namespace {
constexpr double kMinTimeoutMs = 10000;
constexpr uint16_t kSessionNamespace = 1;
}  // namespace

int64_t SessionManager::ActivationDeadline(const Session& s) const {
    return s.createdMs + std::min<int64_t>(kActivationTimeMs, static_cast<int64_t>(s.timeoutMs));
}

void SessionManager::Erase(std::map<NodeId, std::unique_ptr<Session>>::iterator it) {
    std::unique_ptr<Session> gone = std::move(it->second);
    sessions_.erase(it);
    if (closeHook_) closeHook_(*gone);
}

Session* SessionManager::Create(const std::string& name, double requestedTimeoutMs, uint32_t channelId, int64_t nowMs,
                                Refusal* refusal, Evicted* evicted) {
    if (refusal) *refusal = Refusal::None;
    if (evicted) *evicted = Evicted::None;
    size_t waitingOnChannel = 0;
    auto oldestWaiting = sessions_.end();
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
        if (oldestWaiting == sessions_.end() || s.createdMs < oldestWaiting->second->createdMs) oldestWaiting = it;
    }
    if (waitingOnChannel >= kUnactivatedPerChannel) {
        if (refusal) *refusal = Refusal::ChannelFull;
        return nullptr;
    }
    if (sessions_.size() >= maxSessions_) {
        const auto gone = oldestWaiting != sessions_.end() ? oldestWaiting : longestUnbound;
        if (gone == sessions_.end()) {
            if (refusal) *refusal = Refusal::TableFull;
            return nullptr;
        }
        if (evicted) *evicted = gone == oldestWaiting ? Evicted::NotActivated : Evicted::ChannelClosed;
        Erase(gone);
    }
    auto s = std::make_unique<Session>();
    s->sessionId = NodeId(kSessionNamespace, nextSessionNumber_++);
    s->authenticationToken = NodeId::Opaque(kSessionNamespace, RandomBytes(32));
    s->name = name;
    double timeout = requestedTimeoutMs > 0 ? requestedTimeoutMs : maxTimeoutMs_;
    s->timeoutMs = std::clamp(timeout, std::min(kMinTimeoutMs, maxTimeoutMs_), maxTimeoutMs_);
    s->lastActivityMs = nowMs;
    s->createdMs = nowMs;
    s->channelId = channelId;
    s->serverNonce = RandomBytes(32);
    Session* raw = s.get();
    sessions_.emplace(s->authenticationToken, std::move(s));
    return raw;
}

Session* SessionManager::Find(const NodeId& authenticationToken) {
    auto it = sessions_.find(authenticationToken);
    return it == sessions_.end() ? nullptr : it->second.get();
}

void SessionManager::Close(const NodeId& authenticationToken) {
    auto it = sessions_.find(authenticationToken);
    if (it != sessions_.end()) Erase(it);
}

void SessionManager::Clear() {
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
            Erase(it++);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void SessionManager::ChannelClosed(uint32_t channelId) {
    ++channelCloses_;
    for (auto& [token, s] : sessions_) {
        if (s->channelId != channelId) continue;
        s->channelId = 0;
        s->channelClosedOrder = channelCloses_;
    }
}

int64_t SessionManager::NextDeadline() const {
    int64_t next = std::numeric_limits<int64_t>::max();
    for (const auto& [token, s] : sessions_) {
        next = std::min(next, s->lastActivityMs + static_cast<int64_t>(s->timeoutMs) + 1);
        if (!s->activated) next = std::min(next, ActivationDeadline(*s) + 1);
    }
    return next;
}

}  // namespace Gateway::OpcUaStack
