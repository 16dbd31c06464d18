#pragma once
// The continuation points of one service (Browse, HistoryRead): each belongs to the session that
// got it and is named by random bytes, so that no other session can find or guess it; a session
// holds at most a given number at once, and its points go with it.
#include "uastack/Crypto.h"
#include "uastack/Types.h"

#include <map>

namespace Gateway::OpcUaStack {

template <class State>
class ContinuationPoints {
public:
    explicit ContinuationPoints(size_t perSession) : perSession_(perSession) {}

    // A new point of the session holding `state`; empty when the session holds its limit already.
    ByteString Add(const NodeId& session, State state) {
        auto& open = sessions_[session];
        if (open.size() >= perSession_) {
            if (open.empty()) sessions_.erase(session);
            return {};
        }
        ByteString point;
        do point = RandomBytes(kPointSize);
        while (open.count(point));
        open.emplace(point, std::move(state));
        return point;
    }
    // The state of one of the session's points; null for an unknown point or another session's.
    State* Find(const NodeId& session, const ByteString& point) {
        auto s = sessions_.find(session);
        if (s == sessions_.end()) return nullptr;
        auto p = s->second.find(point);
        return p == s->second.end() ? nullptr : &p->second;
    }
    void Erase(const NodeId& session, const ByteString& point) {
        auto s = sessions_.find(session);
        if (s == sessions_.end()) return;
        s->second.erase(point);
        if (s->second.empty()) sessions_.erase(s);
    }
    void SessionClosed(const NodeId& session) { sessions_.erase(session); }
    size_t Count(const NodeId& session) const {
        auto s = sessions_.find(session);
        return s == sessions_.end() ? 0 : s->second.size();
    }
    size_t Count() const {
        size_t n = 0;
        for (const auto& [session, open] : sessions_) n += open.size();
        return n;
    }

private:
    static constexpr size_t kPointSize = 16;
    size_t perSession_;
    std::map<NodeId, std::map<ByteString, State>> sessions_;
};

}  // namespace Gateway::OpcUaStack
