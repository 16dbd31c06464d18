/*
 * Keeps each session's OPC UA subscriptions, samples their monitored items and answers Publish
 * requests with the changes. Tick drives the timed part: a sampled value that counts as a change
 * enters its item's queue, a publishing cycle moves queued values into a message, and that message
 * stays available to Republish until it is acknowledged or pushed out by the limits. Publish
 * requests wait in the session, so either a due cycle or an arriving request can complete the
 * pair. Totals for the whole server mirror the per-session counts and must change together with
 * them. Nothing here locks, so callers must serialise their calls.
 */
#include "uastack/Subscriptions.h"

#include "uastack/Services.h"
#include "uastack/StatusCodes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

namespace Gateway::OpcUaStack {

namespace {

// Bounds the id lists of SetPublishingMode and DeleteSubscriptions; the monitored item calls use
// the configurable limits_.maxMonitoredItemsPerCall instead.
constexpr size_t kMaxOperations = 10000;
constexpr uint32_t kValueAttribute = 13;
constexpr uint32_t kMinimumSamplingIntervalAttribute = 19;
// Info bits of a status code: info type "data value" and "overflow".
constexpr uint32_t kOverflowBits = 0x00000480u;
constexpr uint32_t kDeadbandNone = 0, kDeadbandAbsolute = 1, kDeadbandPercent = 2;
// Stands for "no deadline". As the largest int64_t it drops out of every std::min that looks for
// the earliest time, so no separate flag is needed.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Rounds up to the whole milliseconds the timers count in, so a fractional interval does not
// become zero: 0.4 gives 1 and 250.2 gives 251.
int64_t Ms(double ms) { return static_cast<int64_t>(std::ceil(ms)); }

// The numeric value of a scalar, when it has one.
std::optional<double> Numeric(const Scalar& s) {
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            // bool is an arithmetic type in C++ but has no meaningful distance for a deadband, so
            // it is left out along with strings and the other non-number types.
            if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) return static_cast<double>(v);
            else return std::nullopt;
        },
        s);
}

// Arrays count as numeric when each element does. A variant without values is not numeric, so a
// caller that wants to let empty values through has to test for them first, as SetupItem does.
bool IsNumeric(const Variant& v) {
    if (v.values.empty()) return false;
    for (const auto& s : v.values)
        if (!Numeric(s)) return false;
    return true;
}

// True when `now` differs from `before` by more than the deadband in at least one element.
bool BeyondDeadband(const Variant& before, const Variant& now, double deadband) {
    // A change of length or type is reported whatever the deadband, since the elements can no
    // longer be compared one to one.
    if (before.values.size() != now.values.size() || before.type != now.type) return true;
    for (size_t i = 0; i < now.values.size(); ++i) {
        const auto a = Numeric(before.values[i]);
        const auto b = Numeric(now.values[i]);
        // Elements without a numeric value fall back to plain equality of the whole variant. This
        // happens when an item accepted with a deadband later delivers something other than
        // numbers.
        if (!a || !b) return !(before == now);
        // The comparison is strict: with a deadband of 1.0, a move from 10.0 to 11.0 is not
        // reported and one to 11.5 is. One element beyond it is enough to report the whole array.
        if (std::fabs(*a - *b) > deadband) return true;
    }
    return false;
}

// Clears the timestamps the client did not ask for. It works on its own copy because Sample keeps
// the full value in `last`, where the source timestamp may be needed for the next comparison.
DataValue WithTimestamps(DataValue v, TimestampsToReturn t) {
    if (t == TimestampsToReturn::Server || t == TimestampsToReturn::Neither) {
        v.hasSourceTimestamp = v.hasSourcePicoseconds = false;
        v.sourceTimestamp = DateTime{};
        v.sourcePicoseconds = 0;
    }
    if (t == TimestampsToReturn::Source || t == TimestampsToReturn::Neither) {
        v.hasServerTimestamp = v.hasServerPicoseconds = false;
        v.serverTimestamp = DateTime{};
        v.serverPicoseconds = 0;
    }
    return v;
}

// An enum taken from a request can hold a number outside its enumerators, so the range is tested
// before the value is used. ValidMode does the same for monitoring modes.
bool ValidTimestamps(TimestampsToReturn t) {
    return t >= TimestampsToReturn::Source && t <= TimestampsToReturn::Neither;
}

bool ValidMode(MonitoringMode m) { return m >= MonitoringMode::Disabled && m <= MonitoringMode::Reporting; }

// Read results that mean the item cannot exist.
bool RefusesItem(uint32_t status) {
    switch (status) {
        case Status::BadNodeIdUnknown:
        case Status::BadNodeIdInvalid:
        case Status::BadAttributeIdInvalid:
        case Status::BadIndexRangeInvalid:
        case Status::BadIndexRangeNoData:
        case Status::BadDataEncodingInvalid:
        case Status::BadDataEncodingUnsupported:
        case Status::BadTimestampsToReturnInvalid:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A Publish request waiting for something to answer it. It carries what the late answer needs:
// where to send it, the client's handle, and the acknowledgement results worked out on arrival.
struct SubscriptionManager::QueuedPublish {
    uint32_t channelId = 0;
    uint32_t requestId = 0;
    uint32_t requestHandle = 0;
    std::vector<StatusCode> ackResults;
    // The time at which TickSession answers the request with BadTimeout; stays at kNever when the
    // client gave no time-out hint.
    int64_t deadlineMs = kNever;
};

// One watched attribute with its sampling settings and the values not yet reported. The settings
// are written by SetupItem, and `last` and `queue` are filled by Sample.
struct SubscriptionManager::MonitoredItem {
    uint32_t id = 0;
    ReadValueId target;
    TimestampsToReturn timestamps = TimestampsToReturn::Source;
    // Disabled items are not sampled. Items in the mode between Disabled and Reporting are sampled
    // and queued, but their values stay in the queue until the mode becomes Reporting.
    MonitoringMode mode = MonitoringMode::Reporting;
    uint32_t clientHandle = 0;
    double samplingMs = 0;
    // Never below 1, because QueueSizeFor grants at least one place. Sample relies on this when it
    // drops an element from a full queue without first checking that there is one.
    uint32_t queueSize = 1;
    bool discardOldest = true;
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    uint32_t deadbandType = kDeadbandNone;
    double deadband = 0;
    std::optional<DataValue> last;     // the last value queued, with both timestamps
    // Values not reported yet, as the client asked for them (a vector: an empty one takes no
    // memory of its own, and queues are short).
    std::vector<DataValue> queue;
    int64_t nextSampleMs = kNever;
};

// A publishing timer with its items and sent messages. It is in one of two states between cycles:
// quiet, or `late`, which means a message is due and the next free Publish request of the session
// belongs to it or to another late one.
struct SubscriptionManager::Subscription {
    uint32_t id = 0;
    double intervalMs = 0;
    // Both counts are in publishing cycles, not in time. ReviseSubscription keeps lifetimeCount at
    // three times keepAliveCount or more, so a keep-alive falls due well before the subscription
    // expires.
    uint32_t lifetimeCount = 0, keepAliveCount = 0, maxNotifications = 0;
    uint8_t priority = 0;
    bool enabled = true;
    uint32_t keepAliveCounter = 0;     // publishing cycles since the last message
    uint32_t lifetimeCounter = 0;      // publishing cycles without a Publish request to answer
    bool late = false;                 // something to send, no request to send it with
    uint64_t lateOrder = 0;            // when it became late: the longest waiting goes first
    // The number of the next data message. Keep-alives show it without using it up, and it skips 0
    // when it wraps.
    uint32_t nextSequence = 1;
    int64_t nextCycleMs = kNever;
    int64_t nextSampleMs = kNever;     // the earliest of its items
    std::map<uint32_t, MonitoredItem> items;
    size_t queued = 0;                 // queue places beyond each item's first
    std::deque<NotificationMessage> sent;   // kept for Republish until acknowledged
    size_t sentBytes = 0;                   // of the messages in `sent`

    // With publishing disabled this is false even when queues hold values, so the subscription
    // sends keep-alives while sampling goes on filling the queues.
    bool HasNotifications() const {
        if (!enabled) return false;
        for (const auto& [id, item] : items)
            if (item.mode == MonitoringMode::Reporting && !item.queue.empty()) return true;
        return false;
    }
    // Has to run after any change to the items, their modes or their sample times. TickSession
    // looks at nextSampleMs before it walks the items, so a stale value would delay samples or
    // cause needless walks.
    void UpdateNextSample() {
        nextSampleMs = kNever;
        for (const auto& [id, item] : items)
            if (item.mode != MonitoringMode::Disabled) nextSampleMs = std::min(nextSampleMs, item.nextSampleMs);
    }
};

// What a session owns here. Publish requests belong to the session and not to a subscription, so
// any of its subscriptions may use the request at the front.
struct SubscriptionManager::SessionState {
    std::map<uint32_t, std::unique_ptr<Subscription>> subscriptions;
    size_t items = 0;           // of all its subscriptions
    size_t queued = 0;          // queue places beyond each item's first, of all its subscriptions
    bool anonymous = false;
    bool detached = false;      // its channel closed: nothing sampled until it is activated again
    uint64_t detachedOrder = 0; // of the detaches: smaller ones lost their channel earlier
    std::deque<QueuedPublish> requests;
    // Messages of subscriptions that expired, for the next Publish requests.
    std::deque<std::pair<uint32_t, NotificationMessage>> statusChanges;
};

// Brings the limits into an order the later code depends on. std::clamp needs its lower bound no
// higher than its upper one, and each minimum of 1 keeps a queue, a message or a retransmission
// store from having no room at all.
SubscriptionManager::SubscriptionManager(const SubscriptionLimits& limits, AttributeSampler sampler, DeferredSend send)
    : limits_(limits), sampler_(std::move(sampler)), send_(std::move(send)) {
    limits_.minKeepAliveCount = std::max<uint32_t>(1, limits_.minKeepAliveCount);
    limits_.maxKeepAliveCount = std::max(limits_.minKeepAliveCount, limits_.maxKeepAliveCount);
    // Leaves room for the 3:1 rule in ReviseSubscription: with maxKeepAliveCount 100,
    // maxLifetimeCount is raised to at least 300, so the bounds of the lifetime clamp cannot
    // cross.
    limits_.maxLifetimeCount = std::max(limits_.maxLifetimeCount, 3 * limits_.maxKeepAliveCount);
    limits_.maxQueueSize = std::max<uint32_t>(1, limits_.maxQueueSize);
    limits_.maxNotificationsPerPublish = std::max<uint32_t>(1, limits_.maxNotificationsPerPublish);
    limits_.maxRetransmissionQueue = std::max<size_t>(1, limits_.maxRetransmissionQueue);
    // A session's queue places within the server's.
    limits_.maxQueuedValuesPerSession = std::min(limits_.maxQueuedValuesPerSession, limits_.maxQueuedValues);
    // Done after the per-session limit has been cut to the server's, so that anonymous sessions
    // end up within both.
    limits_.maxQueuedValuesPerAnonymousSession =
        std::min(limits_.maxQueuedValuesPerAnonymousSession, limits_.maxQueuedValuesPerSession);
}

SubscriptionManager::~SubscriptionManager() = default;

SubscriptionManager::SessionState* SubscriptionManager::FindSession(const NodeId& session) {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// Looks only inside the given session, so an id that belongs to another session is treated just
// like one that does not exist.
SubscriptionManager::Subscription* SubscriptionManager::FindSubscription(const NodeId& session, uint32_t id) {
    SessionState* s = FindSession(session);
    if (!s) return nullptr;
    auto it = s->subscriptions.find(id);
    return it == s->subscriptions.end() ? nullptr : it->second.get();
}

size_t SubscriptionManager::SubscriptionCount() const {
    size_t n = 0;
    for (const auto& [id, s] : sessions_) n += s->subscriptions.size();
    return n;
}

// Counts distinct revised intervals by exact equality: three subscriptions at 500, 500 and 1000 ms
// give 2.
size_t SubscriptionManager::PublishingIntervalCount() const {
    std::set<double> intervals;
    for (const auto& [id, s] : sessions_)
        for (const auto& [subscriptionId, subscription] : s->subscriptions) intervals.insert(subscription->intervalMs);
    return intervals.size();
}

size_t SubscriptionManager::QueuedPublishCount(const NodeId& session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? 0 : it->second->requests.size();
}

// ---- subscriptions -------------------------------------------------------------------------

void SubscriptionManager::ReviseSubscription(Subscription& s, double interval, uint32_t lifetime, uint32_t keepAlive,
                                             uint32_t maxNotifications) {
    if (!(interval >= limits_.minPublishingIntervalMs)) interval = limits_.minPublishingIntervalMs;   // NaN too
    // The keep-alive count is settled before the lifetime because the lifetime's lower bound
    // depends on it. A request for 10 keep-alive cycles and a lifetime of 5 ends up with a
    // lifetime of 30, given limits that allow 10.
    s.intervalMs = std::min(interval, limits_.maxPublishingIntervalMs);
    s.keepAliveCount = std::clamp(keepAlive, limits_.minKeepAliveCount, limits_.maxKeepAliveCount);
    s.lifetimeCount = std::clamp(lifetime, 3 * s.keepAliveCount, limits_.maxLifetimeCount);
    // Zero from the client means no limit of its own, so the server's applies. The result is at
    // least 1, which lets each data message take at least one value out of the queues.
    s.maxNotifications = maxNotifications == 0 ? limits_.maxNotificationsPerPublish
                                               : std::min(maxNotifications, limits_.maxNotificationsPerPublish);
}

// Checks the session's own limit first and then the server's, so a session that has used up its
// share does not cause another one to be ended for it.
uint32_t SubscriptionManager::CreateSubscription(const NodeId& session, const CreateSubscriptionRequest& r,
                                                 CreateSubscriptionResponse& response, int64_t nowMs, bool anonymous) {
    auto& state = sessions_[session];
    if (!state) state = std::make_unique<SessionState>();
    state->anonymous = anonymous;
    const size_t perSession =
        anonymous ? limits_.maxSubscriptionsPerAnonymousSession : limits_.maxSubscriptionsPerSession;
    if (state->subscriptions.size() >= perSession) return Status::BadTooManySubscriptions;
    // MakeRoom ends one abandoned session per call, so it is repeated until a place is free or no
    // candidate is left.
    while (subscriptions_ >= limits_.maxSubscriptions && MakeRoom(*state)) {
    }
    if (subscriptions_ >= limits_.maxSubscriptions) return Status::BadTooManySubscriptions;
    auto s = std::make_unique<Subscription>();
    s->id = nextSubscriptionId_++;
    // Ids start again at 1 after the counter wraps, so 0 is never given out.
    if (nextSubscriptionId_ == 0) nextSubscriptionId_ = 1;
    ReviseSubscription(*s, r.requestedPublishingInterval, r.requestedLifetimeCount, r.requestedMaxKeepAliveCount,
                       r.maxNotificationsPerPublish);
    s->priority = r.priority;
    s->enabled = r.publishingEnabled;
    // The first cycle sends a message: data when there is some, a keep-alive otherwise.
    s->keepAliveCounter = s->keepAliveCount;
    // The first cycle comes one full interval after creation, which gives the client time to add
    // items before the first message.
    s->nextCycleMs = nowMs + Ms(s->intervalMs);
    // The response is filled before the move below, after which `s` no longer owns the
    // subscription.
    response.subscriptionId = s->id;
    response.revisedPublishingInterval = s->intervalMs;
    response.revisedLifetimeCount = s->lifetimeCount;
    response.revisedMaxKeepAliveCount = s->keepAliveCount;
    state->subscriptions.emplace(s->id, std::move(s));
    ++subscriptions_;
    ++cumulated_;
    return Status::Good;
}

// nextCycleMs is left alone, so a cycle already scheduled still comes at its old time and the new
// interval counts from there. The publishing mode, the counters and the items are not touched
// either.
uint32_t SubscriptionManager::ModifySubscription(const NodeId& session, const ModifySubscriptionRequest& r,
                                                 ModifySubscriptionResponse& response) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    ReviseSubscription(*s, r.requestedPublishingInterval, r.requestedLifetimeCount, r.requestedMaxKeepAliveCount,
                       r.maxNotificationsPerPublish);
    s->priority = r.priority;
    response.revisedPublishingInterval = s->intervalMs;
    response.revisedLifetimeCount = s->lifetimeCount;
    response.revisedMaxKeepAliveCount = s->keepAliveCount;
    return Status::Good;
}

uint32_t SubscriptionManager::SetPublishingMode(const NodeId& session, const SetPublishingModeRequest& r,
                                                SetPublishingModeResponse& response) {
    if (r.subscriptionIds.empty()) return Status::BadNothingToDo;
    if (r.subscriptionIds.size() > kMaxOperations) return Status::BadTooManyOperations;
    // Each id gets its own result in request order, and an unknown one does not stop the rest.
    // Values already queued survive disabling and go out once publishing is enabled again.
    for (uint32_t id : r.subscriptionIds) {
        Subscription* s = FindSubscription(session, id);
        if (s) s->enabled = r.publishingEnabled;
        response.results.push_back(StatusCode{s ? Status::Good : Status::BadSubscriptionIdInvalid});
    }
    return Status::Good;
}

uint32_t SubscriptionManager::DeleteSubscriptions(const NodeId& session, const DeleteSubscriptionsRequest& r,
                                                  DeleteSubscriptionsResponse& response) {
    if (r.subscriptionIds.empty()) return Status::BadNothingToDo;
    if (r.subscriptionIds.size() > kMaxOperations) return Status::BadTooManyOperations;
    SessionState* state = FindSession(session);
    for (uint32_t id : r.subscriptionIds) {
        // Without a session there is no map to search, so a default iterator of the same type
        // fills the place; `found` tests the session first and does not compare that iterator.
        auto it = state ? state->subscriptions.find(id) : decltype(state->subscriptions.end()){};
        const bool found = state && it != state->subscriptions.end();
        // An id listed twice succeeds the first time and is reported as invalid the second time,
        // because the entry is gone by then.
        if (found) Remove(*state, it);
        response.results.push_back(StatusCode{found ? Status::Good : Status::BadSubscriptionIdInvalid});
    }
    // Requests queued for subscriptions that no longer exist are answered now.
    if (state && state->subscriptions.empty() && state->statusChanges.empty()) {
        // Reached only when no expiry message is pending either, since such a message would still
        // need one of these requests to carry it.
        while (!state->requests.empty()) {
            SendFault(state->requests.front(), Status::BadNoSubscription);
            state->requests.pop_front();
        }
    }
    return Status::Good;
}

// ---- monitored items -----------------------------------------------------------------------

bool SubscriptionManager::MakeRoom(const SessionState& asking) {
    const NodeId* gone = nullptr;
    uint64_t order = 0;
    for (const auto& [id, state] : sessions_) {
        if (state.get() == &asking || !state->detached || state->subscriptions.empty()) continue;
        if (!gone || state->detachedOrder < order) {
            gone = &id;
            order = state->detachedOrder;
        }
    }
    if (!gone) return false;
    // Copied because `gone` points at a key inside sessions_, and that key is destroyed when the
    // session is removed.
    const NodeId session = *gone;
    ++endedForRoom_;
    if (ender_) ender_(session);
    // A session the table does not know (or did not end): its subscriptions go all the same.
    if (sessions_.count(session) != 0) SessionClosed(session);
    return true;
}

// The one place where the queue totals of the subscription, its session and the server move, so
// the three stay in step. Each item counts for its queue size minus one: a size of 10 adds 9
// places, and a size of 1 adds none. Subtraction stops at zero to keep the unsigned counters from
// wrapping.
void SubscriptionManager::CountQueue(SessionState& state, Subscription& s, int64_t places) {
    const auto apply = [places](size_t& count) {
        count = places >= 0 ? count + static_cast<size_t>(places)
                            : count - std::min(count, static_cast<size_t>(-places));
    };
    apply(state.queued);
    apply(s.queued);
    apply(queued_);
}

// Returns the granted size, between 1 and maxQueueSize. The first place is outside the totals, so
// an item can be had even when they are used up. `held` is what the item already occupies and is
// not counted against it: with a session limit of 100, 95 places used and 10 of them held, a
// request for 20 finds 15 extra places and is granted 16, if the server has that many.
uint32_t SubscriptionManager::QueueSizeFor(SessionState& state, uint32_t requested, uint32_t held) {
    const uint32_t wanted = std::clamp<uint32_t>(requested, 1, limits_.maxQueueSize);
    const size_t perSession =
        state.anonymous ? limits_.maxQueuedValuesPerAnonymousSession : limits_.maxQueuedValuesPerSession;
    // Evaluated anew at each use, since MakeRoom lowers queued_ between calls. The inner std::min
    // calls keep the unsigned differences from going below zero.
    const auto left = [&] {
        const size_t sessionUsed = state.queued - std::min<size_t>(state.queued, held);
        const size_t serverUsed = queued_ - std::min<size_t>(queued_, held);
        return std::min(perSession - std::min(perSession, sessionUsed),
                        limits_.maxQueuedValues - std::min(limits_.maxQueuedValues, serverUsed));
    };
    // The server's places run out before the session's: abandoned sessions give theirs first.
    while (wanted - 1 > left() && queued_ - std::min<size_t>(queued_, held) + (wanted - 1) > limits_.maxQueuedValues &&
           MakeRoom(state)) {
    }
    return static_cast<uint32_t>(1 + std::min<size_t>(wanted - 1, left()));
}

// Works in three steps: check the filter, revise the sampling interval, then write to the item.
// Every refusal returns before the first write to the item. The same path serves creation and
// modification, so a modification without a filter puts the trigger and deadband back to their
// defaults.
uint32_t SubscriptionManager::SetupItem(SessionState& state, Subscription& s, MonitoredItem& item,
                                        const MonitoringParameters& p, double& revisedSampling, uint32_t& revisedQueue) {
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    uint32_t deadbandType = kDeadbandNone;
    double deadband = 0;
    const bool noFilter = p.filter.body == ExtensionObject::Body::None && p.filter.typeId.IsNull();
    if (!noFilter) {
        if (p.filter.typeId != NodeId(0, DataChangeFilter::kBinaryEncodingId) ||
            p.filter.body != ExtensionObject::Body::Binary)
            return Status::BadMonitoredItemFilterUnsupported;
        if (item.target.attributeId != kValueAttribute) return Status::BadFilterNotAllowed;
        DataChangeFilter f;
        try {
            // The filter body is bytes from the client, so a decoding failure is turned into a
            // status for this one item and the other items of the call go on.
            f = DecodeAll<DataChangeFilter>(p.filter.bytes);
        } catch (const DecodeError&) {
            return Status::BadMonitoredItemFilterInvalid;
        }
        if (f.trigger < DataChangeTrigger::Status || f.trigger > DataChangeTrigger::StatusValueTimestamp)
            return Status::BadMonitoredItemFilterInvalid;
        if (f.deadbandType == kDeadbandPercent) return Status::BadMonitoredItemFilterUnsupported;
        if (f.deadbandType > kDeadbandPercent) return Status::BadDeadbandFilterInvalid;
        if (f.deadbandType == kDeadbandAbsolute) {
            // Written as a negated comparison so that NaN is refused together with negative
            // values.
            if (!(f.deadbandValue >= 0)) return Status::BadDeadbandFilterInvalid;
            // Only numbers have a deadband.
            const DataValue current = sampler_(item.target, TimestampsToReturn::Neither);
            if (current.hasValue && !current.value.IsEmpty() && !IsNumeric(current.value))
                return Status::BadFilterNotAllowed;
        }
        trigger = f.trigger;
        deadbandType = f.deadbandType;
        deadband = f.deadbandValue;
    }

    double interval = p.samplingInterval;
    // A negative interval asks for the subscription's publishing interval, and NaN is treated the
    // same way.
    if (std::isnan(interval) || interval < 0) interval = s.intervalMs;
    double floor = limits_.minSamplingIntervalMs;
    if (item.target.attributeId == kValueAttribute) {
        ReadValueId min = item.target;
        // Asks the same node how fast its value may be sampled. The index range is cleared because
        // it selects from the value, while this attribute is a single number.
        min.attributeId = kMinimumSamplingIntervalAttribute;
        min.indexRange.clear();
        const DataValue v = sampler_(min, TimestampsToReturn::Neither);
        if (v.hasValue && !v.value.values.empty())
            if (const auto* d = std::get_if<double>(&v.value.values.front())) floor = std::max(floor, *d);
    }
    // The node's own minimum outranks the configured maximum, hence the larger of the two as upper
    // bound. With a floor of 100, a node minimum of 500 and a maximum of 60000, a request for 50
    // becomes 500.
    interval = std::clamp(interval, floor, std::max(floor, limits_.maxSamplingIntervalMs));

    item.trigger = trigger;
    item.deadbandType = deadbandType;
    item.deadband = deadband;
    item.clientHandle = p.clientHandle;
    item.samplingMs = interval;
    // Passes the item's present extra places as held. A new item starts with size 1 and so holds
    // none. CountQueue is left to the caller, which still knows the old size.
    item.queueSize = QueueSizeFor(state, p.queueSize, item.queueSize - 1);
    item.discardOldest = p.discardOldest;
    if (item.queue.size() > item.queueSize) {
        // A shrinking queue keeps the end its discard policy favours: five values cut to three
        // leave the newest three with discardOldest and the oldest three without it.
        if (item.discardOldest) item.queue.erase(item.queue.begin(), item.queue.end() - item.queueSize);
        else item.queue.resize(item.queueSize);
    }
    revisedSampling = item.samplingMs;
    revisedQueue = item.queueSize;
    return Status::Good;
}

// Reads the item and queues the value if it counts as a change. An item without `last`, either new
// or just enabled again, skips the comparison, so its first value is queued in any case.
void SubscriptionManager::Sample(Subscription&, MonitoredItem& item, int64_t) {
    if (item.mode == MonitoringMode::Disabled) return;
    DataValue v = sampler_(item.target, TimestampsToReturn::Both);
    if (item.last) {
        // Compares with the last value queued, not the last one read, so slow drift is not lost.
        // With a deadband of 1.0 and 10.0 queued, 10.6 is dropped, and then 11.2 is queued
        // although it is only 0.6 from the reading before.
        const DataValue& before = *item.last;
        const uint32_t statusBefore = before.hasStatus ? before.status.code : Status::Good;
        const uint32_t statusNow = v.hasStatus ? v.status.code : Status::Good;
        bool changed = statusBefore != statusNow;
        if (!changed && item.trigger != DataChangeTrigger::Status) {
            if (before.hasValue != v.hasValue) changed = true;
            else if (item.deadbandType == kDeadbandAbsolute) changed = BeyondDeadband(before.value, v.value, item.deadband);
            else changed = !(before.value == v.value);
        }
        // A new source timestamp alone is enough under this trigger, even when the value stayed
        // within the deadband.
        if (!changed && item.trigger == DataChangeTrigger::StatusValueTimestamp)
            changed = before.hasSourceTimestamp != v.hasSourceTimestamp || !(before.sourceTimestamp == v.sourceTimestamp);
        if (!changed) return;
    }
    // Stored before the queue is trimmed, so `last` holds the newest change even if its queue
    // entry is later discarded.
    item.last = v;
    DataValue queued = WithTimestamps(std::move(v), item.timestamps);
    if (item.queue.size() >= item.queueSize) {
        if (item.discardOldest) {
            // Makes room in a full queue and marks the gap. With three places holding A, B, C and
            // D arriving, discardOldest leaves B, C, D with the overflow bits on B; the other
            // policy replaces C and leaves A, B, D with the bits on D. A queue of one gets no
            // mark, since there the newest value simply replaces the older one.
            item.queue.erase(item.queue.begin());
            if (item.queueSize > 1 && !item.queue.empty()) {
                item.queue.front().hasStatus = true;
                item.queue.front().status.code |= kOverflowBits;
            }
        } else {
            item.queue.pop_back();
            if (item.queueSize > 1) {
                queued.hasStatus = true;
                queued.status.code |= kOverflowBits;
            }
        }
    }
    item.queue.push_back(std::move(queued));
}

// Call-wide errors are returned before any item is touched; after that each item succeeds or fails
// alone, with one result per entry in request order.
uint32_t SubscriptionManager::CreateMonitoredItems(const NodeId& session, const CreateMonitoredItemsRequest& r,
                                                   CreateMonitoredItemsResponse& response, int64_t nowMs) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    SessionState& state = *FindSession(session);
    if (!ValidTimestamps(r.timestampsToReturn)) return Status::BadTimestampsToReturnInvalid;
    if (r.itemsToCreate.empty()) return Status::BadNothingToDo;
    if (r.itemsToCreate.size() > limits_.maxMonitoredItemsPerCall) return Status::BadTooManyOperations;
    const size_t perSession =
        state.anonymous ? limits_.maxMonitoredItemsPerAnonymousSession : limits_.maxMonitoredItemsPerSession;
    for (const auto& c : r.itemsToCreate) {
        MonitoredItemCreateResult result;
        auto fail = [&](uint32_t status) {
            result.statusCode.code = status;
            response.results.push_back(result);
        };
        // The subscription's and session's own limits come before the server's, so other sessions
        // are ended only for an item that its own session still has room for.
        if (s->items.size() >= limits_.maxMonitoredItemsPerSubscription || state.items >= perSession) {
            fail(Status::BadTooManyMonitoredItems);
            continue;
        }
        while (items_ >= limits_.maxMonitoredItems && MakeRoom(state)) {
        }
        if (items_ >= limits_.maxMonitoredItems) {
            fail(Status::BadTooManyMonitoredItems);
            continue;
        }
        if (!ValidMode(c.monitoringMode)) {
            fail(Status::BadMonitoringModeInvalid);
            continue;
        }
        MonitoredItem item;
        item.target = c.itemToMonitor;
        item.timestamps = r.timestampsToReturn;
        item.mode = c.monitoringMode;
        // A trial read to find targets that cannot exist. It is apart from the first real sample,
        // which is taken once the filter and queue size are known.
        const DataValue first = sampler_(item.target, TimestampsToReturn::Neither);
        if (first.hasStatus && RefusesItem(first.status.code)) {
            fail(first.status.code);
            continue;
        }
        const uint32_t status = SetupItem(state, *s, item, c.requestedParameters, result.revisedSamplingInterval,
                                          result.revisedQueueSize);
        if (status != Status::Good) {
            fail(status);
            continue;
        }
        item.id = nextItemId_++;
        if (nextItemId_ == 0) nextItemId_ = 1;
        // The first sample is always reported.
        Sample(*s, item, nowMs);
        // Set for disabled items too, but UpdateNextSample and TickSession pass over them, and
        // SetMonitoringMode sets a new time when they are enabled.
        item.nextSampleMs = nowMs + Ms(item.samplingMs);
        result.monitoredItemId = item.id;
        // The counters move only once nothing can refuse the item any more, so the failure paths
        // above have nothing to undo. Doing it inside the loop makes the next item of this call
        // see the places already taken.
        CountQueue(state, *s, static_cast<int64_t>(item.queueSize) - 1);
        s->items.emplace(item.id, std::move(item));
        ++state.items;
        ++items_;
        response.results.push_back(result);
    }
    s->UpdateNextSample();
    return Status::Good;
}

uint32_t SubscriptionManager::ModifyMonitoredItems(const NodeId& session, const ModifyMonitoredItemsRequest& r,
                                                   ModifyMonitoredItemsResponse& response, int64_t nowMs) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    if (!ValidTimestamps(r.timestampsToReturn)) return Status::BadTimestampsToReturnInvalid;
    if (r.itemsToModify.empty()) return Status::BadNothingToDo;
    if (r.itemsToModify.size() > limits_.maxMonitoredItemsPerCall) return Status::BadTooManyOperations;
    SessionState& state = *FindSession(session);
    for (const auto& m : r.itemsToModify) {
        MonitoredItemModifyResult result;
        auto it = s->items.find(m.monitoredItemId);
        if (it == s->items.end()) {
            result.statusCode.code = Status::BadMonitoredItemIdInvalid;
            response.results.push_back(result);
            continue;
        }
        // A refused change leaves the item as it was.
        MonitoredItem changed = it->second;
        // The new choice applies to values sampled from now on; those already queued were cut to
        // the old choice when they were taken.
        changed.timestamps = r.timestampsToReturn;
        result.statusCode.code = SetupItem(state, *s, changed, m.requestedParameters, result.revisedSamplingInterval,
                                           result.revisedQueueSize);
        if (result.statusCode.code == Status::Good) {
            // Only the difference is booked, with the uncounted first places cancelling out: going
            // from 10 to 4 gives back 6. It has to come before the move below, which overwrites
            // the old size.
            CountQueue(state, *s, static_cast<int64_t>(changed.queueSize) - static_cast<int64_t>(it->second.queueSize));
            // A modification can bring the next sample forward but not push it back. At time 2000
            // with a sample due at 9000, a new interval of 500 moves it to 2500; a longer interval
            // first applies after the sample already due.
            changed.nextSampleMs = std::min(changed.nextSampleMs, nowMs + Ms(changed.samplingMs));
            it->second = std::move(changed);
        }
        response.results.push_back(result);
    }
    s->UpdateNextSample();
    return Status::Good;
}

uint32_t SubscriptionManager::DeleteMonitoredItems(const NodeId& session, const DeleteMonitoredItemsRequest& r,
                                                   DeleteMonitoredItemsResponse& response) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    if (r.monitoredItemIds.empty()) return Status::BadNothingToDo;
    if (r.monitoredItemIds.size() > limits_.maxMonitoredItemsPerCall) return Status::BadTooManyOperations;
    SessionState& state = *FindSession(session);
    for (uint32_t id : r.monitoredItemIds) {
        auto it = s->items.find(id);
        const bool erased = it != s->items.end();
        if (erased) {
            // The places are given back while the item still exists, because its queue size is
            // read from it. Values it had queued are dropped unsent.
            CountQueue(state, *s, -(static_cast<int64_t>(it->second.queueSize) - 1));
            s->items.erase(it);
            --state.items;
            --items_;
        }
        response.results.push_back(StatusCode{erased ? Status::Good : Status::BadMonitoredItemIdInvalid});
    }
    s->UpdateNextSample();
    return Status::Good;
}

uint32_t SubscriptionManager::SetMonitoringMode(const NodeId& session, const SetMonitoringModeRequest& r,
                                                SetMonitoringModeResponse& response, int64_t nowMs) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    if (!ValidMode(r.monitoringMode)) return Status::BadMonitoringModeInvalid;
    if (r.monitoredItemIds.empty()) return Status::BadNothingToDo;
    if (r.monitoredItemIds.size() > limits_.maxMonitoredItemsPerCall) return Status::BadTooManyOperations;
    for (uint32_t id : r.monitoredItemIds) {
        auto it = s->items.find(id);
        if (it == s->items.end()) {
            response.results.push_back(StatusCode{Status::BadMonitoredItemIdInvalid});
            continue;
        }
        MonitoredItem& item = it->second;
        const MonitoringMode before = item.mode;
        item.mode = r.monitoringMode;
        if (item.mode == MonitoringMode::Disabled) {
            // Clearing `last` as well as the queue makes the item start afresh: when it is enabled
            // again its value is reported even if it equals the one from before.
            item.queue.clear();
            item.last.reset();
        } else if (before == MonitoringMode::Disabled) {
            // Enabled again: the current value is the first one reported.
            Sample(*s, item, nowMs);
            item.nextSampleMs = nowMs + Ms(item.samplingMs);
        }
        response.results.push_back(StatusCode{Status::Good});
    }
    s->UpdateNextSample();
    return Status::Good;
}

// ---- publishing --------------------------------------------------------------------------------

void SubscriptionManager::SendFault(const QueuedPublish& q, uint32_t status) {
    send_(q.channelId, q.requestId, FaultResponse(q.requestHandle, status));
}

namespace {
// Stamps and encodes the response, then hands it to the sender under the ids of the waiting
// request, since the answer usually comes outside the call that brought the request in.
void SendPublishResponse(const DeferredSend& send, uint32_t channelId, uint32_t requestId, PublishResponse& r) {
    r.responseHeader.timestamp = DateTime::Now();
    ServiceResponse response;
    response.encodingId = PublishResponse::kBinaryEncodingId;
    response.body = EncodeToBytes(r);
    send(channelId, requestId, std::move(response));
}
}  // namespace

// Uses up the oldest waiting request for one message of this subscription: data if there is some,
// a keep-alive otherwise. Returns false and changes nothing when no request waits, which callers
// turn into MarkLate.
bool SubscriptionManager::Answer(SessionState& session, Subscription& s, int64_t) {
    if (session.requests.empty()) return false;
    QueuedPublish q = std::move(session.requests.front());
    session.requests.pop_front();

    PublishResponse r;
    r.responseHeader.requestHandle = q.requestHandle;
    r.subscriptionId = s.id;
    r.results = std::move(q.ackResults);
    r.notificationMessage.publishTime = DateTime::Now();
    if (s.HasNotifications()) {
        DataChangeNotification n;
        bool more = false;
        // Items are served in id order until the message is full. With maxNotifications 3 and two
        // items holding two values each, this message takes two and one, and `more` stays set for
        // the last value.
        for (auto& [id, item] : s.items) {
            if (item.mode != MonitoringMode::Reporting) continue;
            size_t taken = 0;
            while (taken < item.queue.size() && n.monitoredItems.size() < s.maxNotifications)
                n.monitoredItems.push_back(MonitoredItemNotification{item.clientHandle, std::move(item.queue[taken++])});
            // The values taken were moved from, so their empty shells have to leave the queue
            // before anything reads it again.
            item.queue.erase(item.queue.begin(), item.queue.begin() + static_cast<long>(taken));
            if (!item.queue.empty()) more = true;
        }
        // Only data messages use up a number. After message 7 a keep-alive carries 8, and the next
        // data message is 8 as well, which lets the client notice a missing message.
        r.notificationMessage.sequenceNumber = s.nextSequence++;
        if (s.nextSequence == 0) s.nextSequence = 1;
        r.notificationMessage.notificationData.push_back(
            EncodeToExtensionObject(n));
        r.moreNotifications = more;
        // Stored before the available numbers are listed below, so the message being sent is among
        // them. Retain keeps its own copy, and the response still holds the original.
        Retain(s, r.notificationMessage);
        s.late = false;
        if (more) MarkLate(s);   // behind the other late ones
    } else {
        // A keep-alive: no data, the sequence number the next message will have.
        r.notificationMessage.sequenceNumber = s.nextSequence;
        s.late = false;
    }
    // Either kind of message tells the client that the subscription is alive, so the count towards
    // the next keep-alive starts over.
    s.keepAliveCounter = 0;
    for (const auto& m : s.sent) r.availableSequenceNumbers.push_back(m.sequenceNumber);
    SendPublishResponse(send_, q.channelId, q.requestId, r);
    return true;
}

// Pairs waiting requests with waiting messages until one side runs out. Expiry messages go first;
// their subscriptions no longer exist, so no sequence numbers are offered for republishing.
void SubscriptionManager::AnswerLate(SessionState& session, int64_t nowMs) {
    while (!session.requests.empty() && !session.statusChanges.empty()) {
        QueuedPublish q = std::move(session.requests.front());
        session.requests.pop_front();
        PublishResponse r;
        r.responseHeader.requestHandle = q.requestHandle;
        r.subscriptionId = session.statusChanges.front().first;
        r.notificationMessage = std::move(session.statusChanges.front().second);
        r.results = std::move(q.ackResults);
        session.statusChanges.pop_front();
        SendPublishResponse(send_, q.channelId, q.requestId, r);
    }
    while (!session.requests.empty()) {
        // The late subscription of highest priority, the one waiting longest among equals.
        Subscription* best = nullptr;
        for (auto& [id, s] : session.subscriptions) {
            if (!s->late) continue;
            if (!best || s->priority > best->priority ||
                (s->priority == best->priority && s->lateOrder < best->lateOrder))
                best = s.get();
        }
        if (!best) break;
        // Each pass takes one request off the queue, so the loop ends even when a subscription
        // with more data marks itself late again. Its new place in line lets others of the same
        // priority go in between.
        Answer(session, *best, nowMs);
    }
}

uint32_t SubscriptionManager::Publish(const NodeId& session, uint32_t channelId, uint32_t requestId,
                                      const PublishRequest& r, int64_t nowMs) {
    SessionState* state = FindSession(session);
    QueuedPublish q;
    q.channelId = channelId;
    q.requestId = requestId;
    q.requestHandle = r.requestHeader.requestHandle;
    // Acknowledgements are handled before any answer is built, so the released messages no longer
    // show up in the list of available sequence numbers.
    for (const auto& ack : r.subscriptionAcknowledgements) {
        Subscription* s = state ? FindSubscription(session, ack.subscriptionId) : nullptr;
        uint32_t status = Status::BadSubscriptionIdInvalid;
        if (s) {
            auto it = std::find_if(s->sent.begin(), s->sent.end(),
                                   [&](const NotificationMessage& m) { return m.sequenceNumber == ack.sequenceNumber; });
            status = it == s->sent.end() ? Status::BadSequenceNumberUnknown : Status::Good;
            if (it != s->sent.end()) Release(*s, it);
        }
        q.ackResults.push_back(StatusCode{status});
    }
    if (!state || (state->subscriptions.empty() && state->statusChanges.empty())) return Status::BadNoSubscription;
    if (state->requests.size() >= limits_.maxPublishRequestsPerSession) return Status::BadTooManyPublishRequests;
    // The hint is in milliseconds from arrival: 5000 at time 1000 gives a deadline of 6000. A hint
    // of 0 leaves the request waiting without a limit.
    if (r.requestHeader.timeoutHint > 0) q.deadlineMs = nowMs + r.requestHeader.timeoutHint;
    state->requests.push_back(std::move(q));
    // A request may end up serving any subscription of the session, so it counts as a sign of life
    // for all of them.
    for (auto& [id, s] : state->subscriptions) s->lifetimeCounter = 0;
    // Queued first and matched afterwards, so the new request goes behind those already waiting
    // and requests are used in order of arrival.
    AnswerLate(*state, nowMs);
    return Status::Good;
}

uint32_t SubscriptionManager::Republish(const NodeId& session, const RepublishRequest& r, RepublishResponse& response) {
    Subscription* s = FindSubscription(session, r.subscriptionId);
    if (!s) return Status::BadSubscriptionIdInvalid;
    for (const auto& m : s->sent) {
        if (m.sequenceNumber == r.retransmitSequenceNumber) {
            response.notificationMessage = m;
            return Status::Good;
        }
    }
    return Status::BadMessageNotAvailable;
}

// Ends a subscription and leaves a BadTimeout status change behind for a later Publish request.
// The sequence number is read before Remove, which destroys the subscription along with its unsent
// values.
void SubscriptionManager::Expire(SessionState& session, uint32_t subscriptionId) {
    auto it = session.subscriptions.find(subscriptionId);
    if (it == session.subscriptions.end()) return;
    StatusChangeNotification change;
    change.status.code = Status::BadTimeout;
    NotificationMessage m;
    m.sequenceNumber = it->second->nextSequence;
    m.publishTime = DateTime::Now();
    m.notificationData.push_back(EncodeToExtensionObject(change));
    Remove(session, it);
    session.statusChanges.emplace_back(subscriptionId, std::move(m));
    while (session.statusChanges.size() > limits_.maxSubscriptionsPerSession) session.statusChanges.pop_front();
}

void SubscriptionManager::MarkLate(Subscription& s) {
    // An already late subscription keeps its place in line; a fresh lateOrder would send it to the
    // back on each further cycle.
    if (s.late) return;
    s.late = true;
    s.lateOrder = ++lateClock_;
}

// Handles one elapsed publishing interval: expire, send data, or count towards a keep-alive.
// Whatever cannot be sent for lack of a request is marked late and goes out when Publish brings
// one.
void SubscriptionManager::PublishCycle(SessionState& session, Subscription& s, int64_t nowMs) {
    if (session.requests.empty()) {
        // Counts only cycles that find no request waiting, and Publish sets it back to 0. With a
        // lifetimeCount of 30 and an interval of 1000 ms, the subscription ends at the thirtieth
        // such cycle, about 30 seconds after the last reset.
        if (++s.lifetimeCounter >= s.lifetimeCount) {
            Expire(session, s.id);   // `s` is gone
            return;
        }
    }
    if (s.HasNotifications()) {
        if (!Answer(session, s, nowMs)) MarkLate(s);
        return;
    }
    if (s.late) return;
    // A new subscription starts with the counter at its limit, so its very first cycle passes this
    // test. With a count of 10, later keep-alives come at the tenth cycle without a message.
    if (++s.keepAliveCounter >= s.keepAliveCount && !Answer(session, s, nowMs)) MarkLate(s);
}

namespace {
// Measures the structure plus its encoded data. Retain adds this figure and Release takes it off
// again, which balances because a kept message is not altered in between.
size_t MessageBytes(const NotificationMessage& m) {
    size_t bytes = sizeof(NotificationMessage);
    for (const auto& data : m.notificationData) bytes += sizeof(data) + data.bytes.size();
    return bytes;
}
}  // namespace

// Keeps a copy for Republish, within two limits: a number of messages per subscription and a
// number of bytes for the whole server. The byte limit may be met at the expense of other
// subscriptions, including those of other sessions.
void SubscriptionManager::Retain(Subscription& s, const NotificationMessage& message) {
    s.sent.push_back(message);
    const size_t bytes = MessageBytes(s.sent.back());
    s.sentBytes += bytes;
    retained_ += bytes;
    while (s.sent.size() > limits_.maxRetransmissionQueue) Release(s, s.sent.begin());
    // Past the server's bytes, the oldest kept message of any subscription goes; the message
    // just sent stays (it is the one the client is most likely to ask for again).
    while (retained_ > limits_.maxRetainedBytes) {
        Subscription* oldest = nullptr;
        for (auto& [sessionId, state] : sessions_)
            for (auto& [id, other] : state->subscriptions) {
                if (other->sent.empty() || (other.get() == &s && s.sent.size() == 1)) continue;
                if (!oldest || other->sent.front().publishTime.ticks < oldest->sent.front().publishTime.ticks)
                    oldest = other.get();
            }
        if (!oldest) break;
        Release(*oldest, oldest->sent.begin());
    }
}

// Drops one kept message and its bytes from both totals. The size is taken before the erase, and
// iterators into `sent` must not be used afterwards.
void SubscriptionManager::Release(Subscription& s, std::deque<NotificationMessage>::iterator it) {
    const size_t bytes = MessageBytes(*it);
    s.sentBytes -= std::min(s.sentBytes, bytes);
    retained_ -= std::min(retained_, bytes);
    s.sent.erase(it);
}

// Takes a subscription out of all counters and then destroys it. The erase has to be last, as the
// lines above it still read its items, queue places and bytes.
void SubscriptionManager::Remove(SessionState& session,
                                 std::map<uint32_t, std::unique_ptr<Subscription>>::iterator it) {
    retained_ -= std::min(retained_, it->second->sentBytes);
    session.items -= it->second->items.size();
    items_ -= it->second->items.size();
    CountQueue(session, *it->second, -static_cast<int64_t>(it->second->queued));
    --subscriptions_;
    session.subscriptions.erase(it);
}

// Runs one session's timers in a fixed order: time out old requests, sample, then publish. Overdue
// requests are thus not used for an answer, and a value sampled now can go out in a cycle due in
// the same pass. Returns false when time ran out before all due items were sampled.
bool SubscriptionManager::TickSession(SessionState& state, int64_t nowMs, const std::function<bool()>& outOfTime) {
    // Publish requests that waited longer than their time-out hint.
    for (auto it = state.requests.begin(); it != state.requests.end();) {
        if (it->deadlineMs <= nowMs) {
            SendFault(*it, Status::BadTimeout);
            it = state.requests.erase(it);
        } else {
            ++it;
        }
    }
    bool complete = true;
    // The ids are copied because PublishCycle may expire a subscription and erase it from the map,
    // which would break a direct walk.
    std::vector<uint32_t> ids;
    for (const auto& [id, s] : state.subscriptions) ids.push_back(id);
    for (uint32_t id : ids) {
        auto found = state.subscriptions.find(id);
        if (found == state.subscriptions.end()) continue;
        Subscription& s = *found->second;
        // A detached session is not sampled, but its publishing cycles below go on, so its
        // subscriptions can still expire. Once time has run out the remaining subscriptions skip
        // sampling and still get their cycles.
        if (complete && !state.detached && s.nextSampleMs <= nowMs) {
            for (auto& [itemId, item] : s.items) {
                if (item.mode == MonitoringMode::Disabled || item.nextSampleMs > nowMs) continue;
                if (outOfTime()) {
                    complete = false;   // the items still due are sampled by the next Tick
                    break;
                }
                Sample(s, item, nowMs);
                // Counting from the due time and not from now keeps the rhythm: with an interval
                // of 100, a sample due at 1000 and taken at 1030 is followed by one at 1100. If
                // that time has passed too, missed samples are skipped: taken at 1250, the next is
                // at 1350.
                item.nextSampleMs += Ms(item.samplingMs);
                if (item.nextSampleMs <= nowMs) item.nextSampleMs = nowMs + Ms(item.samplingMs);
            }
            s.UpdateNextSample();
        }
        if (s.nextCycleMs <= nowMs) {
            // Follows the same rule as sampling: stay on the original rhythm when slightly late,
            // and start again from now after a longer gap so that missed cycles are not run in a
            // burst.
            s.nextCycleMs += Ms(s.intervalMs);
            if (s.nextCycleMs <= nowMs) s.nextCycleMs = nowMs + Ms(s.intervalMs);
            PublishCycle(state, s, nowMs);
        }
    }
    if (!state.statusChanges.empty()) AnswerLate(state, nowMs);
    return complete;
}

// Gives each session one pass, within a time budget for sampling. Returns true when due samples
// were left over, so the caller knows to call again soon.
bool SubscriptionManager::Tick(int64_t nowMs) {
    if (sessions_.empty()) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto budget = std::chrono::milliseconds(limits_.samplingBudgetMs);
    size_t samples = 0;
    bool exhausted = false;
    // The clock is read every few samples only.
    const std::function<bool()> outOfTime = [&] {
        if (exhausted) return true;
        // Reads the clock at the 64th, 128th and later checks, counted over all sessions of this
        // Tick, so a budget can be overrun by up to 63 samples. A budget of zero or less means no
        // limit.
        if (limits_.samplingBudgetMs <= 0 || ++samples % 64 != 0) return false;
        exhausted = Clock::now() - start >= budget;
        return exhausted;
    };
    // From where the last Tick stopped, round to it: every session gets its turn.
    auto first = sessions_.lower_bound(resumeSession_);
    if (first == sessions_.end()) first = sessions_.begin();
    const NodeId firstKey = first->first;
    for (auto it = first;;) {
        // The key is copied and the following session looked up by it, so the walk does not depend
        // on an iterator held across TickSession, which calls the sampler and the sender.
        const NodeId key = it->first;
        const bool complete = TickSession(*it->second, nowMs, outOfTime);
        auto next = sessions_.upper_bound(key);
        if (next == sessions_.end()) next = sessions_.begin();
        if (!complete) {
            // The next Tick starts with this same session and takes the samples still due. Should
            // it be gone by then, lower_bound lands on the session after it.
            resumeSession_ = key;
            return true;
        }
        if (next == sessions_.end() || next->first == firstKey) break;
        it = next;
    }
    resumeSession_ = NodeId{};
    return false;
}

// The earliest time at which Tick has something to do, or kNever when there is nothing. Sample
// times of detached sessions are left out, because Tick would not act on them and the caller would
// wake for nothing.
int64_t SubscriptionManager::NextDeadline() const {
    int64_t next = kNever;
    for (const auto& [sessionId, state] : sessions_) {
        for (const auto& q : state->requests) next = std::min(next, q.deadlineMs);
        for (const auto& [id, s] : state->subscriptions)
            next = std::min({next, s->nextCycleMs, state->detached ? kNever : s->nextSampleMs});
    }
    return next;
}

// Drops everything the session holds and returns how many monitored items it had, or 0 for an
// unknown session. MakeRoom also comes through here.
size_t SubscriptionManager::SessionClosed(const NodeId& session) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return 0;
    // Taken out of the table before the faults are sent, so a sender that calls back finds the
    // session already gone. The state itself lives until the function returns.
    std::unique_ptr<SessionState> state = std::move(it->second);
    sessions_.erase(it);
    items_ -= state->items;
    queued_ -= std::min(queued_, state->queued);
    subscriptions_ -= state->subscriptions.size();
    for (const auto& [id, subscription] : state->subscriptions) retained_ -= std::min(retained_, subscription->sentBytes);
    // Requests still waiting get an answer here; after this there is no queue left that could ever
    // serve them.
    for (const auto& q : state->requests) SendFault(q, Status::BadSessionClosed);
    return state->items;
}

// Stops sampling and makes the session a candidate for MakeRoom, while its subscriptions stay for
// a client that comes back. Each detach gets a higher order number, so detaching again puts the
// session behind those that were abandoned earlier.
void SubscriptionManager::Detach(const NodeId& session) {
    if (SessionState* s = FindSession(session)) {
        s->detached = true;
        s->detachedOrder = ++detachClock_;
    }
}

// Sampling resumes with the next Tick. Items whose time passed meanwhile are sampled once, since
// TickSession does not make up for missed samples.
void SubscriptionManager::Attach(const NodeId& session) {
    if (SessionState* s = FindSession(session)) s->detached = false;
}

// Removes the channel's waiting requests without a reply, as there is no longer a channel to send
// one on. All sessions are searched because requests are stored by session; the subscriptions stay
// and go late until a new request arrives.
void SubscriptionManager::ChannelClosed(uint32_t channelId) {
    for (auto& [sessionId, state] : sessions_) {
        auto& r = state->requests;
        r.erase(std::remove_if(r.begin(), r.end(), [&](const QueuedPublish& q) { return q.channelId == channelId; }),
                r.end());
    }
}

}  // namespace Gateway::OpcUaStack
