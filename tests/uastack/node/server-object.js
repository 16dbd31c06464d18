// The node-opcua client reads the whole Server object: every node below i=2253 (hierarchical
// references, forward) with its browse path and, for variables, the value read. Prints one JSON line.
//   node server-object.js <url>
"use strict";
const os = require("os");
const path = require("path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, BrowseDirection, DataType,
        NodeClass } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const [url] = process.argv.slice(2);

async function main() {
    const pkiDir = path.join(process.env.UASTACK_PEER_HOME || os.tmpdir(), "pki");
    const client = OPCUAClient.create({
        applicationName: "lumox-test-peer", endpointMustExist: false,
        securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
        clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiDir, automaticallyAcceptUnknownCertificate: true }),
    });
    const out = { nodes: {} };
    await client.connect(url);
    const session = await client.createSession();
    try {
        const queue = [{ id: "i=2253", path: "Server" }];
        const seen = new Set(["i=2253"]);
        const variables = [];
        while (queue.length) {
            const { id, path: at } = queue.shift();
            let r = await session.browse({ nodeId: id, browseDirection: BrowseDirection.Forward,
                referenceTypeId: "HierarchicalReferences", includeSubtypes: true, resultMask: 63 });
            const refs = [...(r.references || [])];
            while (r.continuationPoint && r.continuationPoint.length) {
                r = await session.browseNext(r.continuationPoint, false);
                refs.push(...(r.references || []));
            }
            for (const ref of refs) {
                const target = ref.nodeId.toString();
                if (seen.has(target)) continue;
                seen.add(target);
                const childPath = at + "/" + ref.browseName.name;
                out.nodes[childPath] = { id: target, nodeClass: NodeClass[ref.nodeClass] };
                if (ref.nodeClass === NodeClass.Variable) variables.push(childPath);
                queue.push({ id: target, path: childPath });
            }
        }
        const values = await session.read(variables.map((p) => ({ nodeId: out.nodes[p].id, attributeId: AttributeIds.Value })));
        variables.forEach((p, i) => {
            const v = values[i];
            const node = out.nodes[p];
            node.status = v.statusCode.name;
            node.dataType = DataType[v.value.dataType];
            node.isArray = Array.isArray(v.value.value) || ArrayBuffer.isView(v.value.value);
            node.value = v.value.value === undefined ? null
                : (typeof v.value.value === "bigint" ? String(v.value.value) : JSON.parse(JSON.stringify(v.value.value)));
        });
        const status = await session.read({ nodeId: "i=2256", attributeId: AttributeIds.Value });
        out.serverStatus = JSON.parse(JSON.stringify(status.value.value));
        const written = await session.write({ nodeId: "i=2294", attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.Boolean, value: true } } });
        out.enableDiagnostics = written.name;
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await session.close();
    await client.disconnect();
    console.log("RESULT " + JSON.stringify(out));
}

main().then(() => process.exit(0)).catch((err) => {
    console.log("RESULT " + JSON.stringify({ fatal: String(err.stack || err.message || err) }));
    process.exit(1);
});
