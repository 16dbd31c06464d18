#pragma once
// Subscriptions and monitored items of the sessions: sampling of the monitored attributes,
// queues, data-change filters, publishing cycles with keep-alives and lifetime counts, the queue
// of Publish requests each session sends ahead, retransmission and acknowledgement.
// No sockets: driven by the service calls and the clock; answers to queued Publish requests
// leave through the Send function given to the constructor.
#include "uastack/SecureChannel.h"
#include "uastack/Structures.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Gateway::OpcUaStack {

struct SubscriptionLimits {
    double minPublishingIntervalMs = 20, maxPublishingIntervalMs = 3600000;
    uint32_t minKeepAliveCount = 1, maxKeepAliveCount = 15000;
    uint32_t maxLifetimeCount = 45000;
    double minSamplingIntervalMs = 20, maxSamplingIntervalMs = 3600000;
    // Values one monitored item queues between two notifications at most; a longer queue asked
    // for is revised down to it.
    uint32_t maxQueueSize = 100;
    // Queued values beyond each item's first that a session (an anonymous one: the lower bound)
    // and the server as a whole hold: an item that asks for a longer queue than what is left
    // gets a shorter one (revisedQueueSize), down to one value. Together with the item bounds
    // they bound what the queues of clients that do not publish take.
    size_t maxQueuedValuesPerSession = 100000;
    size_t maxQueuedValuesPerAnonymousSession = 50000;
    size_t maxQueuedValues = 250000;
    // Bounds of the server as a whole and of each session (an anonymous one's lower): what the
    // clients of a unit may ask for together stays within its memory and its time.
    size_t maxSubscriptions = 500;
    size_t maxSubscriptionsPerSession = 100;
    size_t maxSubscriptionsPerAnonymousSession = 20;
    size_t maxMonitoredItems = 50000;
    size_t maxMonitoredItemsPerSession = 25000;
    size_t maxMonitoredItemsPerAnonymousSession = 10000;
    size_t maxMonitoredItemsPerSubscription = 10000;
    size_t maxMonitoredItemsPerCall = 1000;          // items in one create, modify, delete or mode call
    size_t maxPublishRequestsPerSession = 20;
    size_t maxRetransmissionQueue = 20;              // sent messages kept until acknowledged
    // Bytes of the sent messages that every subscription together keeps for Republish: past it
    // the oldest kept message of any subscription goes (its Republish is answered
    // BadMessageNotAvailable), so clients that never acknowledge hold no more than this.
    size_t maxRetainedBytes = 16u << 20;
    uint32_t maxNotificationsPerPublish = 5000;
    // Longest a Tick samples before it leaves the rest for the next one (0: no limit), so that
    // requests are served between: sampling never starves the services.
    int64_t samplingBudgetMs = 5;
};

// Reads an attribute for a monitored item (the address space's Read).
using AttributeSampler = std::function<DataValue(const ReadValueId& id, TimestampsToReturn timestamps)>;
// Sends the answer to a queued request on its channel.
using DeferredSend = std::function<void(uint32_t channelId, uint32_t requestId, ServiceResponse&& response)>;
// Ends a session (the session table's own way, which calls SessionClosed); false when the
// session table does not know it.
using SessionEnder = std::function<bool(const NodeId& session)>;

class SubscriptionManager {
public:
    SubscriptionManager(const SubscriptionLimits& limits, AttributeSampler sampler, DeferredSend send);
    ~SubscriptionManager();
    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    const SubscriptionLimits& Limits() const { return limits_; }
    // How a full total makes room: the session whose channel closed longest ago among those that
    // hold subscriptions is ended through it before a live session is refused. Without one (or
    // when it does not know the session) the session's subscriptions go by themselves.
    void SetSessionEnder(SessionEnder ender) { ender_ = std::move(ender); }

    // The services. `session` is the caller's session id; each fills the response's fields after
    // its header and returns the service result.
    // An anonymous session gets the lower bounds.
    uint32_t CreateSubscription(const NodeId& session, const CreateSubscriptionRequest& request,
                                CreateSubscriptionResponse& response, int64_t nowMs, bool anonymous = false);
    uint32_t ModifySubscription(const NodeId& session, const ModifySubscriptionRequest& request,
                                ModifySubscriptionResponse& response);
    uint32_t SetPublishingMode(const NodeId& session, const SetPublishingModeRequest& request,
                               SetPublishingModeResponse& response);
    uint32_t DeleteSubscriptions(const NodeId& session, const DeleteSubscriptionsRequest& request,
                                 DeleteSubscriptionsResponse& response);
    uint32_t CreateMonitoredItems(const NodeId& session, const CreateMonitoredItemsRequest& request,
                                  CreateMonitoredItemsResponse& response, int64_t nowMs);
    uint32_t ModifyMonitoredItems(const NodeId& session, const ModifyMonitoredItemsRequest& request,
                                  ModifyMonitoredItemsResponse& response, int64_t nowMs);
    uint32_t DeleteMonitoredItems(const NodeId& session, const DeleteMonitoredItemsRequest& request,
                                  DeleteMonitoredItemsResponse& response);
    uint32_t SetMonitoringMode(const NodeId& session, const SetMonitoringModeRequest& request,
                               SetMonitoringModeResponse& response, int64_t nowMs);
    uint32_t Republish(const NodeId& session, const RepublishRequest& request, RepublishResponse& response);
    // Queues a Publish request; it is answered through Send, at once when a subscription waits
    // for one. A Bad result (no subscription, too many requests queued) is the request's fault.
    uint32_t Publish(const NodeId& session, uint32_t channelId, uint32_t requestId, const PublishRequest& request,
                     int64_t nowMs);

    // Samples due items, runs due publishing cycles, expires subscriptions and Publish requests.
    // True when it stopped at its sampling budget with items still due (the next Tick goes on
    // with the session after the last one it sampled).
    bool Tick(int64_t nowMs);
    // Milliseconds since the epoch of the next Tick that has something to do.
    int64_t NextDeadline() const;

    // The session ended: its subscriptions go, its queued Publish requests are answered
    // with BadSessionClosed. Returns how many monitored items went with it.
    size_t SessionClosed(const NodeId& session);
    // The channel is gone: Publish requests queued on it can no longer be answered.
    void ChannelClosed(uint32_t channelId);
    // The session lost its channel: its items are not sampled until it is activated again on
    // another (Attach), when the next samples report what changed meanwhile. Its subscriptions
    // run on and expire by their lifetimes.
    void Detach(const NodeId& session);
    void Attach(const NodeId& session);

    size_t SubscriptionCount() const;
    // Monitored items of every session.
    size_t MonitoredItemCount() const { return items_; }
    // Queue places beyond each item's first that the items of every session were given.
    size_t QueuedValueBound() const { return queued_; }
    // Bytes of the sent messages kept for Republish, of every subscription.
    size_t RetainedBytes() const { return retained_; }
    // Sessions ended to make room in a full total.
    uint64_t SessionsEndedForRoom() const { return endedForRoom_; }
    // Subscriptions created since the start.
    uint32_t CumulatedSubscriptionCount() const { return cumulated_; }
    // Distinct publishing intervals among the subscriptions.
    size_t PublishingIntervalCount() const;
    size_t QueuedPublishCount(const NodeId& session) const;

    struct Subscription;
    struct MonitoredItem;
    struct SessionState;

private:
    struct QueuedPublish;

    SessionState* FindSession(const NodeId& session);
    Subscription* FindSubscription(const NodeId& session, uint32_t id);
    void ReviseSubscription(Subscription& s, double interval, uint32_t lifetime, uint32_t keepAlive,
                            uint32_t maxNotifications);
    uint32_t SetupItem(SessionState& state, Subscription& s, MonitoredItem& item, const MonitoringParameters& requested,
                       double& revisedSampling, uint32_t& revisedQueue);
    // The queue size an item gets of what it asks for, within what its session and the server
    // have left beside the `held` places beyond the first it holds already.
    uint32_t QueueSizeFor(SessionState& state, uint32_t requested, uint32_t held);
    // Ends the session whose channel closed longest ago among those that hold subscriptions
    // (never `asking`); false when there is none.
    bool MakeRoom(const SessionState& asking);
    // Takes an item's queue places beyond its first from (or gives them back to) the counts.
    void CountQueue(SessionState& state, Subscription& s, int64_t places);
    void Sample(Subscription& s, MonitoredItem& item, int64_t nowMs);
    // Keeps a sent message for Republish, within the subscription's count and the server's bytes.
    void Retain(Subscription& s, const NotificationMessage& message);
    // Drops a kept message, keeping the counts.
    void Release(Subscription& s, std::deque<NotificationMessage>::iterator it);
    void PublishCycle(SessionState& session, Subscription& s, int64_t nowMs);
    // Answers the oldest queued request of the session with what the subscription has to send.
    bool Answer(SessionState& session, Subscription& s, int64_t nowMs);
    void AnswerLate(SessionState& session, int64_t nowMs);
    void MarkLate(Subscription& s);
    void SendFault(const QueuedPublish& q, uint32_t status);
    void Expire(SessionState& session, uint32_t subscriptionId);
    // Removes a subscription of the session, keeping the counts.
    void Remove(SessionState& session, std::map<uint32_t, std::unique_ptr<Subscription>>::iterator it);
    // Samples and publishes what is due of one session's subscriptions; false when the budget
    // ran out first.
    bool TickSession(SessionState& state, int64_t nowMs, const std::function<bool()>& outOfTime);

    SubscriptionLimits limits_;
    AttributeSampler sampler_;
    DeferredSend send_;
    std::map<NodeId, std::unique_ptr<SessionState>> sessions_;
    uint32_t nextSubscriptionId_ = 1;
    uint32_t nextItemId_ = 1;
    uint32_t cumulated_ = 0;
    uint64_t lateClock_ = 0;
    size_t subscriptions_ = 0;    // of every session
    size_t items_ = 0;            // of every session
    size_t queued_ = 0;           // queue places beyond each item's first, of every session
    size_t retained_ = 0;         // bytes of the messages kept for Republish, of every session
    uint64_t detachClock_ = 0;
    uint64_t endedForRoom_ = 0;
    SessionEnder ender_;
    NodeId resumeSession_;        // where the next Tick starts sampling
};

}  // namespace Gateway::OpcUaStack
