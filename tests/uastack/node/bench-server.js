// node-opcua's own server with <count> (default 100) Double variables ns=1;s=V0..V<count-1>, for
// the read benchmark.
//   node bench-server.js [<count>]     prints "PORT <n>" once listening; stops on stdin end.
"use strict";
const os = require("os");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
const { DataType, Variant } = require("node-opcua-variant");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

async function main() {
    const root = path.join(process.env.UASTACK_PEER_HOME || os.tmpdir(), "bench-server-pki");
    const server = new OPCUAServer({
        port: 0, hostname: "127.0.0.1", maxConnections: 16,
        serverCertificateManager: new OPCUACertificateManager({ rootFolder: root, automaticallyAcceptUnknownCertificate: true }),
        userCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(root, "user"), automaticallyAcceptUnknownCertificate: true }),
    });
    await server.initialize();
    const ns = server.engine.addressSpace.getOwnNamespace();
    const folder = ns.addFolder(server.engine.addressSpace.rootFolder.objects, { browseName: "Bench" });
    const count = Number(process.argv[2] || 100);
    for (let i = 0; i < count; i++) {
        ns.addVariable({ componentOf: folder, nodeId: `s=V${i}`, browseName: `V${i}`, dataType: "Double",
            value: new Variant({ dataType: DataType.Double, value: i }) });
    }
    await server.start();
    console.log("PORT " + server.endpoints[0].port);
    process.stdin.resume();
    process.stdin.on("end", async () => { await server.shutdown(0); process.exit(0); });
}
main().catch((err) => { console.log("FATAL " + err.message); process.exit(1); });
