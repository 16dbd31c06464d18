// Subscriptions and monitored items on their own, with a clock of the test's own: publishing
// cycles, keep-alives, lifetimes, queues, filters, acknowledgement and republishing, and the
// queue of Publish requests.
#include "uastack/StatusCodes.h"
#include "uastack/Subscriptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>

using namespace Gateway::OpcUaStack;

namespace {

// The channel the fixture's Publish requests arrive on; kChannel + 1 serves as a channel with
// nothing queued.
constexpr uint32_t kChannel = 7;

// One answer as the manager handed it to the send callback. The body is still encoded, so the
// tests decode what would go out on the wire.
struct Sent {
    uint32_t channelId = 0;
    uint32_t requestId = 0;
    ServiceResponse response;

    // To be asked before Publish() wherever a fault is possible, since the accessors decode the
    // body as a fixed type without looking at the encoding id.
    bool IsFault() const { return response.encodingId == ServiceFault::kBinaryEncodingId; }
    uint32_t FaultStatus() const { return DecodeAll<ServiceFault>(response.body).responseHeader.serviceResult.code; }
    PublishResponse Publish() const { return DecodeAll<PublishResponse>(response.body); }
};

// Joins the data changes of one message in order and passes over other kinds of notification, so
// an empty result stands for a keep-alive or a message without data.
std::vector<MonitoredItemNotification> DataOf(const PublishResponse& r) {
    std::vector<MonitoredItemNotification> all;
    for (const auto& e : r.notificationMessage.notificationData) {
        if (e.typeId != NodeId(0, DataChangeNotification::kBinaryEncodingId)) continue;
        const auto n = DecodeAll<DataChangeNotification>(e.bytes);
        all.insert(all.end(), n.monitoredItems.begin(), n.monitoredItems.end());
    }
    return all;
}

// Throws on an empty value or one that is not a Double, which gtest reports as a failure of the
// running test.
double DoubleOf(const DataValue& v) { return std::get<double>(v.value.values.at(0)); }

// Drives a SubscriptionManager without server, network or timer. Its read callback takes values
// from a map, its send callback appends to a list, and time moves only when a test changes `now`.
// A test usually sets values, subscribes, monitors, publishes, advances the clock and then looks
// at `sent` by index, so the order of these calls decides the result.
class SubscriptionsTest : public ::testing::Test {
protected:
    SubscriptionsTest() { Reset(Limits()); }

    // Lower bounds small enough for cycles of 10 ms and a keep-alive count of 1, and a Publish
    // queue of 3 that a test can fill. Other limits keep their defaults, which some expectations
    // rely on.
    static SubscriptionLimits Limits() {
        SubscriptionLimits l;
        l.minPublishingIntervalMs = 10;
        l.minSamplingIntervalMs = 10;
        l.minKeepAliveCount = 1;
        l.maxPublishRequestsPerSession = 3;
        return l;
    }

    // Limits are fixed at construction, so changing them takes a new manager, without
    // subscriptions. `sent`, `values`, `now` and the request counter are kept; a test that indexes
    // `sent` after a second Reset clears it first.
    void Reset(const SubscriptionLimits& limits) {
        manager = std::make_unique<SubscriptionManager>(
            limits,
            [this](const ReadValueId& id, TimestampsToReturn) {
                // Counts reads of any attribute, including the minimum sampling interval, so tests
                // compare the counter with an earlier reading or set it to zero after the items
                // are created.
                ++reads;
                // Spins on the real clock rather than sleeping, because a sleep of some 20 µs may
                // last far longer. With a cost of 0 the loop is not entered.
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(readCostUs);
                while (readCostUs > 0 && std::chrono::steady_clock::now() < until) {
                }
                DataValue v;
                // The same number is returned whichever node is asked, so `minimumSampling`
                // applies to each item created while it is set.
                if (id.attributeId == 19) {   // MinimumSamplingInterval
                    v.hasValue = true;
                    v.value = Variant::Of(minimumSampling);
                    return v;
                }
                // Looks up the text id alone. A name never passed to Set yields a bad status
                // instead of a value, which is how a test gets an unknown node.
                auto it = values.find(id.nodeId.text.str());
                if (it == values.end()) {
                    v.hasStatus = true;
                    v.status.code = Status::BadNodeIdUnknown;
                    return v;
                }
                return it->second;
            },
            [this](uint32_t channelId, uint32_t requestId, ServiceResponse&& r) {
                // Answers are kept in the order they were sent, which the index-based checks need.
                sent.push_back(Sent{channelId, requestId, std::move(r)});
            });
    }

    // Changes only the map; an item notices at its next sample. Two Sets without a sample between
    // them therefore lose the first value.
    void Set(const std::string& name, Variant v) {
        DataValue d;
        d.hasValue = true;
        d.value = std::move(v);
        d.hasServerTimestamp = true;
        // A constant stamp, so that setting the same value again gives an identical DataValue.
        d.serverTimestamp.ticks = 1;
        values[name] = d;
    }

    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the returned id is just what the response holds.
    uint32_t Subscribe(double interval, uint32_t keepAlive, uint32_t lifetime, uint32_t maxNotifications = 0) {
        CreateSubscriptionRequest r;
        r.requestedPublishingInterval = interval;
        r.requestedMaxKeepAliveCount = keepAlive;
        r.requestedLifetimeCount = lifetime;
        r.maxNotificationsPerPublish = maxNotifications;
        r.publishingEnabled = true;
        CreateSubscriptionResponse out;
        EXPECT_EQ(manager->CreateSubscription(session, r, out, now), Status::Good);
        return out.subscriptionId;
    }

    // Adds a single item and returns its own result: the call as a whole must be Good even when
    // the item is refused. An item is sampled once when it is created, so the value set before
    // this call is the first in its queue.
    MonitoredItemCreateResult Monitor(uint32_t subscription, const std::string& name, uint32_t queueSize = 1,
                                      bool discardOldest = true, ExtensionObject filter = {},
                                      MonitoringMode mode = MonitoringMode::Reporting, uint32_t handle = 0) {
        CreateMonitoredItemsRequest r;
        r.subscriptionId = subscription;
        r.timestampsToReturn = TimestampsToReturn::Both;
        MonitoredItemCreateRequest c;
        c.itemToMonitor.nodeId = NodeId::Text(2, name);
        // Attribute 13 is Value in the OPC UA standard.
        c.itemToMonitor.attributeId = 13;
        c.monitoringMode = mode;
        c.requestedParameters.clientHandle = handle;
        // Equal to Advance's default step, so each step samples the item once.
        c.requestedParameters.samplingInterval = 10;
        c.requestedParameters.queueSize = queueSize;
        c.requestedParameters.discardOldest = discardOldest;
        c.requestedParameters.filter = std::move(filter);
        r.itemsToCreate.push_back(c);
        CreateMonitoredItemsResponse out;
        EXPECT_EQ(manager->CreateMonitoredItems(session, r, out, now), Status::Good);
        return out.results.at(0);
    }

    // Numbers the requests 1, 2, 3 and uses the number as request id and as handle, so an answer
    // can be matched to its request. A request may be answered inside this call. A timeout hint of
    // 0 sets no timeout.
    uint32_t Publish(std::vector<SubscriptionAcknowledgement> acks = {}, uint32_t timeoutHint = 0) {
        PublishRequest r;
        r.requestHeader.requestHandle = ++requestId;
        r.requestHeader.timeoutHint = timeoutHint;
        r.subscriptionAcknowledgements = std::move(acks);
        return manager->Publish(session, kChannel, requestId, r, now);
    }

    // Ticks after each step rather than once at the end, so sampling and publishing happen at
    // their own times in between. Advance(100) makes ten Ticks; a span that is not a multiple of
    // the step would be overshot to the next one.
    void Advance(int64_t ms, int64_t step = 10) {
        for (int64_t t = 0; t < ms; t += step) {
            now += step;
            manager->Tick(now);
        }
    }

    // Holds callbacks that capture the fixture, so they read the current contents of the fields
    // below at each call.
    std::unique_ptr<SubscriptionManager> manager;
    std::map<std::string, DataValue> values;
    std::vector<Sent> sent;
    NodeId session{1, 1};
    int64_t now = 1000000;
    // Keeps rising through a Reset, so request ids do not repeat within a test.
    uint32_t requestId = 0;
    // Read when an item is created, so it has to be set before that.
    double minimumSampling = 0;
    int reads = 0;
    int64_t readCostUs = 0;   // how long each read takes
};

// Builds the filter as a client's request would carry it: encoded bytes under the filter's binary
// encoding id. The values are not checked, which lets tests pass numbers outside the enumerations.
// Deadband type 0 is none, 1 absolute and 2 percent.
ExtensionObject Filter(DataChangeTrigger trigger, uint32_t deadbandType, double deadband) {
    DataChangeFilter f;
    f.trigger = trigger;
    f.deadbandType = deadbandType;
    f.deadbandValue = deadband;
    ExtensionObject e;
    e.typeId = NodeId(0, DataChangeFilter::kBinaryEncodingId);
    e.body = ExtensionObject::Body::Binary;
    e.bytes = EncodeToBytes(f);
    return e;
}

// The keep-alive count is held between 100 and 10000, then the lifetime is raised to at least
// three times the result: a request of 20000 and 10 gives 10000 and 30000. The interval is held
// between 10 and 3600000 ms, and NaN, which compares false with everything, has to end at the
// minimum too. A lifetime of 1000000 comes down to 45000.
TEST_F(SubscriptionsTest, RequestedValuesAreRevisedIntoTheLimits) {
    SubscriptionLimits l = Limits();
    l.minKeepAliveCount = 100;   // as the OPC UA protocol configures the stack
    l.maxKeepAliveCount = 10000;
    // The manager made by the fixture's constructor has the lower limits, so it is replaced before
    // the first request.
    Reset(l);
    struct Case {
        double interval;
        uint32_t keepAlive, lifetime;
        double revisedInterval;
        uint32_t revisedKeepAlive, revisedLifetime;
    } cases[] = {
        {0, 0, 0, 10, 100, 300},
        {-5, 10, 10, 10, 100, 300},
        {NAN, 150, 1000, 10, 150, 1000},
        {250, 20000, 10, 250, 10000, 30000},
        {1e12, 500, 1000000, 3600000, 500, 45000},
    };
    for (const auto& c : cases) {
        CreateSubscriptionRequest r;
        r.requestedPublishingInterval = c.interval;
        r.requestedMaxKeepAliveCount = c.keepAlive;
        r.requestedLifetimeCount = c.lifetime;
        CreateSubscriptionResponse out;
        ASSERT_EQ(manager->CreateSubscription(session, r, out, now), Status::Good);
        EXPECT_EQ(out.revisedPublishingInterval, c.revisedInterval) << c.interval;
        EXPECT_EQ(out.revisedMaxKeepAliveCount, c.revisedKeepAlive) << c.keepAlive;
        EXPECT_EQ(out.revisedLifetimeCount, c.revisedLifetime) << c.lifetime;
    }
}

TEST_F(SubscriptionsTest, KeepAlivesComeAtTheFirstCycleAndThenEveryKeepAliveCount) {
    // A cycle is 100 ms and the keep-alive count 3: the first keep-alive comes at 100 ms, the
    // second at 400 ms and the third falls due at 700 ms.
    const uint32_t id = Subscribe(100, 3, 100);
    // Two requests are queued up front, so that the silence between the keep-alives cannot be put
    // down to a missing request.
    ASSERT_EQ(Publish(), Status::Good);
    ASSERT_EQ(Publish(), Status::Good);
    Advance(90);
    EXPECT_TRUE(sent.empty());
    Advance(10);   // first cycle
    ASSERT_EQ(sent.size(), 1u);
    auto r = sent[0].Publish();
    EXPECT_EQ(r.subscriptionId, id);
    EXPECT_TRUE(r.notificationMessage.notificationData.empty());
    // A keep-alive announces the next number without using it up.
    EXPECT_EQ(r.notificationMessage.sequenceNumber, 1u);   // the next message's number
    // The oldest waiting request is answered first.
    EXPECT_EQ(sent[0].requestId, 1u);
    EXPECT_EQ(r.responseHeader.requestHandle, 1u);
    Advance(200);
    EXPECT_EQ(sent.size(), 1u);
    Advance(100);   // three cycles later
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].requestId, 2u);
    EXPECT_TRUE(sent[1].Publish().notificationMessage.notificationData.empty());
    // A keep-alive due without a request waiting goes out with the next request at once.
    Advance(300);
    EXPECT_EQ(sent.size(), 2u);
    // No Advance follows: the answer has to come from within the Publish call.
    ASSERT_EQ(Publish(), Status::Good);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[2].Publish().notificationMessage.notificationData.empty());
}

// Sampling runs each 10 ms, publishing each 50 ms. A sampled value equal to the last one queues
// nothing, so the second request waits through four empty cycles until the value changes; the
// keep-alive count of 10 stays out of the way.
TEST_F(SubscriptionsTest, ChangedValuesArePublishedUnchangedOnesAreNot) {
    Set("x", Variant::Of(1.0));
    const uint32_t id = Subscribe(50, 10, 100);
    const auto item = Monitor(id, "x", 1, true, {}, MonitoringMode::Reporting, 77);
    ASSERT_EQ(item.statusCode.code, Status::Good);
    EXPECT_EQ(item.revisedQueueSize, 1u);
    EXPECT_EQ(item.revisedSamplingInterval, 10);
    Publish();
    Advance(50);
    ASSERT_EQ(sent.size(), 1u);
    auto data = DataOf(sent[0].Publish());
    ASSERT_EQ(data.size(), 1u);   // the first value
    EXPECT_EQ(data[0].clientHandle, 77u);
    EXPECT_EQ(DoubleOf(data[0].value), 1.0);
    EXPECT_EQ(sent[0].Publish().notificationMessage.sequenceNumber, 1u);

    Publish();
    Advance(200);
    EXPECT_EQ(sent.size(), 1u);   // nothing changed, keep-alive not due yet
    Set("x", Variant::Of(2.0));
    // The change is sampled at the first 10 ms step and goes out at the cycle that ends this span.
    Advance(50);
    ASSERT_EQ(sent.size(), 2u);
    const auto r = sent[1].Publish();
    data = DataOf(r);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(DoubleOf(data[0].value), 2.0);
    EXPECT_EQ(r.notificationMessage.sequenceNumber, 2u);
    // Nothing was acknowledged, so the first message is still on offer beside the second.
    EXPECT_EQ(r.availableSequenceNumbers, (std::vector<uint32_t>{1, 2}));
}

// The queue holds 2 and sees 1, 2, 3, 4. Discarding the oldest gives [1,2], [2,3], [3,4], with the
// flag on the first value left. Otherwise the newest entry is replaced, giving [1,2], [1,3],
// [1,4], with the flag on the replaced one. In both cases the flag sits where values are missing.
TEST_F(SubscriptionsTest, FullQueuesDropValuesAndFlagTheOverflow) {
    struct Case {
        bool discardOldest;
        std::vector<double> expected;
        size_t flagged;   // index of the value carrying the overflow bit
    } cases[] = {{true, {3, 4}, 0}, {false, {1, 4}, 1}};
    for (const auto& c : cases) {
        Reset(Limits());
        // Reset leaves the answers of the previous case in place, and the size check below expects
        // exactly one.
        sent.clear();
        Set("x", Variant::Of(1.0));
        const uint32_t id = Subscribe(1000, 10, 100);
        Monitor(id, "x", 2, c.discardOldest);
        for (double v : {2.0, 3.0, 4.0}) {
            Set("x", Variant::Of(v));
            // Each value needs its own sample, or the next Set would overwrite it before the item
            // saw it.
            Advance(10);
        }
        // Sent only after the queue has overflowed; the first cycle, at 1000 ms, then delivers
        // what is left in one message.
        Publish();
        Advance(1000);
        ASSERT_EQ(sent.size(), 1u);
        const auto data = DataOf(sent[0].Publish());
        ASSERT_EQ(data.size(), c.expected.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(DoubleOf(data[i].value), c.expected[i]) << c.discardOldest << " " << i;
            // 0x400 marks the info bits as belonging to a data value and 0x80 is the overflow bit.
            // The overflow bit has its meaning only together with the first, so both are required.
            EXPECT_EQ((data[i].value.status.code & 0x480u) == 0x480u, i == c.flagged) << c.discardOldest << " " << i;
        }
    }
}

TEST_F(SubscriptionsTest, AbsoluteDeadbandSuppressesSmallChanges) {
    Set("x", Variant::Of(10.0));
    const uint32_t id = Subscribe(1000, 10, 100);
    // A queue of 10 has room for all six values, so a missing one was held back by the deadband
    // and not by an overflow.
    ASSERT_EQ(Monitor(id, "x", 10, true, Filter(DataChangeTrigger::StatusValue, 1, 1.0)).statusCode.code, Status::Good);
    for (double v : {10.5, 10.9, 12.0, 11.5, 9.0}) {
        Set("x", Variant::Of(v));
        Advance(10);
    }
    Publish();
    Advance(1000);
    ASSERT_EQ(sent.size(), 1u);
    std::vector<double> got;
    for (const auto& n : DataOf(sent[0].Publish())) got.push_back(DoubleOf(n.value));
    EXPECT_EQ(got, (std::vector<double>{10.0, 12.0, 9.0}));
}

// Each refusal is the item's own result. A percent deadband is a known kind that is not supported,
// while type 9 and a negative width are invalid. A deadband on a text is not allowed because a
// text has no distance, yet the same text is accepted with a filter that sets none. The casts
// stand for numbers outside the enumeration that a client can send.
TEST_F(SubscriptionsTest, ItemsThatCannotBeMonitoredAreRefused) {
    Set("x", Variant::Of(1.0));
    Set("text", Variant::Of(String("a")));
    const uint32_t id = Subscribe(100, 10, 100);
    ExtensionObject other;
    other.typeId = NodeId(0, 727);   // another kind of filter
    other.body = ExtensionObject::Body::Binary;
    struct Case {
        std::string node;
        ExtensionObject filter;
        MonitoringMode mode;
        uint32_t status;
    } cases[] = {
        {"missing", {}, MonitoringMode::Reporting, Status::BadNodeIdUnknown},
        {"x", {}, static_cast<MonitoringMode>(7), Status::BadMonitoringModeInvalid},
        {"x", Filter(DataChangeTrigger::StatusValue, 2, 5), MonitoringMode::Reporting,
         Status::BadMonitoredItemFilterUnsupported},
        {"x", Filter(DataChangeTrigger::StatusValue, 9, 5), MonitoringMode::Reporting, Status::BadDeadbandFilterInvalid},
        {"x", Filter(DataChangeTrigger::StatusValue, 1, -1), MonitoringMode::Reporting, Status::BadDeadbandFilterInvalid},
        {"x", Filter(static_cast<DataChangeTrigger>(5), 0, 0), MonitoringMode::Reporting,
         Status::BadMonitoredItemFilterInvalid},
        {"text", Filter(DataChangeTrigger::StatusValue, 1, 1), MonitoringMode::Reporting, Status::BadFilterNotAllowed},
        {"x", other, MonitoringMode::Reporting, Status::BadMonitoredItemFilterUnsupported},
        {"text", Filter(DataChangeTrigger::StatusValueTimestamp, 0, 0), MonitoringMode::Reporting, Status::Good},
    };
    // The refused and accepted items all go to the one subscription, so a refusal must not spoil
    // it for the items that follow.
    for (const auto& c : cases)
        EXPECT_EQ(Monitor(id, c.node, 1, true, c.filter, c.mode).statusCode.code, c.status)
            << c.node << " " << StatusCodeName(c.status);

    CreateMonitoredItemsRequest r;
    r.subscriptionId = id + 100;
    // One default item, so that the request is not refused for being empty before the subscription
    // is looked at.
    r.itemsToCreate.resize(1);
    CreateMonitoredItemsResponse out;
    EXPECT_EQ(manager->CreateMonitoredItems(session, r, out, now), Status::BadSubscriptionIdInvalid);
    r.subscriptionId = id;
    // This value stays in the request for the last call too. The answer there is about the
    // subscription, which shows that it is looked up for the session before the timestamps are
    // checked.
    r.timestampsToReturn = static_cast<TimestampsToReturn>(9);
    EXPECT_EQ(manager->CreateMonitoredItems(session, r, out, now), Status::BadTimestampsToReturnInvalid);
    // Another session does not see the subscription.
    EXPECT_EQ(manager->CreateMonitoredItems(NodeId(1, 2), r, out, now), Status::BadSubscriptionIdInvalid);
}

// A negative interval stands for the publishing interval, 200. Zero asks for the fastest possible
// and ends at the node's minimum of 25, not at the server's 10. The 35 lies above both minimums
// and is kept.
TEST_F(SubscriptionsTest, SamplingIntervalFollowsTheSubscriptionAndTheNodesMinimum) {
    Set("x", Variant::Of(1.0));
    const uint32_t id = Subscribe(200, 10, 100);
    CreateMonitoredItemsRequest r;
    r.subscriptionId = id;
    for (double requested : {-1.0, 0.0, 35.0}) {
        MonitoredItemCreateRequest c;
        c.itemToMonitor.nodeId = NodeId::Text(2, "x");
        c.itemToMonitor.attributeId = 13;
        c.monitoringMode = MonitoringMode::Reporting;
        c.requestedParameters.samplingInterval = requested;
        r.itemsToCreate.push_back(c);
    }
    CreateMonitoredItemsResponse out;
    // Set before the items are created, since their intervals are revised at that moment.
    minimumSampling = 25;
    ASSERT_EQ(manager->CreateMonitoredItems(session, r, out, now), Status::Good);
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].revisedSamplingInterval, 200);
    EXPECT_EQ(out.results[1].revisedSamplingInterval, 25);
    EXPECT_EQ(out.results[2].revisedSamplingInterval, 35);
    // Items on the same node are still separate items with ids of their own.
    EXPECT_NE(out.results[0].monitoredItemId, out.results[1].monitoredItemId);
}

TEST_F(SubscriptionsTest, ASubscriptionWithoutPublishRequestsExpiresWithAStatusChange) {
    // A lifetime of 3 cycles of 10 ms is over within the 40 ms below.
    const uint32_t id = Subscribe(10, 1, 3);
    Advance(40);
    EXPECT_EQ(manager->SubscriptionCount(), 0u);
    // Still accepted although no subscription is left: the status change waits for the session's
    // next request and answers it at once. Once it is delivered, the following Publish has nothing
    // to wait for and is refused.
    ASSERT_EQ(Publish(), Status::Good);
    ASSERT_EQ(sent.size(), 1u);
    const auto r = sent[0].Publish();
    EXPECT_EQ(r.subscriptionId, id);
    ASSERT_EQ(r.notificationMessage.notificationData.size(), 1u);
    const auto& e = r.notificationMessage.notificationData[0];
    ASSERT_EQ(e.typeId, NodeId(0, StatusChangeNotification::kBinaryEncodingId));
    EXPECT_EQ(DecodeAll<StatusChangeNotification>(e.bytes).status.code, Status::BadTimeout);
    EXPECT_EQ(Publish(), Status::BadNoSubscription);
}

// The same subscription as in the expiry test, but each cycle finds a request. Twenty cycles are
// far beyond the lifetime of 3, so the count must start again whenever a request is there; with a
// keep-alive count of 1 each request is also answered.
TEST_F(SubscriptionsTest, PublishRequestsKeepASubscriptionAlive) {
    Subscribe(10, 1, 3);
    for (int i = 0; i < 20; ++i) {
        Publish();
        Advance(10);
    }
    EXPECT_EQ(manager->SubscriptionCount(), 1u);
    EXPECT_EQ(sent.size(), 20u);
}

TEST_F(SubscriptionsTest, SentMessagesAreRepublishedUntilAcknowledged) {
    Set("x", Variant::Of(1.0));
    // The high keep-alive count keeps empty messages out of the way, so each of the two answers
    // carries data.
    const uint32_t id = Subscribe(10, 100, 1000);
    Monitor(id, "x");
    Publish();
    Advance(10);
    ASSERT_EQ(sent.size(), 1u);
    RepublishRequest again;
    again.subscriptionId = id;
    again.retransmitSequenceNumber = 1;
    RepublishResponse out;
    // Reading a message back does not remove it; only the acknowledgement below does.
    ASSERT_EQ(manager->Republish(session, again, out), Status::Good);
    EXPECT_EQ(out.notificationMessage.sequenceNumber, 1u);
    // Wraps the bare message in a response only because DataOf takes one.
    EXPECT_EQ(DataOf(PublishResponse{{}, id, {}, false, out.notificationMessage, {}, {}}).size(), 1u);

    // One acknowledgement that fits, one for a number never sent and one for an unknown
    // subscription. The results come back in the same order, in the answer to this very request.
    Publish({{id, 1}, {id, 99}, {id + 1, 1}});
    Set("x", Variant::Of(2.0));
    Advance(10);
    ASSERT_EQ(sent.size(), 2u);
    const auto r = sent[1].Publish();
    EXPECT_EQ(r.results, (std::vector<StatusCode>{{Status::Good}, {Status::BadSequenceNumberUnknown},
                                                   {Status::BadSubscriptionIdInvalid}}));
    // Message 1 left the list when it was acknowledged, so only the new one is offered.
    EXPECT_EQ(r.availableSequenceNumbers, (std::vector<uint32_t>{2}));
    EXPECT_EQ(manager->Republish(session, again, out), Status::BadMessageNotAvailable);
    again.subscriptionId = id + 1;
    EXPECT_EQ(manager->Republish(session, again, out), Status::BadSubscriptionIdInvalid);
}

TEST_F(SubscriptionsTest, PublishQueueIsBoundedAndRequestsTimeOut) {
    // Refused through the return value alone; no answer is sent, as the count of one further down
    // confirms.
    EXPECT_EQ(Publish(), Status::BadNoSubscription);
    Subscribe(1000, 100, 1000);
    Advance(1000);   // the first keep-alive is now due
    ASSERT_EQ(Publish({}, 50), Status::Good);
    ASSERT_EQ(sent.size(), 1u);   // answered at once
    // Nothing is due any more after the first keep-alive, so these three requests stay queued and
    // reach the limit of 3. Only the first of them has a timeout.
    ASSERT_EQ(Publish({}, 50), Status::Good);
    ASSERT_EQ(Publish({}, 0), Status::Good);
    ASSERT_EQ(Publish({}, 0), Status::Good);
    // The new request is refused and those already waiting keep their places.
    EXPECT_EQ(Publish(), Status::BadTooManyPublishRequests);
    EXPECT_EQ(manager->QueuedPublishCount(session), 3u);
    // Exactly the hint of the oldest request: it gets a fault, while the two with a hint of 0 go
    // on waiting.
    Advance(50);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].IsFault());
    EXPECT_EQ(sent[1].FaultStatus(), Status::BadTimeout);
    EXPECT_EQ(manager->QueuedPublishCount(session), 2u);
}

// Three ways for waiting requests to end: the last subscription is deleted, the session closes, or
// the channel closes. In each round the first request is used up by the keep-alive already due,
// and the others wait.
TEST_F(SubscriptionsTest, QueuedRequestsAreAnsweredWhenTheSessionOrItsSubscriptionsEnd) {
    const uint32_t id = Subscribe(1000, 100, 1000);
    Advance(1000);
    Publish();   // takes the first keep-alive
    Publish();
    Publish();
    DeleteSubscriptionsRequest d;
    // The unknown id gets its own result and does not stop the valid one from being deleted.
    d.subscriptionIds = {id, id + 5};
    DeleteSubscriptionsResponse out;
    ASSERT_EQ(manager->DeleteSubscriptions(session, d, out), Status::Good);
    EXPECT_EQ(out.results, (std::vector<StatusCode>{{Status::Good}, {Status::BadSubscriptionIdInvalid}}));
    ASSERT_EQ(sent.size(), 3u);
    // The second and third answers are for the requests that were waiting. Without a subscription
    // they could never be answered, so they are ended rather than left to hang.
    EXPECT_EQ(sent[1].FaultStatus(), Status::BadNoSubscription);
    EXPECT_EQ(sent[2].FaultStatus(), Status::BadNoSubscription);

    Subscribe(1000, 100, 1000);
    Advance(1000);
    Publish();
    Publish();
    Publish();
    // Closing another channel must leave this session's requests in the queue.
    manager->ChannelClosed(kChannel + 1);
    EXPECT_EQ(manager->QueuedPublishCount(session), 2u);
    manager->SessionClosed(session);
    ASSERT_EQ(sent.size(), 6u);
    // Index 3 is the keep-alive of the second round, so the two faults start at 4.
    EXPECT_EQ(sent[4].FaultStatus(), Status::BadSessionClosed);
    EXPECT_EQ(sent[5].FaultStatus(), Status::BadSessionClosed);
    EXPECT_EQ(manager->SubscriptionCount(), 0u);

    Subscribe(1000, 100, 1000);
    Advance(1000);
    Publish();
    Publish();
    // Requests that came over the closed channel are dropped from the queue, since their answers
    // have no way back.
    manager->ChannelClosed(kChannel);
    EXPECT_EQ(manager->QueuedPublishCount(session), 0u);
}

TEST_F(SubscriptionsTest, MonitoringAndPublishingModesHoldBackValues) {
    Set("x", Variant::Of(1.0));
    const uint32_t id = Subscribe(100, 100, 1000);
    // In Sampling mode the item fills its queue without reporting: 1.0 at its creation and 2.0
    // during the first cycle.
    const auto item = Monitor(id, "x", 10, true, {}, MonitoringMode::Sampling);
    Set("x", Variant::Of(2.0));
    Advance(100);
    Publish();   // the first keep-alive: sampled values are not reported
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(DataOf(sent[0].Publish()).empty());

    SetMonitoringModeRequest mode;
    mode.subscriptionId = id;
    mode.monitoringMode = MonitoringMode::Reporting;
    // 999 is no item of this subscription and is answered separately from the valid one.
    mode.monitoredItemIds = {item.monitoredItemId, 999};
    SetMonitoringModeResponse modeOut;
    ASSERT_EQ(manager->SetMonitoringMode(session, mode, modeOut, now), Status::Good);
    EXPECT_EQ(modeOut.results, (std::vector<StatusCode>{{Status::Good}, {Status::BadMonitoredItemIdInvalid}}));

    SetPublishingModeRequest publishing;
    // The item now reports, but its subscription does not publish. The queue has to survive these
    // cycles, and the keep-alive count of 100 is too high for an empty answer to use up the
    // waiting request.
    publishing.publishingEnabled = false;
    publishing.subscriptionIds = {id};
    SetPublishingModeResponse publishingOut;
    ASSERT_EQ(manager->SetPublishingMode(session, publishing, publishingOut), Status::Good);
    Publish();
    Advance(300);
    EXPECT_EQ(sent.size(), 1u);
    publishing.publishingEnabled = true;
    ASSERT_EQ(manager->SetPublishingMode(session, publishing, publishingOut), Status::Good);
    // The next cycle hands over both values held back, in the order they were sampled.
    Advance(100);
    ASSERT_EQ(sent.size(), 2u);
    std::vector<double> got;
    for (const auto& n : DataOf(sent[1].Publish())) got.push_back(DoubleOf(n.value));
    EXPECT_EQ(got, (std::vector<double>{1.0, 2.0}));

    // Disabled: not even sampled.
    mode.monitoringMode = MonitoringMode::Disabled;
    mode.monitoredItemIds = {item.monitoredItemId};
    ASSERT_EQ(manager->SetMonitoringMode(session, mode, modeOut, now), Status::Good);
    // Taken after the mode change, so that reads made until then do not count.
    const int readsBefore = reads;
    Advance(300);
    EXPECT_EQ(reads, readsBefore);
}

TEST_F(SubscriptionsTest, MoreNotificationsThanAllowedGoOutInSeveralMessages) {
    for (const char* name : {"a", "b", "c"}) Set(name, Variant::Of(1.0));
    // The last argument allows 2 notifications in a message, so three items with one value each
    // need two messages.
    const uint32_t id = Subscribe(100, 100, 1000, 2);
    for (const char* name : {"a", "b", "c"}) Monitor(id, name);
    Publish();
    Advance(100);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(DataOf(sent[0].Publish()).size(), 2u);
    EXPECT_TRUE(sent[0].Publish().moreNotifications);
    // The rest goes out within this call, since what was due at the last cycle is still owed.
    Publish();   // the rest without waiting for the next cycle
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(DataOf(sent[1].Publish()).size(), 1u);
    EXPECT_FALSE(sent[1].Publish().moreNotifications);
}

// The value queued at creation must survive the modification: the answer holds 1.0 and the later
// 2.0. The newer value carries the new client handle and, with timestamps set to Neither, no
// server timestamp, although Set gives it one.
TEST_F(SubscriptionsTest, ItemsAreModifiedAndDeleted) {
    Set("x", Variant::Of(1.0));
    const uint32_t id = Subscribe(100, 100, 1000);
    const auto item = Monitor(id, "x", 5);
    ModifyMonitoredItemsRequest m;
    m.subscriptionId = id;
    m.timestampsToReturn = TimestampsToReturn::Neither;
    MonitoredItemModifyRequest change;
    change.monitoredItemId = item.monitoredItemId;
    change.requestedParameters.samplingInterval = 50;
    change.requestedParameters.queueSize = 5000;
    change.requestedParameters.clientHandle = 9;
    m.itemsToModify = {change};
    // The same object is reused with another id; the list already holds its own copy of the first.
    change.monitoredItemId = 999;
    m.itemsToModify.push_back(change);
    ModifyMonitoredItemsResponse out;
    ASSERT_EQ(manager->ModifyMonitoredItems(session, m, out, now), Status::Good);
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[0].statusCode.code, Status::Good);
    EXPECT_EQ(out.results[0].revisedSamplingInterval, 50);
    // 5000 is cut to the default maximum queue size of 100, and the revised size tells the client
    // so.
    EXPECT_EQ(out.results[0].revisedQueueSize, 100u);
    EXPECT_EQ(out.results[1].statusCode.code, Status::BadMonitoredItemIdInvalid);
    Set("x", Variant::Of(2.0));
    Publish();
    Advance(100);
    ASSERT_EQ(sent.size(), 1u);
    const auto data = DataOf(sent[0].Publish());
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].clientHandle, 9u);
    EXPECT_FALSE(data[1].value.hasServerTimestamp);

    DeleteMonitoredItemsRequest d;
    d.subscriptionId = id;
    // The entries are handled in order: the first deletes the item, so the second no longer finds
    // it.
    d.monitoredItemIds = {item.monitoredItemId, item.monitoredItemId};
    DeleteMonitoredItemsResponse dout;
    ASSERT_EQ(manager->DeleteMonitoredItems(session, d, dout), Status::Good);
    EXPECT_EQ(dout.results, (std::vector<StatusCode>{{Status::Good}, {Status::BadMonitoredItemIdInvalid}}));
    // A deleted item must not be sampled any more, which the unchanged read count shows.
    const int readsBefore = reads;
    Advance(200);
    EXPECT_EQ(reads, readsBefore);
}

// What the sessions ask for together stays within the server's bounds, each session within its
// own (an anonymous one's lower) and each subscription within its own; past a bound every
// subscription or item is refused with the standard code while the others serve, and what a
// session gives back (a deleted subscription, its end) makes room again.
TEST_F(SubscriptionsTest, BoundsOfTheServerTheSessionAndTheSubscriptionHold) {
    // The smallest bound that applies wins. Asking for 10 times 10 gives 4 subscriptions and 10 +
    // 10 + 10 + 0 items, because the session's 30 is reached; an anonymous session stops at 2
    // subscriptions and 10 items. With three sessions asking 3 times 20, the first gets 30 and the
    // second only the 20 left of the server's 50. The third gets nothing, since the 6
    // subscriptions are taken.
    SubscriptionLimits limits = Limits();
    limits.maxSubscriptions = 6;
    limits.maxSubscriptionsPerSession = 4;
    limits.maxSubscriptionsPerAnonymousSession = 2;
    limits.maxMonitoredItems = 50;
    limits.maxMonitoredItemsPerSession = 30;
    limits.maxMonitoredItemsPerAnonymousSession = 10;
    limits.maxMonitoredItemsPerSubscription = 25;
    struct Ask {
        bool anonymous;
        size_t subscriptions;   // asked, each for `items` items in one call
        size_t items;
    };
    // The expected counts are listed in the order of the sessions, which matters because earlier
    // ones take from the common total first.
    struct Case {
        const char* what;
        std::vector<Ask> sessions;
        std::vector<size_t> subscriptionsGot;   // per session
        std::vector<size_t> itemsGot;           // per session
    };
    const Case cases[] = {
        {"one session asks for 10 x 10", {{false, 10, 10}}, {4}, {30}},
        {"an anonymous one asks for 10 x 10", {{true, 10, 10}}, {2}, {10}},
        {"one subscription asks for 40", {{false, 1, 40}}, {1}, {25}},
        {"three sessions ask for 3 x 20", {{false, 3, 20}, {false, 3, 20}, {false, 3, 20}}, {3, 3, 0}, {30, 20, 0}},
        {"an anonymous one beside a logged-in one", {{false, 4, 10}, {true, 4, 10}}, {4, 2}, {30, 10}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new manager for each case, so its totals start at zero.
        Reset(limits);
        Set("x", Variant::Of(1.0));
        std::vector<NodeId> ids;
        std::vector<std::vector<uint32_t>> subscriptionsOf;
        for (size_t n = 0; n < k.sessions.size(); ++n) {
            const Ask& ask = k.sessions[n];
            const NodeId id(1, static_cast<uint32_t>(100 + n));
            ids.push_back(id);
            subscriptionsOf.emplace_back();
            size_t got = 0, items = 0;
            for (size_t i = 0; i < ask.subscriptions; ++i) {
                CreateSubscriptionRequest r;
                r.requestedPublishingInterval = 100;
                r.publishingEnabled = true;
                CreateSubscriptionResponse out;
                const uint32_t status = manager->CreateSubscription(id, r, out, now, ask.anonymous);
                if (status != Status::Good) {
                    EXPECT_EQ(status, Status::BadTooManySubscriptions);
                    // Goes on asking after a refusal, so that each later request is seen to be
                    // refused with the same code.
                    continue;
                }
                ++got;
                subscriptionsOf.back().push_back(out.subscriptionId);
                CreateMonitoredItemsRequest m;
                m.subscriptionId = out.subscriptionId;
                m.timestampsToReturn = TimestampsToReturn::Both;
                MonitoredItemCreateRequest c;
                c.itemToMonitor.nodeId = NodeId::Text(2, "x");
                c.itemToMonitor.attributeId = 13;
                c.requestedParameters.samplingInterval = 10;
                c.requestedParameters.queueSize = 1;
                m.itemsToCreate.assign(ask.items, c);
                CreateMonitoredItemsResponse created;
                // The call is Good even when none of its items found room; the refusals are in the
                // results, one for each item asked for.
                ASSERT_EQ(manager->CreateMonitoredItems(id, m, created, now), Status::Good);
                ASSERT_EQ(created.results.size(), ask.items);
                for (const auto& result : created.results) {
                    if (result.statusCode.code == Status::Good) ++items;
                    else EXPECT_EQ(result.statusCode.code, Status::BadTooManyMonitoredItems);
                }
            }
            EXPECT_EQ(got, k.subscriptionsGot[n]) << "session " << n;
            EXPECT_EQ(items, k.itemsGot[n]) << "session " << n;
        }
        size_t all = 0;
        for (size_t n : k.itemsGot) all += n;
        EXPECT_EQ(manager->MonitoredItemCount(), all);
        EXPECT_LE(manager->MonitoredItemCount(), limits.maxMonitoredItems);
        EXPECT_LE(manager->SubscriptionCount(), limits.maxSubscriptions);

        // What the first session gives back, the others may take.
        if (!subscriptionsOf[0].empty()) {
            DeleteSubscriptionsRequest d;
            d.subscriptionIds = {subscriptionsOf[0].front()};
            DeleteSubscriptionsResponse out;
            ASSERT_EQ(manager->DeleteSubscriptions(ids[0], d, out), Status::Good);
        }
        // Closes sessions in different states: one that deleted a subscription before, others that
        // still hold all of theirs, and one that never got any. The totals must reach zero without
        // counting the deleted subscription twice.
        for (const NodeId& id : ids) manager->SessionClosed(id);
        EXPECT_EQ(manager->MonitoredItemCount(), 0u);
        EXPECT_EQ(manager->SubscriptionCount(), 0u);
        // A session not seen before, whose default values are simply revised. It shows that the
        // room given back can be used again.
        CreateSubscriptionRequest again;
        CreateSubscriptionResponse out;
        EXPECT_EQ(manager->CreateSubscription(NodeId(1, 999), again, out, now), Status::Good);
    }
}

// Sampling many items that take long to read stops at its budget and goes on with the next
// Tick: every due item is still sampled once per due time, and a Tick never takes much longer
// than the budget however many items are due.
TEST_F(SubscriptionsTest, SamplingStopsAtItsBudgetAndGoesOnAtTheNextTick) {
    SubscriptionLimits limits = Limits();
    // At 20 µs a read, 5 ms allow about 250 reads in a Tick, far fewer than the 3000 that fall
    // due.
    limits.samplingBudgetMs = 5;
    // Raised so that the 2000 items of the busy session fit.
    limits.maxMonitoredItems = limits.maxMonitoredItemsPerSession = 5000;
    Reset(limits);
    Set("x", Variant::Of(1.0));
    // A second session beside the busy one: it gets its turn as well.
    const NodeId other(1, 2);
    for (const NodeId& id : {session, other}) {
        CreateSubscriptionRequest r;
        r.requestedPublishingInterval = 1000;
        // Lifetime and keep-alive count are high so that neither matters while the items are
        // sampled.
        r.requestedLifetimeCount = 100000;
        r.requestedMaxKeepAliveCount = 100;
        r.publishingEnabled = true;
        CreateSubscriptionResponse out;
        ASSERT_EQ(manager->CreateSubscription(id, r, out, now), Status::Good);
        CreateMonitoredItemsRequest m;
        m.subscriptionId = out.subscriptionId;
        m.timestampsToReturn = TimestampsToReturn::Both;
        MonitoredItemCreateRequest c;
        c.itemToMonitor.nodeId = NodeId::Text(2, "x");
        c.itemToMonitor.attributeId = 13;
        c.monitoringMode = MonitoringMode::Reporting;
        // All items get the same interval and the same creation time, so they fall due together
        // when the clock moves by 1000 ms.
        c.requestedParameters.samplingInterval = 1000;
        m.itemsToCreate.assign(1000, c);
        // The busy session makes two calls of 1000 items and the other one makes one.
        for (int call = 0; call < (id == session ? 2 : 1); ++call) {
            CreateMonitoredItemsResponse created;
            ASSERT_EQ(manager->CreateMonitoredItems(id, m, created, now), Status::Good);
        }
    }
    ASSERT_EQ(manager->MonitoredItemCount(), 3000u);
    // From now on each read takes 20 µs: one round of every item, 60 ms.
    readCostUs = 20;
    // Creating the items has already caused reads, which must not count here.
    reads = 0;
    int ticks = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    // The test's clock moves once and then stands still through the Ticks below, so an item that
    // has been sampled does not fall due again while the others catch up.
    now += 1000;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        // True means that due items were left when the budget ran out, and the same time is passed
        // in again to continue with them.
        const bool more = manager->Tick(now);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        ++ticks;
        if (!more) break;
        // Ends the loop with a failure if Tick never reports that it is done.
        ASSERT_LT(ticks, 10000);
    }
    // The exact number shows both that no item was skipped when a Tick stopped and that none was
    // sampled twice.
    EXPECT_EQ(reads, 3000);
    // 60 ms of reads in Ticks of about 5 ms each (a Tick that kept on would be one of 60 ms).
    EXPECT_GE(ticks, 6);
    // Far above the budget on purpose: real time is measured, and a busy machine may interrupt a
    // Tick.
    EXPECT_LT(longest, std::chrono::seconds(1));
    // Nothing more is due until the next sampling time.
    EXPECT_FALSE(manager->Tick(now));
    EXPECT_EQ(reads, 3000);
}

// A session whose channel closed samples nothing (its client cannot hear of it) until it is
// activated again; then its first samples report what changed meanwhile.
TEST_F(SubscriptionsTest, ADetachedSessionSamplesNothingUntilItIsAttachedAgain) {
    Set("x", Variant::Of(1.0));
    // The lifetime is long enough for the subscription to outlast the time without a channel.
    const uint32_t id = Subscribe(100, 100, 100000);
    Monitor(id, "x");
    Advance(100);
    manager->Detach(session);
    // Taken right after Detach, so any sample made while detached would change it.
    const int before = reads;
    Set("x", Variant::Of(2.0));
    Advance(1000);
    EXPECT_EQ(reads, before);
    // If overdue samples counted here, the deadline would lie in the past and a caller sleeping
    // until it would wake over and over for nothing.
    EXPECT_GT(manager->NextDeadline(), now);   // nothing due but its publishing cycles
    manager->Attach(session);
    // The first answer may carry the value the item reported at its creation.
    Publish();
    Publish();
    Advance(200);
    EXPECT_GT(reads, before);
    // The whole list is searched because the changed value may arrive in either answer.
    bool changed = false;
    for (const auto& s : sent)
        if (!s.IsFault())
            for (const auto& n : DataOf(s.Publish())) changed = changed || DoubleOf(n.value) == 2.0;
    EXPECT_TRUE(changed);
}

}  // namespace

namespace {
// The queue sizes one call of `count` items asking `queue` values each gets.
std::vector<uint32_t> QueuesOf(SubscriptionManager& m, const NodeId& session, uint32_t subscription, size_t count,
                               uint32_t queue, int64_t now) {
    // Returns one entry for each item: its revised queue size, or 0 when it was refused. An
    // accepted item has at least one place, so 0 cannot be mistaken for a size.
    CreateMonitoredItemsRequest r;
    r.subscriptionId = subscription;
    r.timestampsToReturn = TimestampsToReturn::Both;
    MonitoredItemCreateRequest c;
    c.itemToMonitor.nodeId = NodeId::Text(2, "x");
    c.itemToMonitor.attributeId = 13;
    c.requestedParameters.samplingInterval = 10;
    c.requestedParameters.queueSize = queue;
    r.itemsToCreate.assign(count, c);
    CreateMonitoredItemsResponse out;
    EXPECT_EQ(m.CreateMonitoredItems(session, r, out, now), Status::Good);
    std::vector<uint32_t> sizes;
    for (const auto& result : out.results) sizes.push_back(result.statusCode.code == Status::Good ? result.revisedQueueSize : 0);
    return sizes;
}

uint32_t NewSubscription(SubscriptionManager& m, const NodeId& session, bool anonymous, int64_t now) {
    CreateSubscriptionRequest r;
    r.requestedPublishingInterval = 100;
    r.publishingEnabled = true;
    CreateSubscriptionResponse out;
    const uint32_t status = m.CreateSubscription(session, r, out, now, anonymous);
    // 0 stands for a refusal; the callers compare with it instead of looking at the status.
    return status == Status::Good ? out.subscriptionId : 0;
}
}  // namespace

// A queue asked longer than an item may have is revised down to it; what the queues beyond
// each item's first take is bounded for the session (an anonymous one's lower) and for the
// server, an item then gets a shorter queue, down to one value; what goes (items, sessions)
// gives its places back.
TEST_F(SubscriptionsTest, QueuesAreRevisedWithinTheBoundsOfTheSessionAndTheServer) {
    // Only the places beyond an item's first count. Asked for 1000, a session with 25 such places
    // gives 10 (9 extra), 10 (9 more), 8 (the last 7) and 1. The server then has 40 - 25 = 15
    // left, so the second session gets 10, 7, 1 and 1. Anonymous sessions asking for 5 use 4 + 4 +
    // 4 = 12 and end with 1.
    SubscriptionLimits limits = Limits();
    limits.maxQueueSize = 10;
    limits.maxQueuedValuesPerSession = 25;
    limits.maxQueuedValuesPerAnonymousSession = 12;
    limits.maxQueuedValues = 40;
    struct Case {
        const char* what;
        bool anonymous;
        uint32_t asked;
        std::vector<uint32_t> first, second;   // two sessions, four items each
    };
    const Case cases[] = {
        {"short queues", false, 3, {3, 3, 3, 3}, {3, 3, 3, 3}},
        {"longer than an item may have", false, 1000, {10, 10, 8, 1}, {10, 7, 1, 1}},
        {"anonymous sessions", true, 5, {5, 5, 5, 1}, {5, 5, 5, 1}},
        {"a queue of none asked", false, 0, {1, 1, 1, 1}, {1, 1, 1, 1}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Reset(limits);
        Set("x", Variant::Of(1.0));
        const NodeId a(1, 100), b(1, 101);
        const uint32_t sa = NewSubscription(*manager, a, k.anonymous, now);
        const uint32_t sb = NewSubscription(*manager, b, k.anonymous, now);
        // The order of the two calls matters: the first session takes its full share and the
        // second gets what remains of the server's total.
        EXPECT_EQ(QueuesOf(*manager, a, sa, 4, k.asked, now), k.first);
        EXPECT_EQ(QueuesOf(*manager, b, sb, 4, k.asked, now), k.second);
        EXPECT_LE(manager->QueuedValueBound(), limits.maxQueuedValues);
        // A value changing at every sample fills every queue to its size and no further.
        for (int i = 0; i < 30; ++i) {
            Set("x", Variant::Of(static_cast<double>(i + 2)));
            Advance(10);
        }
        manager->SessionClosed(a);
        // What the first session held is the next one's.
        const NodeId c(1, 102);
        const uint32_t sc = NewSubscription(*manager, c, k.anonymous, now);
        // The remaining session still holds its places here, so the newcomer can match the first
        // one's sizes only if closing gave back exactly what was taken.
        EXPECT_EQ(QueuesOf(*manager, c, sc, 4, k.asked, now), k.first);
        manager->SessionClosed(b);
        manager->SessionClosed(c);
        EXPECT_EQ(manager->QueuedValueBound(), 0u);
    }
}

// A full total of subscriptions, monitored items or queue places first ends the session whose
// channel closed longest ago among those that hold subscriptions, then refuses: a session whose
// channel is live is never ended for another.
TEST_F(SubscriptionsTest, AFullTotalMakesRoomFromTheSessionWithoutAChannelLongestAgo) {
    // The totals are twice what one session may have, so two holders fill them and the newcomer
    // fails on the total, not on its own bound.
    SubscriptionLimits limits = Limits();
    limits.maxSubscriptions = 4;
    limits.maxSubscriptionsPerSession = limits.maxSubscriptionsPerAnonymousSession = 2;
    limits.maxMonitoredItems = 8;
    limits.maxMonitoredItemsPerSession = limits.maxMonitoredItemsPerAnonymousSession = 4;
    struct Case {
        const char* what;
        std::vector<bool> detached;   // the holders, in the order their channels closed
        bool itemsFull;               // the holders take every item (else every subscription)
        int ended;                    // the holder that goes, -1: the new session is refused
    };
    const Case cases[] = {
        {"subscriptions: the one whose channel closed first", {true, true}, false, 0},
        {"subscriptions: the abandoned one beside a live one", {false, true}, false, 1},
        {"subscriptions: every holder live", {false, false}, false, -1},
        {"items: the one whose channel closed first", {true, true}, true, 0},
        {"items: every holder live", {false, false}, true, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Reset(limits);
        Set("x", Variant::Of(1.0));
        std::vector<NodeId> ended;
        // Has to be set again for each case, since Reset makes a new manager. The manager calls it
        // in the middle of a create request, and it calls back into SessionClosed, which is what
        // actually frees the room; the list records who was chosen.
        manager->SetSessionEnder([&](const NodeId& s) {
            ended.push_back(s);
            manager->SessionClosed(s);
            return true;
        });
        // Each holder takes half of the full total: two subscriptions, or one with four items.
        std::vector<NodeId> holders;
        for (size_t i = 0; i < k.detached.size(); ++i) {
            const NodeId h(1, static_cast<uint32_t>(200 + i));
            holders.push_back(h);
            for (int n = 0; n < (k.itemsFull ? 1 : 2); ++n) {
                // Created as anonymous sessions, whose bounds equal those of the others here.
                const uint32_t s = NewSubscription(*manager, h, true, now);
                ASSERT_NE(s, 0u);
                if (k.itemsFull) QueuesOf(*manager, h, s, 4, 1, now);
            }
        }
        // Detached in index order with the clock standing still, so the first detached holder
        // counts as the one longest without a channel.
        for (size_t i = 0; i < k.detached.size(); ++i)
            if (k.detached[i]) manager->Detach(holders[i]);
        const NodeId fresh(1, 300);
        if (k.itemsFull) {
            // The case proves nothing unless the total is really full at this point.
            ASSERT_EQ(manager->MonitoredItemCount(), limits.maxMonitoredItems);
            // Room for its subscription, not for its item.
            const uint32_t s = NewSubscription(*manager, fresh, true, now);
            // Two of the four subscriptions are in use, so this one fits without ending anybody;
            // only the item after it needs room made.
            ASSERT_NE(s, 0u);
            ASSERT_TRUE(ended.empty());
            EXPECT_EQ(QueuesOf(*manager, fresh, s, 1, 1, now).front() != 0, k.ended >= 0);
        } else {
            ASSERT_EQ(manager->SubscriptionCount(), limits.maxSubscriptions);
            // With every holder live the request has to fail; otherwise ending one holder, who has
            // two subscriptions, is enough.
            EXPECT_EQ(NewSubscription(*manager, fresh, true, now) != 0, k.ended >= 0);
        }
        if (k.ended < 0) {
            EXPECT_TRUE(ended.empty());
        } else {
            // Exactly one session may go, even when a second one without a channel would be
            // available.
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended.front(), holders[static_cast<size_t>(k.ended)]);
        }
        // The manager's own count must agree with the calls the test saw.
        EXPECT_EQ(manager->SessionsEndedForRoom(), ended.size());
    }
}

// A client that publishes and never acknowledges: what every subscription keeps for Republish
// stays within the server's bytes, the oldest messages going first, the newest of each
// subscription still there; what a closed session kept is given back.
TEST_F(SubscriptionsTest, MessagesKeptForRepublishStayWithinTheServersBytes) {
    SubscriptionLimits limits = Limits();
    // Small enough to be exceeded within the 40 rounds, since nothing is ever acknowledged.
    limits.maxRetainedBytes = 20000;
    // More than the three requests of a round, so the fixture's limit of 3 plays no part.
    limits.maxPublishRequestsPerSession = 20;
    Reset(limits);
    std::vector<uint32_t> ids;
    std::vector<std::string> names;
    for (int s = 0; s < 3; ++s) {
        ids.push_back(Subscribe(10, 100, 1000));
        for (int i = 0; i < 50; ++i) {
            // Names carry the subscription and the item, such as v0_12, so each item watches a
            // node of its own.
            names.push_back("v" + std::to_string(s) + "_" + std::to_string(i));
            Set(names.back(), Variant::Of(0.0));
            Monitor(ids.back(), names.back());
        }
    }
    size_t most = 0;
    const int kRounds = 40;
    for (int round = 1; round <= kRounds; ++round) {
        // A new value for each item in each round gives each subscription a message with data at
        // each 10 ms cycle.
        for (const auto& name : names) Set(name, Variant::Of(static_cast<double>(round)));
        // One request for each subscription, so none has to wait for the next round with its
        // message.
        for (size_t s = 0; s < ids.size(); ++s) ASSERT_EQ(Publish(), Status::Good);
        Advance(10);
        // The highest amount seen after any round counts, because the amount at the end alone
        // could hide an excess in between.
        most = std::max(most, manager->RetainedBytes());
    }
    ASSERT_GE(sent.size(), ids.size() * kRounds);
    // Shows that the messages really came near the bound; with little retained, the upper check
    // would pass without testing anything.
    EXPECT_GT(most, 10000u);
    EXPECT_LE(most, limits.maxRetainedBytes);
    for (uint32_t id : ids) {
        RepublishRequest again;
        again.subscriptionId = id;
        RepublishResponse out;
        // The oldest message of each subscription must have been dropped, not just that of one of
        // them.
        again.retransmitSequenceNumber = 1;
        EXPECT_EQ(manager->Republish(session, again, out), Status::BadMessageNotAvailable) << id;
        // The latest message of each subscription is kept (data in each of its rounds).
        uint32_t latest = 0;
        // The newest number is taken from the answers themselves, because they do not reach the
        // subscriptions in a fixed order.
        for (const auto& s : sent)
            if (!s.IsFault() && s.Publish().subscriptionId == id)
                latest = std::max(latest, s.Publish().notificationMessage.sequenceNumber);
        again.retransmitSequenceNumber = latest;
        EXPECT_EQ(manager->Republish(session, again, out), Status::Good) << id;
    }
    manager->SessionClosed(session);
    // Closing the session has to take its retained messages off the server's total, or later
    // sessions would find the bytes used up.
    EXPECT_EQ(manager->RetainedBytes(), 0u);
}
