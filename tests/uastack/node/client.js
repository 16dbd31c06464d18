// The node-opcua client as a test peer. Prints one JSON line with what happened.
//   node client.js endpoints <url>
//   node client.js session <url> [<user> <password>] [--renew]
//   node client.js sessions <url> <count>
"use strict";
const { UserTokenType } = require("node-opcua-client");
const peer = require("./peer");

const [mode, url, ...rest] = process.argv.slice(2);
const renew = rest.includes("--renew");
const args = rest.filter((a) => a !== "--renew");

function makeClient(tokenLifetime) {
    return peer.makeClient({ defaultSecureTokenLifetime: tokenLifetime, requestedSessionTimeout: 60000 });
}

function identity() {
    if (args.length >= 2) return { type: UserTokenType.UserName, userName: args[0], password: args[1] };
    return { type: UserTokenType.Anonymous };
}

async function main() {
    const out = {};
    if (mode === "endpoints") {
        const client = makeClient(600000);
        await client.connect(url);
        const endpoints = await client.getEndpoints();
        out.endpoints = endpoints.map((e) => ({
            url: e.endpointUrl,
            securityMode: e.securityMode,
            securityPolicyUri: e.securityPolicyUri,
            certificateBytes: e.serverCertificate ? e.serverCertificate.length : 0,
            tokens: e.userIdentityTokens.map((t) => ({ policyId: t.policyId, type: t.tokenType,
                securityPolicyUri: t.securityPolicyUri })),
        }));
        const servers = await client.findServers();
        out.servers = servers.map((s) => s.applicationUri);
        await client.disconnect();
    } else if (mode === "session") {
        const client = makeClient(renew ? 1200 : 600000);
        let renewals = 0;
        client.on("lifetime_75", () => {});
        client.on("security_token_renewed", () => { renewals += 1; });
        await client.connect(url);
        try {
            const session = await client.createSession(identity());
            out.session = "activated";
            if (renew) {
                await new Promise((r) => setTimeout(r, 3000));
                out.renewals = renewals;
                const eps = await client.getEndpoints();
                out.afterRenew = eps.length;
            }
            await session.close();
            out.closed = true;
        } catch (err) {
            out.error = String(err.message || err);
        }
        await client.disconnect();
    } else if (mode === "sessions") {
        const client = makeClient(600000);
        await client.connect(url);
        const count = Number(args[0]);
        const sessions = [];
        out.created = 0;
        for (let i = 0; i < count; i++) {
            try {
                sessions.push(await client.createSession());
                out.created += 1;
            } catch (err) {
                out.error = String(err.message || err);
                break;
            }
        }
        for (const s of sessions) await s.close();
        await client.disconnect();
    }
    return out;
}

peer.run(main);
