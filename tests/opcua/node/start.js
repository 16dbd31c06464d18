// node-opcua against lumox-app on examples/opcua-road from the first moment its OPC UA server
// takes sessions: connects again and again until a session opens, then at once subscribes to the
// door, the illuminance and the energy and reads them over and over for <seconds>. Prints one
// line "RESULT <json>" with every value it got, in order: {node, by ("read" or "notified"),
// value, flags, status, source (ms or null), count (of the same value got in a row that way)}.
//   node start.js <url> <seconds>
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem } = require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [url, seconds] = [process.argv[2], Number(process.argv[3])];
const NODES = ["ns=1;i=10", "ns=1;i=11", "ns=1;i=12"];

function plain(node, by, dv) {
    const v = dv.value.value;
    return { node, by, flags: v ? v.flags : null, value: v ? v.value : null, status: dv.statusCode.name,
             source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null };
}

async function sessionAsSoonAsPossible(until) {
    for (;;) {
        const client = peer.makeClient();
        try {
            await client.connect(url);
            const session = await client.createSession();
            return { client, session };
        } catch (err) {
            try { await client.disconnect(); } catch (e) { /* never connected */ }
            if (Date.now() > until) throw err;
            await new Promise((r) => setTimeout(r, 10));
        }
    }
}

async function main() {
    const out = { values: [] };
    const { client, session } = await sessionAsSoonAsPossible(Date.now() + 90000);
    out.sessionAt = Date.now();
    // The values arrive in the order they were received; the promotion of a structure's bytes
    // may take a while the first time, so each one keeps its place.
    const pending = [];
    const keep = (node, by, dv) => {
        const slot = out.values.length;
        out.values.push(null);
        pending.push(promoteOpaqueStructure(session, [dv]).then(() => { out.values[slot] = plain(node, by, dv); })
            .catch((err) => { out.values[slot] = { node, by, error: String(err.message || err) }; }));
    };
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 20, requestedLifetimeCount: 3000, requestedMaxKeepAliveCount: 50,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    for (const nodeId of NODES) {
        const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value },
            { samplingInterval: 0, discardOldest: false, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => keep(nodeId, "notified", dv));
    }
    const until = out.sessionAt + seconds * 1000;
    while (Date.now() < until) {
        const values = await session.read(NODES.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
                                          TimestampsToReturn.Both);
        values.forEach((dv, i) => keep(NODES[i], "read", dv));
        await new Promise((r) => setTimeout(r, 5));
    }
    await subscription.terminate();
    await Promise.all(pending);
    // Repeats of the same value by the same way are one entry with their count (the output of a
    // process that exits at once must stay short).
    const last = {};
    const kept = [];
    for (const v of out.values) {
        const key = v.node + " " + v.by;
        const text = JSON.stringify([v.flags, v.value, v.status, v.source, v.error]);
        if (last[key] && last[key].text === text) {
            last[key].entry.count += 1;
            continue;
        }
        const entry = { ...v, count: 1 };
        last[key] = { text, entry };
        kept.push(entry);
    }
    out.values = kept;
    await session.close();
    await client.disconnect();
    return out;
}

peer.run(main);
