// Reads 100 of the variables ns=<ns>;s=V0..V<count-1> (default 100) in one Read request, the
// requests taking turns over all of them, as often as it can, from <clients> clients at once for
// <seconds>. Prints "RESULT {requests, seconds}".
//   node bench-read.js <url> <ns> <clients> <seconds> [<count>]
"use strict";
const { AttributeIds } = require("node-opcua-client");
const { makeClient, run } = require("./peer");

const [url, ns, clientsText, secondsText, countText] = process.argv.slice(2);
const count = Number(countText || 100);
// Request k of n reads V(k), V(k + n), V(k + 2n) ...: together they read every variable.
const n = Math.ceil(count / 100);
const requests = Array.from({ length: n }, (_, k) =>
    Array.from({ length: 100 }, (_, i) => ({ nodeId: `ns=${ns};s=V${(k + i * n) % count}`, attributeId: AttributeIds.Value })));

async function one(deadline) {
    const client = makeClient({ applicationName: "lumox-bench" });
    await client.connect(url);
    const session = await client.createSession();
    let done = 0;
    while (Date.now() < deadline) {
        const r = await session.read(requests[done % requests.length]);
        if (r.length !== 100 || r[99].statusCode.isNotGood()) throw new Error("bad read " + r[99].statusCode.name);
        done += 1;
    }
    await session.close();
    await client.disconnect();
    return done;
}

async function main() {
    const seconds = Number(secondsText);
    const start = Date.now();
    const deadline = start + seconds * 1000;
    const counts = await Promise.all(Array.from({ length: Number(clientsText) }, () => one(deadline)));
    const elapsed = (Date.now() - start) / 1000;
    return { requests: counts.reduce((a, b) => a + b, 0), seconds: elapsed };
}

run(main);
