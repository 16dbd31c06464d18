// What the test peer's scripts share: a node-opcua client as the tests want it (no security, no
// retries, its certificate kept in the test's folder) and the run of a script, which prints one
// line "RESULT <json>".
"use strict";
const os = require("os");
const path = require("path");
const { OPCUAClient, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function makeClient(options = {}) {
    const pkiDir = path.join(process.env.UASTACK_PEER_HOME || os.tmpdir(), "pki");
    return OPCUAClient.create({
        applicationName: "lumox-test-peer", endpointMustExist: false,
        securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 }, keepSessionAlive: false,
        clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiDir, automaticallyAcceptUnknownCertificate: true }),
        ...options,
    });
}

// Connects, opens a session and runs `body(session, out)`; an error of the body lands in
// out.error. Closes the session and the connection; returns out.
async function withSession(url, body, options) {
    const client = makeClient(options);
    const out = {};
    await client.connect(url);
    const session = await client.createSession();
    try {
        await body(session, out);
    } catch (err) {
        out.error = String(err.stack || err.message || err);
    }
    await session.close();
    await client.disconnect();
    return out;
}

// Runs the script's main and prints what it returns, or the error that ended it.
function run(main) {
    main().then((out) => {
        console.log("RESULT " + JSON.stringify(out));
        process.exit(0);
    }).catch((err) => {
        console.log("RESULT " + JSON.stringify({ fatal: String(err.stack || err.message || err) }));
        process.exit(1);
    });
}

module.exports = { makeClient, withSession, run };
