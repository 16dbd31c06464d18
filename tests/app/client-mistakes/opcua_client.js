// node-opcua makes an OPC UA client's mistakes at lumox-app, each as often as asked: it calls the
// method of the valve, whose field device refuses every write, calls it with a command byte that
// is neither 1 (off) nor 2 (on), and writes the read-only
// variable of the field device's communication. Prints one line "RESULT <json>" with the status
// of every call and write.
//   node opcua_client.js <url> <user> <password> <times>
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, DataType, UserTokenType } = require("node-opcua-client");
const peer = require("../../uastack/node/peer");

const [url, user, password, times] = process.argv.slice(2);
const FEEDER = "ns=1;i=2", COMMUNICATION = "ns=1;i=10", VALVE = "ns=1;i=22";

async function main() {
    const client = peer.makeClient({ defaultTransactionTimeout: 60000 });
    await client.connect(url);
    const session = await client.createSession({ type: UserTokenType.UserName, userName: user, password });
    const out = { valve: [], byte: [], write: [] };
    try {
        for (let i = 0; i < Number(times); ++i) {
            const result = await session.call({ objectId: FEEDER, methodId: VALVE,
                                                inputArguments: [{ dataType: DataType.Byte, value: 2 }] });
            out.valve.push(result.statusCode.name);
        }
        for (let i = 0; i < Number(times); ++i) {
            const result = await session.call({ objectId: FEEDER, methodId: VALVE,
                                                inputArguments: [{ dataType: DataType.Byte, value: 3 }] });
            out.byte.push(result.statusCode.name);
        }
        for (let i = 0; i < Number(times); ++i) {
            const status = await session.write({ nodeId: COMMUNICATION, attributeId: AttributeIds.Value,
                                                 value: { value: { dataType: DataType.Byte, value: 2 } } });
            out.write.push(status.name);
        }
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await session.close();
    await client.disconnect();
    return out;
}

peer.run(main);
