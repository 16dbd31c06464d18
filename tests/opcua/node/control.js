// node-opcua operates the outputs of lumox-app on examples/opcua-control: calls of the output
// methods end as coils of the pymodbus field device, refused values, the manual-override
// interlock, a refused write, and a call to a device that never answers while a second session
// reads and gets subscription data. Prints one line "RESULT <json>".
//   node control.js <url> <user> <password> <field device port>
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, DataType, TimestampsToReturn, UserTokenType, ClientSubscription, ClientMonitoredItem } =
    require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [url, user, password, fieldPort] = process.argv.slice(2);
const FEEDER = "ns=1;i=2", MANUAL = "ns=1;i=10";
const CONTACTOR = "ns=1;i=20", LAMP = "ns=1;i=21", VALVE = "ns=1;i=22", SPARE = "ns=1;i=23";

const field = require("./field");
const coil = (address, value) => field.coil(fieldPort, address, value);
const waitFor = field.waitFor;

async function call(session, methodId, dataType, value) {
    const started = Date.now();
    const result = await session.call({ objectId: FEEDER, methodId, inputArguments: [{ dataType, value }] });
    return { status: result.statusCode.name, output: result.outputArguments.map((v) => v.value),
             ms: Date.now() - started };
}

async function manualValue(session) {
    const dv = await session.read({ nodeId: MANUAL, attributeId: AttributeIds.Value });
    await promoteOpaqueStructure(session, [dv]);
    return dv.value.value && dv.value.value.value;
}

async function main() {
    const identity = { type: UserTokenType.UserName, userName: user, password };
    const clientA = peer.makeClient({ defaultTransactionTimeout: 90000 });
    const clientB = peer.makeClient({ defaultTransactionTimeout: 90000 });
    await clientA.connect(url);
    await clientB.connect(url);
    const a = await clientA.createSession(identity);
    const b = await clientB.createSession(identity);
    const out = {};
    try {
        // A command ends as the coil the master writes.
        out.contactorOn = await call(a, CONTACTOR, DataType.Byte, 2);
        out.contactorCoil = await waitFor(() => coil(0) === 1);
        out.contactorByte3 = await call(a, CONTACTOR, DataType.Byte, 3);
        out.lampOn = await call(a, LAMP, DataType.Byte, 2);   // select before operate
        out.lampCoil = await waitFor(() => coil(1) === 1);
        out.valve = await call(a, VALVE, DataType.Byte, 2);    // the device refuses the write
        out.valveAgain = await call(a, VALVE, DataType.Byte, 2);   // the master refuses the select

        // The manual override off: the contactor is refused; on again: operated.
        coil(2, false);
        out.manualOff = await waitFor(async () => (await manualValue(a)) === 1);
        out.contactorLocked = await call(a, CONTACTOR, DataType.Byte, 1);
        out.contactorStill = coil(0);
        coil(2, true);
        out.manualOn = await waitFor(async () => (await manualValue(a)) === 2);
        out.contactorOff = await call(a, CONTACTOR, DataType.Byte, 1);
        out.contactorCoilOff = await waitFor(() => coil(0) === 0);

        // A call to a device that never answers waits; the server goes on for the other session.
        const seen = [];
        const subscription = ClientSubscription.create(b, {
            requestedPublishingInterval: 50, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 20,
            maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
        const item = ClientMonitoredItem.create(subscription, { nodeId: MANUAL, attributeId: AttributeIds.Value },
            { samplingInterval: 20, discardOldest: false, queueSize: 100 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
            promoteOpaqueStructure(b, [dv]).then(() => seen.push({ value: dv.value.value && dv.value.value.value,
                                                                   at: Date.now() })).catch(() => {});
        });
        await waitFor(() => seen.length > 0);
        const waiting = call(a, SPARE, DataType.Byte, 2);
        await new Promise((r) => setTimeout(r, 1000));
        const readStart = Date.now();
        out.readWhileWaiting = (await manualValue(b)) === 2;
        out.readMs = Date.now() - readStart;
        const changedAt = Date.now();
        coil(2, false);
        out.subscriptionWhileWaiting = await waitFor(() => seen.some((s) => s.value === 1 && s.at >= changedAt), 10000);
        const first = seen.find((s) => s.value === 1 && s.at >= changedAt);
        out.subscriptionMs = first ? first.at - changedAt : null;
        out.secondCall = await call(b, SPARE, DataType.Byte, 1);
        out.spare = await waiting;
        coil(2, true);
        await subscription.terminate();
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await a.close();
    await b.close();
    await clientA.disconnect();
    await clientB.disconnect();
    return out;
}

peer.run(main);
