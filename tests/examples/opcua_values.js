// node-opcua reading a unit's served variables until each holds its expected value, valid, or the
// time is up. Each variable's value is {flags, value}: valid while its flags are 0 and its status
// Good. Prints one line "RESULT <json>": {ok, values: {node: [value, valid, flags, status]}}.
//   node opcua_values.js <url> <seconds> <reads as JSON: [{node, expect, within, invalid}]>
// A read with "invalid" true matches an object the client gets invalid (one its example names
// as showing a fault).
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../uastack/node/node_modules"));
const { AttributeIds, TimestampsToReturn } = require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../uastack/node/peer");

const [url, seconds, readsText] = [process.argv[2], Number(process.argv[3]), process.argv[4]];
const reads = JSON.parse(readsText);

// "expect" is a number or "text:T" (as tests/examples/served_values.py reads it).
function matches(read, got) {
    if (!got || got[0] === null || got[0] === undefined) return false;
    if (read.invalid) return !got[1];
    const expect = String(read.expect);
    if (expect.startsWith("text:")) return got[1] && String(got[0]) === expect.slice(5);
    return got[1] && Math.abs(Number(got[0]) - Number(expect)) <= (read.within || 1e-6);
}

async function session(until) {
    for (;;) {
        const client = peer.makeClient();
        try {
            await client.connect(url);
            return { client, session: await client.createSession() };
        } catch (err) {
            try { await client.disconnect(); } catch (e) { /* never connected */ }
            if (Date.now() > until) throw err;
            await new Promise((r) => setTimeout(r, 200));
        }
    }
}

async function main() {
    const until = Date.now() + seconds * 1000;
    const out = { ok: false, values: {} };
    const open = await session(until);
    try {
        while (Date.now() < until) {
            const values = await open.session.read(reads.map((r) => ({ nodeId: r.node, attributeId: AttributeIds.Value })),
                                                   TimestampsToReturn.Both);
            await promoteOpaqueStructure(open.session, values);
            values.forEach((dv, i) => {
                const v = dv.value.value;
                const value = v && typeof v === "object" && "value" in v ? v.value : v;
                const flags = v && typeof v === "object" && "flags" in v ? v.flags : 0;
                out.values[reads[i].node] = [value === undefined ? null : value,
                                             dv.statusCode.name === "Good" && flags === 0, flags, dv.statusCode.name];
            });
            if (reads.every((r) => matches(r, out.values[r.node]))) {
                out.ok = true;
                break;
            }
            await new Promise((r) => setTimeout(r, 300));
        }
    } finally {
        await open.session.close();
        await open.client.disconnect();
    }
    return out;
}

peer.run(main);
