// What the OPC UA scripts share: a coil of the pymodbus field device, read or written with a
// pymodbus client, and waiting for a condition.
"use strict";
const { execFileSync } = require("child_process");

// The field device's coil (zero-based): its value, or written when a value is given.
function coil(fieldPort, address, value) {
    const call = value === undefined ? `r=c.read_coils(${address}, 1, slave=1)\nprint(int(r.bits[0]))`
                                     : `r=c.write_coil(${address}, ${value ? "True" : "False"}, slave=1)\nprint(0)`;
    const out = execFileSync("/usr/bin/python3", ["-c",
        `from pymodbus.client import ModbusTcpClient as C\nc=C('127.0.0.1', port=${fieldPort})\nc.connect()\n` +
        `${call}\nc.close()\nassert not r.isError()`], { timeout: 20000 });
    return Number(String(out).trim());
}

// Whether the (possibly asynchronous) predicate held within the time.
async function waitFor(predicate, ms = 20000, stepMs = 50) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
        if (await predicate()) return true;
        await new Promise((r) => setTimeout(r, stepMs));
    }
    return false;
}

module.exports = { coil, waitFor };
