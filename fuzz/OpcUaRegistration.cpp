// The management service's answer to the OPC UA server's HTTPS registration: the input is all
// the bytes the service sends back (status line, headers, body) on a loopback TLS connection,
// read by one registration attempt as the server's HTTPS client thread makes it (its check of
// the service's certificate off: the test peer's is self-signed). The client context lives
// across inputs as it lives across attempts: a 409 turns the next attempt into a PUT, an error
// is logged once until an attempt succeeds.
#include "FuzzSupport.h"
#include "LoopbackPeer.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "opcua/HttpsClient.h"

using Gateway::Protocol::OpcUa::ServerDetail::httpsClientCtx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::LoopbackPeer service(true);
    static const std::shared_ptr<httpsClientCtx> ctx = [] {
        // No trust store: the service's certificate is not checked here, and loading the
        // system's store anew for every attempt would take most of the run.
        setenv("SSL_CERT_FILE", "/dev/null", 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        auto c = std::make_shared<httpsClientCtx>();
        c->controllerId = "CTRL-0001";
        c->remoteHost = "localhost";
        c->remotePort = std::to_string(service.Port());
        c->ifaceName = "eth-test";
        c->serverPort = "4840";
        c->certName = "opcua_1";
        c->certDir = lumox::fuzz::ProcessPath("no-client-certificate");
        c->logger = log4cxx::Logger::getLogger("fuzz.opcua.https");
        c->verifyPeer = false;
        c->stepTimeoutMs = 5000;
        c->lookupAddress = [](const std::string&) { return std::string("10.0.0.5"); };
        return c;
    }();
    if (size > 256 * 1024) return 0;
    service.SetReply(lumox::fuzz::Text(data, size));
    // Every attempt goes out: an address the client has not announced yet.
    ctx->registered = false;
    ctx->ifaceIp = "Unable to get IP Address";
    Gateway::Protocol::OpcUa::HttpsClientThread(nullptr, ctx.get());
    return 0;
}
