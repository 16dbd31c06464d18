// The node-opcua client reads the whole Server object: every node below i=2253 (hierarchical
// references, forward) with its browse path and, for variables, the value read. Prints one JSON line.
//   node server-object.js <url>
"use strict";
const { AttributeIds, BrowseDirection, DataType,
        NodeClass } = require("node-opcua-client");
const { withSession, run } = require("./peer");

const [url] = process.argv.slice(2);

run(() => withSession(url, async (session, out) => {
    out.nodes = {};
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
}));
