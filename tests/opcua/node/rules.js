// node-opcua puts the lamp of lumox-app on examples/opcua-control under a time rule and removes
// rules. Prints one line "RESULT <json>".
//   node rules.js <url> <user> <password> <field device port> add
//     the manual override off, "TimeControl" of rule 7 on the lamp from a few seconds from now
//     (local time of the cabinet's zone) for an hour, the refusals of the methods, "Arg1" of
//     "Rule_7", and whether the lamp's coil went on
//   node rules.js <url> <user> <password> <field device port> restarted
//     "Arg1" of "Rule_7" after the restart, then "RemoveAll" twice and "RuleRemove" of rule 7
"use strict";
const path = require("path");
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, DataType, VariantArrayType, UserTokenType, makeBrowsePath, TimestampsToReturn } =
    require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [url, user, password, fieldPort, phase] = process.argv.slice(2);
const RULES = "ns=2;i=50001", TIME_CONTROL = "ns=2;i=60007", RULE_REMOVE = "ns=2;i=60005", REMOVE_ALL = "ns=2;i=60004";
const CABINET = "ns=1;i=1", MANUAL = "ns=1;i=10", LAMP = 21;

const field = require("./field");
const coil = (address, value) => field.coil(fieldPort, address, value);
const waitFor = field.waitFor;

async function call(session, methodId, inputArguments) {
    const result = await session.call({ objectId: RULES, methodId, inputArguments });
    return { status: result.statusCode.name, output: result.outputArguments.map((v) => v.value) };
}

const timeRule = (values) => [{ dataType: DataType.UInt32, arrayType: VariantArrayType.Array, value: values }];

async function manualValue(session) {
    const dv = await session.read({ nodeId: MANUAL, attributeId: AttributeIds.Value });
    await promoteOpaqueStructure(session, [dv]);
    return dv.value.value && dv.value.value.value;
}

// "Arg1" of the rule's object: its values and source time stamp.
async function arg1(session, id) {
    const found = await session.translateBrowsePath(makeBrowsePath(RULES, `/2:RulesDiagnostics/2:Rule_${id}/2:Arg1`));
    if (!found.targets || found.targets.length === 0) return { status: found.statusCode.name };
    const dv = await session.read({ nodeId: found.targets[0].targetId, attributeId: AttributeIds.Value },
                                  TimestampsToReturn.Both);
    return { status: dv.statusCode.name, values: Array.from(dv.value.value || []),
             source: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null };
}

// Seconds after local midnight in the zone.
function localSeconds(zone, date) {
    const parts = new Intl.DateTimeFormat("en-GB", { timeZone: zone, hour12: false, hour: "2-digit",
                                                    minute: "2-digit", second: "2-digit" }).formatToParts(date);
    const n = (type) => Number(parts.find((p) => p.type === type).value);
    return (n("hour") % 24) * 3600 + n("minute") * 60 + n("second");
}

async function main() {
    const client = peer.makeClient({ defaultTransactionTimeout: 60000 });
    await client.connect(url);
    const session = await client.createSession({ type: UserTokenType.UserName, userName: user, password });
    const out = {};
    try {
        if (phase === "add") {
            // Rules act while the manual override is off.
            coil(2, false);
            out.manualOff = await waitFor(async () => (await manualValue(session)) === 1);
            const zone = (await session.read({ nodeId: (await session.translateBrowsePath(
                makeBrowsePath(CABINET, "/1:RulesTimezone"))).targets[0].targetId, attributeId: AttributeIds.Value })).value.value;
            out.zone = zone;
            const start = (localSeconds(zone, new Date()) + 5) % 86400;
            out.args = [7, LAMP, 0, start, (start + 3600) % 86400, 0, 0, 0, 0, 0, 0, 0];
            out.add = await call(session, TIME_CONTROL, timeRule(out.args));
            out.duplicate = await call(session, TIME_CONTROL, timeRule([7, LAMP, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0]));
            out.eleven = await call(session, TIME_CONTROL, timeRule([8, LAMP, 0, 0, 60, 0, 0, 0, 0, 0, 0]));
            out.noOutput = await call(session, TIME_CONTROL, timeRule([9, 99, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0]));
            out.removeUnknown = await call(session, RULE_REMOVE, [{ dataType: DataType.UInt32, value: 5 }]);
            out.arg1 = await arg1(session, 7);
            out.lampOn = await waitFor(() => coil(1) === 1, 60000);
        } else {
            out.arg1 = await arg1(session, 7);
            out.removeAll = await call(session, REMOVE_ALL, []);
            out.removeAllAgain = await call(session, REMOVE_ALL, []);
            out.removeGone = await call(session, RULE_REMOVE, [{ dataType: DataType.UInt32, value: 7 }]);
            out.arg1After = await arg1(session, 7);
        }
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await session.close();
    await client.disconnect();
    return out;
}

peer.run(main);
