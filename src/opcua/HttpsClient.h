#pragma once
// The HTTPS registration client: announces the cabinet (controller id and the OPC UA endpoint URL
// at the address of a network interface) to the operator's management service, and announces it
// again when that address changes. One attempt at a time in a thread of its own; every network
// step has a time-out and ends early when the protocol goes.
#include <log4cxx/logger.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct UA_Server UA_Server;

namespace Gateway::Protocol::OpcUa {

namespace ServerDetail {

// What the thread and the server share; the server fills it before the thread starts.
struct httpsClientCtx {
    bool registered = false;
    std::string controllerId;
    std::string remoteHost;
    std::string remotePort;     // connected to ("443" when empty) and named in the Host header
    std::string ifaceName;
    std::string ifaceIp;        // last known address, or "Unable to get IP Address"
    std::string serverPort;
    std::string certName;       // <certDir>/<certName>.crt and .key: the client certificate
    std::string certDir;
    log4cxx::LoggerPtr logger;
    bool errorReported = false;
    std::string method = "POST";
    // Whether the management service's certificate is checked (protocol.opc-ua.https-peer-verif).
    bool verifyPeer = true;
    // The address of an interface ("Unable to get IP Address" without one).
    std::function<std::string(const std::string&)> lookupAddress;
    // Each network step's limit, and the protocol's request to stop (checked while waiting).
    uint32_t stepTimeoutMs = 10000;
    std::atomic<bool> stopRequested{false};
};

// The request body: the members in the service's order, one space after each colon and comma,
// texts escaped as JSON strings.
std::string RegistrationBody(const httpsClientCtx& ctx);

}  // namespace ServerDetail

// One registration attempt (context: the httpsClientCtx); every failure is logged and ends it.
void HttpsClientThread(UA_Server* server, void* context);

// The thread that makes an attempt every period until Stop (or destruction), which wakes it from
// its sleep and ends an attempt on the way within a fraction of a second.
class HttpsClient {
public:
    HttpsClient(std::shared_ptr<ServerDetail::httpsClientCtx> ctx, UA_Server* server, uint32_t periodMs);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    void Start();
    void Stop();

private:
    void Run();

    std::shared_ptr<ServerDetail::httpsClientCtx> ctx_;
    UA_Server* server_;
    std::atomic<uint32_t> periodMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace Gateway::Protocol::OpcUa
