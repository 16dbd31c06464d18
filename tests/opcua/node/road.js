// node-opcua against lumox-app on examples/opcua-road: follows the field device's values through
// a subscription while a pymodbus client changes them, then reads the illuminance's history
// page by page. Prints one line "RESULT <json>".
//   node road.js <url> <field device port>
"use strict";
const path = require("path");
const { execFileSync } = require("child_process");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, TimestampsToReturn, ClientSubscription, ClientMonitoredItem } = require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [url, fieldPort] = process.argv.slice(2);
const DOOR = "ns=1;i=10", LUX = "ns=1;i=11", ENERGY = "ns=1;i=12", LABEL = "ns=1;i=13";

// Writes the field device's holding register or coil (zero-based address) with a pymodbus client.
function field(kind, address, value) {
    const call = kind === "coil" ? `c.write_coil(${address}, ${value ? "True" : "False"}, slave=1)`
                                 : `c.write_register(${address}, ${value}, slave=1)`;
    execFileSync("/usr/bin/python3", ["-c",
        `from pymodbus.client import ModbusTcpClient as C\nc=C('127.0.0.1', port=${fieldPort})\nc.connect()\n` +
        `r=${call}\nc.close()\nassert not r.isError()`], { timeout: 20000 });
}

function plain(dv) {
    const v = dv.value.value;
    return { flags: v && v.flags, value: v && v.value, status: dv.statusCode.name,
             source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null };
}

async function road(session, out) {
    const seen = { [DOOR]: [], [LUX]: [], [ENERGY]: [] };
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 50, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 20,
        maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
    for (const nodeId of Object.keys(seen)) {
        const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value },
            { samplingInterval: 20, discardOldest: false, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            promoteOpaqueStructure(session, [dv]).then(() => seen[nodeId].push(plain(dv))).catch(() => {});
        });
    }
    const waitFor = async (nodeId, predicate, ms = 30000) => {
        const until = Date.now() + ms;
        while (Date.now() < until) {
            if (seen[nodeId].some(predicate)) return true;
            await new Promise((r) => setTimeout(r, 20));
        }
        return false;
    };
    // The field values at start came before the gateway was initialised, as no events: the
    // variables show the polled values, valid, all the same (the door closed, 0 lx, 0 kWh).
    out.start = await waitFor(LUX, (v) => v.flags === 0 && v.value === 0);
    out.startDoor = await waitFor(DOOR, (v) => v.flags === 0 && v.value === 1);
    out.startEnergy = await waitFor(ENERGY, (v) => v.flags === 0 && v.value === 0);
    field("register", 0, 250);
    field("register", 1, 1234);
    field("coil", 0, 1);
    out.firstLux = await waitFor(LUX, (v) => v.value === 250);
    out.firstEnergy = await waitFor(ENERGY, (v) => v.value === 1234);
    out.firstDoor = await waitFor(DOOR, (v) => v.value === 2);

    const values = await session.read([DOOR, LUX, ENERGY, LABEL].map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
                                      TimestampsToReturn.Both);
    await promoteOpaqueStructure(session, values);
    out.read = values.slice(0, 3).map(plain);
    out.label = values[3].value.value;

    // 23 more illuminance values, one at a time, each to be seen by the subscriber; the last is
    // above the alarm limit. The door closes.
    const changes = [];
    for (let i = 1; i <= 23; ++i) changes.push(i === 23 ? 1200 : 250 + 10 * i);
    out.changesSeen = 0;
    for (const lux of changes) {
        field("register", 0, lux);
        if (await waitFor(LUX, (v) => v.value === lux, 20000)) out.changesSeen += 1;
    }
    field("coil", 0, 0);
    out.doorClosed = await waitFor(DOOR, (v) => v.value === 1);
    field("register", 1, 1240);
    out.energyChanged = await waitFor(ENERGY, (v) => v.value === 1240);
    out.alarm = seen[LUX].filter((v) => v.value === 1200).map((v) => v.flags);
    out.luxNotifications = seen[LUX].length;
    await subscription.terminate();

    // The history of the illuminance, 10 values per response, once the rows are in the table.
    const start = new Date(Date.now() - 3600 * 1000), end = new Date(Date.now() + 3600 * 1000);
    const until = Date.now() + 30000;
    do {
        out.pages = [];
        out.history = [];
        out.historyFlags = [];
        let cp = null;
        do {
            const r = await session.readHistoryValue({ nodeId: LUX, continuationPoint: cp }, start, end,
                                                     { numValuesPerNode: 10 });
            out.status = r.statusCode.name;
            const dvs = r.historyData ? r.historyData.dataValues : [];
            await promoteOpaqueStructure(session, dvs);
            out.pages.push(dvs.length);
            for (const dv of dvs) {
                out.history.push(plain(dv).value);
                out.historyFlags.push(plain(dv).flags);
            }
            cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
        } while (cp && out.pages.length < 10);
        // Complete once the last change is in (rows are stored in their order).
        if (out.history.length >= 25 && out.history[out.history.length - 1] === 1200) break;
        await new Promise((r) => setTimeout(r, 200));
    } while (Date.now() < until);
    // A range after the newest row and one before the oldest: no values.
    const later = await session.readHistoryValue(LUX, new Date(Date.now() + 3600e3), new Date(Date.now() + 7200e3));
    const earlier = await session.readHistoryValue(LUX, new Date(Date.now() - 7200e3), new Date(Date.now() - 3600e3));
    out.later = { status: later.statusCode.name, count: later.historyData ? later.historyData.dataValues.length : -1 };
    out.earlier = { status: earlier.statusCode.name, count: earlier.historyData ? earlier.historyData.dataValues.length : -1 };
}

peer.run(() => peer.withSession(url, road));
