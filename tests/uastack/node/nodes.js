// The node-opcua client against the stack's address space. Prints one JSON line.
//   node nodes.js <url> <namespace index>
"use strict";
const { AttributeIds, DataType, BrowseDirection,
        makeBrowsePath, StatusCodes } = require("node-opcua-client");
const { ReadRawModifiedDetails, HistoryReadRequest, TimestampsToReturn } = require("node-opcua-client");
const { withSession, run } = require("./peer");

const [url, nsText] = process.argv.slice(2);
const ns = Number(nsText);

async function browseAll(session, start, limit) {
    const seen = new Set([start]);
    const queue = [start];
    let continuations = 0;
    while (queue.length && seen.size < limit) {
        const id = queue.shift();
        let r = await session.browse({ nodeId: id, browseDirection: BrowseDirection.Forward,
            referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
        const refs = [...(r.references || [])];
        while (r.continuationPoint && r.continuationPoint.length) {
            continuations += 1;
            r = await session.browseNext(r.continuationPoint, false);
            refs.push(...(r.references || []));
        }
        for (const ref of refs) {
            const t = ref.nodeId.toString();
            if (!seen.has(t)) { seen.add(t); queue.push(t); }
        }
    }
    return { count: seen.size, continuations, ids: [...seen] };
}

run(() => withSession(url, async (session, out) => {
    session.requestedMaxReferencesPerNode = 5;
    const all = await browseAll(session, "i=84", 2000);
    out.browsed = all.count;
    out.continuations = all.continuations;
    out.hasTestFolder = all.ids.includes(`ns=${ns};s=Test`);
    const ns0 = await session.read({ nodeId: "i=2255", attributeId: AttributeIds.Value });
    out.namespaces = ns0.value.value;
    const time = await session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
    out.currentTimeType = time.value.dataType;
    const reads = await session.read([
        { nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.Value },
        { nodeId: `ns=${ns};s=Test.Counter`, attributeId: AttributeIds.Value },
        { nodeId: `ns=${ns};s=Test.Stamped`, attributeId: AttributeIds.Value },
        { nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.BrowseName },
        { nodeId: `ns=${ns};s=Nothing`, attributeId: AttributeIds.Value },
    ]);
    out.setpoint = reads[0].value.value;
    out.counter = reads[1].value.value;
    out.stampedSource = reads[2].sourceTimestamp ? reads[2].sourceTimestamp.getTime() : null;
    out.browseName = reads[3].value.value.name;
    out.missing = reads[4].statusCode.name;
    const w = await session.write([
        { nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Double, value: 42.5 } } },
        { nodeId: `ns=${ns};s=Test.Counter`, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Int32, value: 1 } } },
        { nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.String, value: "x" } } },
    ]);
    out.writes = w.map((s) => s.name);
    const back = await session.read({ nodeId: `ns=${ns};s=Test.Setpoint`, attributeId: AttributeIds.Value });
    out.setpointAfter = back.value.value;
    const paths = await session.translateBrowsePath(makeBrowsePath(`ns=${ns};s=Test`, `/${ns}:Setpoint`));
    out.translated = paths.targets && paths.targets.length ? paths.targets[0].targetId.toString() : paths.statusCode.name;
    const good = await session.call({ objectId: `ns=${ns};s=Test`, methodId: `ns=${ns};s=Test.Double`,
        inputArguments: [{ dataType: DataType.Int32, value: 21 }] });
    out.callGood = { status: good.statusCode.name, out: good.outputArguments.map((v) => v.value) };
    const bad = await session.call({ objectId: `ns=${ns};s=Test`, methodId: `ns=${ns};s=Test.Double`,
        inputArguments: [{ dataType: DataType.String, value: "no" }] });
    out.callBad = { status: bad.statusCode.name, args: (bad.inputArgumentResults || []).map((s) => s.name) };
    const few = await session.call({ objectId: `ns=${ns};s=Test`, methodId: `ns=${ns};s=Test.Double`, inputArguments: [] });
    out.callMissing = few.statusCode.name;
    const inst = await session.read({ nodeId: `ns=${ns};s=Pump1`, attributeId: AttributeIds.BrowseName });
    out.instance = inst.value.value.name;
    const child = await session.translateBrowsePath(makeBrowsePath(`ns=${ns};s=Pump1`, `/${ns}:Speed`));
    out.instanceChild = child.statusCode.name;
    const pair = await session.read({ nodeId: `ns=${ns};s=Test.Pair`, attributeId: AttributeIds.Value });
    const v = pair.value.value;
    let cp = null;
    const history = [];
    let pages = 0;
    do {
        const res = await session.historyRead(new HistoryReadRequest({
            historyReadDetails: new ReadRawModifiedDetails({ isReadModified: false, startTime: new Date(1700000000000),
                endTime: new Date(1700000100000), numValuesPerNode: 10, returnBounds: false }),
            timestampsToReturn: TimestampsToReturn.Both, releaseContinuationPoints: false,
            nodesToRead: [{ nodeId: `ns=${ns};s=Test.Logged`, continuationPoint: cp }] }));
        const r = res.results[0];
        if (r.statusCode.isNotGood() && r.statusCode.name !== "GoodNoData") { out.historyStatus = r.statusCode.name; break; }
        pages += 1;
        for (const dv of r.historyData.dataValues) history.push(dv.value.value);
        cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
    } while (cp && pages < 20);
    out.history = history;
    out.historyPages = pages;
    const denied = await session.historyRead(new HistoryReadRequest({
        historyReadDetails: new ReadRawModifiedDetails({ startTime: new Date(1700000000000), endTime: new Date(1700000100000) }),
        timestampsToReturn: TimestampsToReturn.Both, nodesToRead: [{ nodeId: `ns=${ns};s=Test.Setpoint` }] }));
    out.historyDenied = denied.results[0].statusCode.name;
    out.pair = v && v.flags !== undefined ? { flags: v.flags, value: v.value } : { raw: String(v) };
}, { requestedMaxReferencesPerNode: 5 }));
