// The node-opcua client subscribing to the stack's variables. Prints one JSON line.
//   node subscribe.js <url> <namespace index>
// Subscribes (publishing every 20 ms), counts keep-alives while nothing is monitored, monitors
// a variable the server writes, a data-source variable and a variable this client writes,
// changes the monitoring, then deletes the items and the subscription.
"use strict";
const { AttributeIds, DataType, TimestampsToReturn,
        ClientSubscription, ClientMonitoredItem, MonitoringMode } = require("node-opcua-client");
const { withSession, run } = require("./peer");

const [url, nsText] = process.argv.slice(2);
const ns = Number(nsText);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(predicate, ms) {
    const end = Date.now() + ms;
    while (!predicate() && Date.now() < end) await sleep(10);
    return predicate();
}

function monitor(subscription, id, options) {
    const values = [];
    const item = ClientMonitoredItem.create(subscription, { nodeId: id, attributeId: AttributeIds.Value },
        { samplingInterval: 20, discardOldest: true, queueSize: 10, ...options }, TimestampsToReturn.Both);
    item.on("changed", (dv) => values.push({ value: dv.value.value, status: dv.statusCode.name,
        source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null }));
    return { item, values };
}

run(() => withSession(url, async (session, out) => {
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 20, requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 100, publishingEnabled: true, priority: 1 });
    let keepAlives = 0;
    subscription.on("keepalive", () => { keepAlives += 1; });
    await new Promise((resolve, reject) => {
        subscription.once("started", resolve);
        subscription.once("internal_error", reject);
    });
    out.subscriptionId = subscription.subscriptionId;
    out.revised = { publishingInterval: subscription.publishingInterval,
        maxKeepAliveCount: subscription.maxKeepAliveCount, lifetimeCount: subscription.lifetimeCount };
    // Nothing monitored: a keep-alive at once, then one every 100 cycles (2 s).
    const start = Date.now();
    await waitFor(() => keepAlives >= 2, 5000);
    out.keepAlives = keepAlives;
    out.keepAliveMs = Date.now() - start;

    const written = monitor(subscription, `ns=${ns};s=Test.Written`, {});
    const source = monitor(subscription, `ns=${ns};s=Test.Counter`, {});
    const client1 = monitor(subscription, `ns=${ns};s=Test.Setpoint`, {});
    await waitFor(() => written.values.length >= 3 && source.values.length >= 3 && client1.values.length >= 1, 5000);
    await session.write({ nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: 42.5 } } });
    await waitFor(() => client1.values.some((v) => v.value === 42.5), 3000);
    out.written = written.values.slice(0, 5);
    out.source = source.values.slice(0, 5).map((v) => v.value);
    out.setpoint = client1.values.map((v) => v.value);

    // Disabled: no more values of the data source.
    await source.item.setMonitoringMode(MonitoringMode.Disabled);
    await sleep(50);
    const before = source.values.length;
    await sleep(300);
    out.valuesWhileDisabled = source.values.length - before;
    const bad = monitor(subscription, `ns=${ns};s=NoSuchNode`, {});
    await new Promise((r) => { bad.item.once("err", (m) => { out.unknownNode = String(m); r(); }); setTimeout(r, 2000); });

    await written.item.terminate();
    await source.item.terminate();
    await client1.item.terminate();
    await subscription.terminate();
    out.terminated = true;
    const again = await session.deleteSubscriptions({ subscriptionIds: [out.subscriptionId] });
    out.afterDelete = again.results.map((s) => s.name);
}));
