#pragma once
// The sessions of the server: creation up to a limit, activation, time-outs and closing.
#include "uastack/Types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Gateway::OpcUaStack {

struct Session {
    NodeId sessionId;
    NodeId authenticationToken;
    std::string name;
    double timeoutMs = 0;
    int64_t lastActivityMs = 0;
    uint32_t channelId = 0;
    bool activated = false;
    ByteString serverNonce;     // to be proven by the next ActivateSession
    std::string userName;       // empty: anonymous
    uint32_t maxResponseMessageSize = 0;   // largest response the client takes (0: any)
};

class SessionManager {
public:
    SessionManager(uint32_t maxSessions, double maxTimeoutMs) : maxSessions_(maxSessions), maxTimeoutMs_(maxTimeoutMs) {}

    // A new session, or null when the limit is reached.
    Session* Create(const std::string& name, double requestedTimeoutMs, uint32_t channelId, int64_t nowMs);
    // The session of an authentication token, or null.
    Session* Find(const NodeId& authenticationToken);
    void Close(const NodeId& authenticationToken);
    // Closes the sessions idle longer than their time-out; returns how many.
    size_t Expire(int64_t nowMs);
    // Drops the activation of the sessions bound to a closed channel.
    void ChannelClosed(uint32_t channelId);
    int64_t NextDeadline() const;
    size_t Count() const { return sessions_.size(); }
    void Clear();
    // Called for each session that closes, times out or is cleared, before it goes.
    void SetCloseHook(std::function<void(const Session&)> hook) { closeHook_ = std::move(hook); }

private:
    uint32_t maxSessions_;
    double maxTimeoutMs_;
    uint32_t nextSessionNumber_ = 1;
    std::map<NodeId, std::unique_ptr<Session>> sessions_;   // by authentication token
    std::function<void(const Session&)> closeHook_;
};

}  // namespace Gateway::OpcUaStack
