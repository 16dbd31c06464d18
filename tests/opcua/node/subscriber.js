// node-opcua subscribing to the analog variables ns=1;i=<first>..<first+count-1> of lumox-app's
// OPC UA server (the benchmark's peer). Prints "READY" once every item is monitored, then
// "V <node number> <value>" for each change and "T" every 200 ms. Ends once its output is closed.
//   node subscriber.js <url> <first> <count>
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItemGroup } = require("node-opcua-client");
const peer = require("../../uastack/node/peer");

const [url, first, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];

// The value of an {flags UInt32, value Double} structure, decoded or still in its bytes.
function analogValue(v) {
    if (v && v.buffer && v.buffer.length >= 12) return v.buffer.readDoubleLE(4);
    return v && typeof v.value === "number" ? v.value : NaN;
}

async function main() {
    const client = peer.makeClient();
    await client.connect(url);
    const session = await client.createSession();
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 20, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    for (let start = first; start < first + count; start += 1000) {
        const items = [];
        for (let i = start; i < Math.min(first + count, start + 1000); ++i)
            items.push({ nodeId: `ns=1;i=${i}`, attributeId: AttributeIds.Value });
        const group = ClientMonitoredItemGroup.create(subscription, items,
            { samplingInterval: 20, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Neither);
        group.on("changed", (item, dv) => {
            process.stdout.write(`V ${item.itemToMonitor.nodeId.value} ${analogValue(dv.value.value)}\n`);
        });
        await new Promise((resolve) => group.once("initialized", resolve));
    }
    process.stdout.write("READY\n");
    process.stdout.on("error", () => process.exit(0));
    setInterval(() => process.stdout.write("T\n"), 200);
    await new Promise(() => {});
}

main().then(() => process.exit(0)).catch((err) => {
    process.stdout.write("FATAL " + String(err.message || err) + "\n");
    process.exit(1);
});
