// node-opcua as a client of lumox-app's OPC UA server. Prints one line "RESULT <json>".
//   node server.js browse <url>                  anonymous: browse the model, call, write
//   node server.js login <url> <user> <password>  a user session: call BufferingCtrl
//   node server.js anonymous <url>                an anonymous session only
//   node server.js reset <url> <user> <password>  a user session: write the cabinet's Pos, then
//                                                 call its "Reset"
"use strict";
const path = require("path");
// The client packages are installed once, with the stack's test peer.
module.paths.unshift(path.join(__dirname, "../../uastack/node/node_modules"));
const { AttributeIds, BrowseDirection, DataType, UserTokenType } = require("node-opcua-client");
const { promoteOpaqueStructure } = require("node-opcua-client-dynamic-extension-object");
const peer = require("../../uastack/node/peer");

const [mode, url, user, password] = process.argv.slice(2);

async function children(session, nodeId) {
    const result = await session.browse({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, resultMask: 63,
    });
    return result.references.map((r) => ({ name: r.browseName.name, ns: r.browseName.namespaceIndex,
        id: r.nodeId.toString(), type: r.typeDefinition.toString() }));
}

async function callBuffering(session, command) {
    const result = await session.call({
        objectId: "ns=2;i=50003", methodId: "ns=2;i=50004",
        inputArguments: [{ dataType: DataType.Byte, value: command }],
    });
    return result.statusCode.name;
}

// The properties of a node: name -> value (null when unreadable).
async function properties(session, nodeId) {
    const result = await session.browse({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HasProperty", includeSubtypes: false,
        resultMask: 63,
    });
    const refs = result.references;
    const values = await session.read(refs.map((r) => ({ nodeId: r.nodeId, attributeId: AttributeIds.Value })));
    const out = {};
    refs.forEach((r, i) => { out[r.browseName.name] = values[i].value.value; });
    return out;
}

async function propertyId(session, nodeId, name) {
    const result = await session.browse({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HasProperty", includeSubtypes: false,
        resultMask: 63,
    });
    const ref = result.references.find((r) => r.browseName.name === name);
    return ref ? ref.nodeId : null;
}

// The status of a client's write of the node's property.
async function writeProperty(session, nodeId, name, dataType, value) {
    const written = await session.write({
        nodeId: await propertyId(session, nodeId, name), attributeId: AttributeIds.Value,
        value: { value: { dataType, value } },
    });
    return written.name;
}

async function reset(session, out) {
    const cabinet = "ns=1;i=1";
    out.writePos = await writeProperty(session, cabinet, "Pos", DataType.Int16, 5);
    out.pos = (await properties(session, cabinet)).Pos;
    const lux = "ns=1;i=11";
    out.writeFlags = await writeProperty(session, lux, "Flags", DataType.UInt32, 1);
    out.writeValue = await writeProperty(session, lux, "Value", DataType.Double, 1);
    out.writeUnit = await writeProperty(session, lux, "Unit", DataType.String, "klx");
    const result = await session.call({ objectId: cabinet, methodId: "ns=2;i=70000", inputArguments: [] });
    out.reset = result.statusCode.name;
    out.resetOutput = result.outputArguments.map((a) => a.value);
}

async function browse(session, out) {
    out.objects = await children(session, "i=85");
    out.kvtn = await children(session, "ns=2;i=50000");
    out.rules = await children(session, "ns=2;i=50001");
    out.buffering = await children(session, "ns=2;i=50003");
    out.rulesType = await children(session, "ns=2;i=100003");
    out.cabinet = await children(session, "ns=1;i=1");
    out.cabinetProperties = await properties(session, "ns=1;i=1");
    out.feeder = await children(session, "ns=1;i=2");
    out.feederProperties = await properties(session, "ns=1;i=2");
    out.feederChildren = await children(session, "ns=1;i=2");
    out.luxProperties = await properties(session, "ns=1;i=11");
    const values = await session.read([{ nodeId: "ns=1;i=10", attributeId: AttributeIds.Value },
                                       { nodeId: "ns=1;i=11", attributeId: AttributeIds.Value }]);
    await promoteOpaqueStructure(session, values);
    out.door = { flags: values[0].value.value.flags, value: values[0].value.value.value,
                 status: values[0].statusCode.name, source: values[0].sourceTimestamp !== null };
    out.lux = { flags: values[1].value.value.flags, value: values[1].value.value.value,
                status: values[1].statusCode.name, source: values[1].sourceTimestamp !== null };
    const names = await session.read([
        { nodeId: "ns=2;i=50000", attributeId: AttributeIds.DisplayName },
        { nodeId: "i=2261", attributeId: AttributeIds.Value },
        { nodeId: "ns=2;i=90000", attributeId: AttributeIds.DataTypeDefinition },
        { nodeId: "i=2255", attributeId: AttributeIds.Value },
        { nodeId: "ns=2;i=90001", attributeId: AttributeIds.DataTypeDefinition },
        { nodeId: "ns=2;i=90002", attributeId: AttributeIds.DataTypeDefinition },
    ]);
    // Each structure's fields with their data types.
    out.definitions = [names[2], names[4], names[5]].map((n) => n.value.value
        ? n.value.value.fields.map((f) => f.name + ":" + f.dataType.toString()) : []);
    out.kvtnDisplayName = names[0].value.value.text;
    out.productName = names[1].value.value;
    const definition = names[2].value.value;
    out.analogFields = definition ? definition.fields.map((f) => f.name) : [];
    out.namespaces = names[3].value.value;
    out.call = await callBuffering(session, 1);
    const written = await session.write({
        nodeId: "i=2267", attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Byte, value: 7 } },
    });
    out.write = written.name;
}

async function main() {
    if (mode === "browse") return peer.withSession(url, browse);
    if (mode === "anonymous" || mode === "login" || mode === "reset") {
        const out = {};
        const client = peer.makeClient();
        await client.connect(url);
        try {
            const identity = mode !== "anonymous" ? { type: UserTokenType.UserName, userName: user, password }
                                              : { type: UserTokenType.Anonymous };
            const session = await client.createSession(identity);
            out.session = "activated";
            if (mode === "login") out.call = await callBuffering(session, 1);
            if (mode === "reset") await reset(session, out);
            await session.close();
        } catch (err) {
            out.error = String(err.message || err);
        }
        await client.disconnect();
        return out;
    }
    throw new Error("unknown mode " + mode);
}

peer.run(main);
