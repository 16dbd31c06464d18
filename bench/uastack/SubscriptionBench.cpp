// Monitored items sampled per second: N variables of the address space monitored by one
// subscription, sampled at each pass, with none or all of them changing between passes and a
// Publish request waiting to carry the changes.
#include "uastack/AddressSpace.h"
#include "uastack/StatusCodes.h"
#include "uastack/Subscriptions.h"

#include <benchmark/benchmark.h>

using namespace Gateway::OpcUaStack;

namespace {

// Time is simulated: now is passed to the manager and moved on by hand, so a pass costs only the
// work of sampling and publishing, with no waiting.
void SampleItems(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool changing = state.range(1) != 0;
    AddressSpace nodes;
    std::vector<NodeId> ids;
    for (int i = 0; i < count; ++i) {
        Node n;
        n.nodeClass = NodeClass::Variable;
        n.id = NodeId(2, static_cast<uint32_t>(10000 + i));
        n.browseName = QualifiedName{2, "v" + std::to_string(i)};
        n.dataType = NodeId(0, 11);
        n.valueRank = -1;
        n.accessLevel = AccessLevel::CurrentRead | AccessLevel::CurrentWrite;
        n.value = ValueOf(Variant::Of(0.0));
        nodes.AddNode(n, NodeId(0, Ids::ObjectsFolder), NodeId(0, Ids::Organizes), NodeId(), nullptr);
        ids.push_back(n.id);
    }
    size_t sent = 0;
    SubscriptionLimits limits;
    // The limits are opened far enough for the 10 ms intervals requested below and for 10 000
    // items in a single call and a single notification.
    limits.minPublishingIntervalMs = limits.minSamplingIntervalMs = 10;
    limits.maxNotificationsPerPublish = 100000;
    limits.maxMonitoredItemsPerCall = 100000;
    // Both callbacks hold references to locals, so nodes and sent have to be declared before the
    // manager and outlive it.
    SubscriptionManager m(
        limits, [&nodes](const ReadValueId& id, TimestampsToReturn t) { return nodes.Read(id, t); },
        [&sent](uint32_t, uint32_t, ServiceResponse&&) { ++sent; });
    const NodeId session(1, 1);
    int64_t now = 1000000;
    CreateSubscriptionRequest cs;
    cs.requestedPublishingInterval = 10;
    cs.requestedMaxKeepAliveCount = 10;
    // OPC UA wants the lifetime count to be at least three times the keep-alive count; 1000
    // against 10 leaves ample room.
    cs.requestedLifetimeCount = 1000;
    cs.publishingEnabled = true;
    CreateSubscriptionResponse csr;
    m.CreateSubscription(session, cs, csr, now);
    CreateMonitoredItemsRequest ci;
    // The id comes from the response, so the subscription must be created first.
    ci.subscriptionId = csr.subscriptionId;
    ci.timestampsToReturn = TimestampsToReturn::Both;
    for (const auto& id : ids) {
        MonitoredItemCreateRequest c;
        c.itemToMonitor.nodeId = id;
        c.itemToMonitor.attributeId = 13;
        c.monitoringMode = MonitoringMode::Reporting;
        c.requestedParameters.samplingInterval = 10;
        c.requestedParameters.queueSize = 1;
        ci.itemsToCreate.push_back(c);
    }
    CreateMonitoredItemsResponse cir;
    m.CreateMonitoredItems(session, ci, cir, now);
    double value = 0;
    uint32_t request = 0;
    for (auto _ : state) {
        if (changing) {
            state.PauseTiming();
            // Counting up gives each write a value that differs from the last sample, so every
            // item changes in each pass. The writes themselves are kept out of the timing.
            value += 1;
            for (const auto& id : ids) {
                WriteValue w;
                w.nodeId = id;
                // The same attribute the items monitor; writing another would leave their samples
                // unchanged.
                w.attributeId = 13;
                w.value.hasValue = true;
                w.value.value = Variant::Of(value);
                nodes.Write(w, false);
            }
            state.ResumeTiming();
        }
        PublishRequest p;
        p.requestHeader.requestHandle = ++request;
        // Queued before the tick, so that the tick finds a request to answer.
        m.Publish(session, 1, request, p, now);
        // One step equals the sampling and the publishing interval, so both fall due at each tick.
        now += 10;
        m.Tick(now);
    }
    // One pass counts as one sample per item: 5 passes over 1000 items are 5000.
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["responses"] = static_cast<double>(sent);
}

}  // namespace

BENCHMARK(SampleItems)->ArgsProduct({{1000, 10000}, {0, 1}})->ArgNames({"items", "changing"})->Unit(benchmark::kMillisecond);
