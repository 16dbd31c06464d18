// Two node-opcua sessions against the folder ns=<ns>;s=Big (300 references): continuation points
// used by their own session, by the other one, unknown ones, past the session's limit; a Read with
// more operations than the server allows. Prints one JSON line.
//   node bounds.js <url> <ns> <read count>
"use strict";
const { AttributeIds, BrowseDirection } = require("node-opcua-client");
const { makeClient, run } = require("./peer");

const [url, ns, readCountText] = process.argv.slice(2);

const big = { nodeId: `ns=${ns};s=Big`, browseDirection: BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 };

async function main() {
    const out = {};
    const clientA = makeClient();
    const clientB = makeClient();
    await clientA.connect(url);
    await clientB.connect(url);
    const a = await clientA.createSession();
    const b = await clientB.createSession();
    try {
        a.requestedMaxReferencesPerNode = 10;
        const first = await a.browse(big);
        out.firstPage = first.references.length;
        const point = first.continuationPoint;
        out.pointBytes = point ? point.length : 0;
        out.otherSession = (await b.browseNext(point, false)).statusCode.name;
        out.counterPoint = (await b.browseNext(Buffer.from("0100000000000000", "hex"), false)).statusCode.name;
        const own = await a.browseNext(point, false);
        out.ownNext = { status: own.statusCode.name, references: own.references.length,
            first: own.references.length ? own.references[0].browseName.name : null };
        out.released = (await a.browseNext(own.continuationPoint, true)).statusCode.name;
        out.afterRelease = (await a.browseNext(own.continuationPoint, false)).statusCode.name;
        const many = await a.browse([big, big, big, big, big]);
        out.capped = many.map((r) => r.statusCode.name);
        try {
            const nodes = [];
            for (let i = 0; i < Number(readCountText); i++) nodes.push({ nodeId: `ns=${ns};s=V${i % 10}`, attributeId: AttributeIds.Value });
            const values = await a.read(nodes);
            out.tooManyReads = values.length;
        } catch (err) {
            out.tooManyReads = String(err.message || err);
        }
        out.readAfter = (await a.read({ nodeId: `ns=${ns};s=V1`, attributeId: AttributeIds.Value })).statusCode.name;
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await a.close();
    await b.close();
    await clientA.disconnect();
    await clientB.disconnect();
    return out;
}

run(main);
