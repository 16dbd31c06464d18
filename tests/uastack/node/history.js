// The node-opcua client reading the raw history of one node page by page. Prints one JSON line.
//   node history.js <url> <node id>
"use strict";
const { AttributeIds } = require("node-opcua-client");
const { ReadRawModifiedDetails, HistoryReadRequest, TimestampsToReturn } = require("node-opcua-client");
const { withSession, run } = require("./peer");

const [url, nodeId] = process.argv.slice(2);

run(() => withSession(url, async (session, out) => {
    let cp = null;
    const values = [];
    let pages = 0;
    do {
        const res = await session.historyRead(new HistoryReadRequest({
            historyReadDetails: new ReadRawModifiedDetails({ isReadModified: false, startTime: new Date(1700000000000),
                endTime: new Date(1700000100000), numValuesPerNode: 0, returnBounds: false }),
            timestampsToReturn: TimestampsToReturn.Both, releaseContinuationPoints: false,
            nodesToRead: [{ nodeId, continuationPoint: cp }] }));
        const r = res.results[0];
        if (r.statusCode.isNotGood() && r.statusCode.name !== "GoodNoData") { out.status = r.statusCode.name; break; }
        pages += 1;
        for (const dv of r.historyData.dataValues) {
            const v = dv.value.value;
            values.push({ flags: v && v.flags, value: v && v.value, source: dv.sourceTimestamp.getTime() });
        }
        cp = r.continuationPoint && r.continuationPoint.length ? r.continuationPoint : null;
    } while (cp && pages < 20);
    out.values = values;
    out.pages = pages;
    const current = await session.read({ nodeId, attributeId: AttributeIds.Value });
    out.current = { flags: current.value.value.flags, value: current.value.value.value };
}));
