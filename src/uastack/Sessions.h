#pragma once
// The sessions of the server: creation up to a limit, activation, time-outs and closing. A
// session that is not activated soon after its creation ends, the sessions waiting for their
// activation make room for new ones when the table is full, and a channel holds only a few of
// them: clients that create sessions without logging in cannot lock the others out. The one
// that makes room comes from whoever holds the most of them, and a client's lone session that
// waits for its activation no longer than a few round trips goes only when no other can: a
// flood of sessions never activated does not end the sessions of the clients beside it. Nor can
// clients that drop their connections lock others out: in a full table the session whose
// channel closed longest ago ends for a new one.
#include "uastack/Types.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::OpcUaStack {

struct Session {
    NodeId sessionId;
    NodeId authenticationToken;
    std::string name;
    double timeoutMs = 0;
    int64_t lastActivityMs = 0;
    int64_t createdMs = 0;
    uint32_t channelId = 0;     // 0: its channel closed (the client may activate it on another)
    std::string address;        // the host its client created it from
    uint64_t channelClosedOrder = 0;   // of the closes of the sessions' channels: larger ones closed later
    bool activated = false;
    ByteString serverNonce;     // to be proven by the next ActivateSession
    std::string userName;       // empty: anonymous
    uint32_t maxResponseMessageSize = 0;   // largest response the client takes (0: any)
};

class SessionManager {
public:
    // How long a new session waits for its activation (at most its time-out).
    static constexpr int64_t kActivationTimeMs = 5000;
    // Sessions waiting for their activation that one channel may hold.
    static constexpr size_t kUnactivatedPerChannel = 5;
    // A session waiting for its activation no longer than this, alone on its channel, is the
    // session of a client between its CreateSession and its ActivateSession.
    static constexpr int64_t kYoungMs = 1000;

    // The longest time-out a session gets, whatever the configuration says.
    static constexpr double kTimeoutLimitMs = 3600000;

    // The time-out a client asks for is held within 10 s (or less with a lower maximum) and
    // maxTimeoutMs, which is held within kTimeoutLimitMs.
    SessionManager(uint32_t maxSessions, double maxTimeoutMs)
        : maxSessions_(maxSessions), maxTimeoutMs_(std::min(maxTimeoutMs, kTimeoutLimitMs)) {}
    double MaxTimeoutMs() const { return maxTimeoutMs_; }

    enum class Refusal { None, TableFull, ChannelFull };
    enum class Evicted { None, NotActivated, ChannelClosed };
    // A new session, or null (`refusal` tells why) when the channel holds kUnactivatedPerChannel
    // sessions waiting for activation, or the table is full of sessions with live channels. In a
    // full table a session waiting for its activation ends to make room: first one whose channel
    // closed, then one from the address, and then the channel, that holds the most such
    // sessions, the oldest of them; a young session alone on its channel (kYoungMs) only when
    // every other one is such. Without any waiting, the session whose channel closed longest ago
    // ends (`evicted` tells which kind went).
    Session* Create(const std::string& name, double requestedTimeoutMs, uint32_t channelId, int64_t nowMs,
                    Refusal* refusal = nullptr, Evicted* evicted = nullptr, const std::string& address = {});
    // The session of an authentication token, or null.
    Session* Find(const NodeId& authenticationToken);
    // The session of a session id, or null.
    Session* FindById(const NodeId& sessionId);
    // Anonymous sessions activated on live channels that the clients of one address hold at
    // most: half the table (at least one), so that a host that takes every place it can leaves
    // the other half to the others; a user who logs in is not held to it.
    size_t MaxAnonymousPerAddress() const { return std::max<size_t>(1, (maxSessions_ + 1) / 2); }
    // Whether the address holds that many already, `besides` left out.
    bool AnonymousOfAddressFull(const std::string& address, const Session* besides) const;
    void Close(const NodeId& authenticationToken);
    // Closes the sessions idle longer than their time-out and those not activated in time;
    // returns how many.
    size_t Expire(int64_t nowMs);
    // Unbinds the sessions of a closed channel: their next request must activate them again on
    // another channel. Returns the session ids of those activated.
    std::vector<NodeId> ChannelClosed(uint32_t channelId);
    int64_t NextDeadline() const;
    size_t Count() const { return sessions_.size(); }
    size_t Limit() const { return maxSessions_; }
    // Whether an activated session is bound to the channel.
    bool HasActivatedOn(uint32_t channelId) const;
    void Clear();
    // Called for each session that closes, times out or is cleared, before it goes.
    void SetCloseHook(std::function<void(const Session&)> hook) { closeHook_ = std::move(hook); }

private:
    int64_t ActivationDeadline(const Session& s) const;
    using Table = std::map<NodeId, std::unique_ptr<Session>>;
    // The session waiting for its activation that makes room for a new one; end() when none waits.
    Table::iterator WaitingToEvict(int64_t nowMs);
    void Erase(std::map<NodeId, std::unique_ptr<Session>>::iterator it);

    uint32_t maxSessions_;
    double maxTimeoutMs_;
    uint32_t nextSessionNumber_ = 1;
    uint64_t channelCloses_ = 0;
    Table sessions_;   // by authentication token
    std::function<void(const Session&)> closeHook_;
};

}  // namespace Gateway::OpcUaStack
