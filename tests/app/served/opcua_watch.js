// node-opcua following variables of lumox-app's OPC UA server through one subscription: prints
// "READY" once every item is monitored, then "V <t> <node number> <flags> <value>" for each
// notification (t the monotonic clock's seconds). Ends on SIGTERM.
//   node opcua_watch.js <url> <node number> ...
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem } = require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [url, ...nodes] = process.argv.slice(2);
const seconds = () => (Number(process.hrtime.bigint()) / 1e9).toFixed(3);

async function main() {
    const client = peer.makeClient();
    const until = Date.now() + 60000;
    for (;;) {
        try {
            await client.connect(url);
            break;
        } catch (err) {
            if (Date.now() > until) throw err;
            await new Promise((r) => setTimeout(r, 200));
        }
    }
    const session = await client.createSession();
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 50, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    // Notifications in the order they came, each printed once its structure is decoded.
    let printed = Promise.resolve();
    const started = [];
    for (const node of nodes) {
        const item = ClientMonitoredItem.create(subscription, { nodeId: `ns=1;i=${node}`, attributeId: AttributeIds.Value },
            { samplingInterval: 20, discardOldest: false, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            const t = seconds();
            printed = printed.then(() => promoteOpaqueStructure(session, [dv])).then(() => {
                const v = dv.value.value;
                process.stdout.write(`V ${t} ${node} ${v && v.flags} ${v && v.value}\n`);
            }).catch((err) => process.stdout.write(`E ${t} ${node} ${err.message}\n`));
        });
        started.push(new Promise((resolve) => item.once("initialized", resolve)));
    }
    await Promise.all(started);
    process.stdout.write("READY\n");
    process.on("SIGTERM", () => process.exit(0));
    await new Promise(() => {});
}

main().catch((err) => {
    process.stdout.write("FATAL " + String(err.message || err) + "\n");
    process.exit(1);
});
