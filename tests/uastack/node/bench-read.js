// Reads <per read> (default 100) of the variables ns=<ns>;s=V0..V<count-1> (default 100), or with
// <first> the numeric ids ns=<ns>;i=<first>..<first + count - 1>, in one Read request, the
// requests taking turns over all of them, as often as it can, from <clients> clients at once for
// <seconds>. Prints "RESULT {requests, seconds, p50Ms, p99Ms}", the percentiles of the requests'
// round trips.
//   node bench-read.js <url> <ns> <clients> <seconds> [<count>] [<first>] [<per read>]
"use strict";
const { AttributeIds } = require("node-opcua-client");
const { makeClient, run } = require("./peer");

const [url, ns, clientsText, secondsText, countText, firstText, perReadText] = process.argv.slice(2);
const count = Number(countText || 100);
const perRead = Number(perReadText || 100);
const nodeId = (i) => (firstText ? `ns=${ns};i=${Number(firstText) + i}` : `ns=${ns};s=V${i}`);
// Request k of n reads V(k), V(k + n), V(k + 2n) ...: together they read every variable.
const n = Math.ceil(count / perRead);
const requests = Array.from({ length: n }, (_, k) =>
    Array.from({ length: perRead }, (_, i) => ({ nodeId: nodeId((k + i * n) % count), attributeId: AttributeIds.Value })));

async function connect() {
    const client = makeClient({ applicationName: "lumox-bench" });
    await client.connect(url);
    return { client, session: await client.createSession() };
}

async function one({ session }, deadline, times) {
    let done = 0;
    while (Date.now() < deadline) {
        const start = process.hrtime.bigint();
        const r = await session.read(requests[done % requests.length]);
        times.push(Number(process.hrtime.bigint() - start) / 1e6);
        // Good, or Uncertain for an input that was never read (a unit without its field devices).
        if (r.length !== perRead || r[perRead - 1].statusCode.isBad())
            throw new Error("bad read " + r[perRead - 1].statusCode.name);
        done += 1;
    }
    return done;
}

// The clock runs once every client is connected: the first start makes the client's certificate.
async function main() {
    const seconds = Number(secondsText);
    const clients = await Promise.all(Array.from({ length: Number(clientsText) }, connect));
    const start = Date.now();
    const deadline = start + seconds * 1000;
    const times = [];
    const counts = await Promise.all(clients.map((c) => one(c, deadline, times)));
    const elapsed = (Date.now() - start) / 1000;
    for (const { client, session } of clients) {
        await session.close();
        await client.disconnect();
    }
    times.sort((a, b) => a - b);
    const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))] : -1);
    return { requests: counts.reduce((a, b) => a + b, 0), seconds: elapsed, p50Ms: at(0.5), p99Ms: at(0.99) };
}

run(main);
