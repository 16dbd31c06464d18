#include "web/HttpDaemon.h"

#include "web/WebProxy.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>

namespace Gateway::Web {

void FillDigestRandom(DigestRandom& random) {
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no secure random bytes for the digest nonces");
}

namespace {

// The memory of one connection holds a request header and the answer's header together, so
// every header the web side reads (at most WebProxyRouting::kMaxHeaderBytes) leaves room for its
// answer; the daemon itself answers one that overflows it with 414 or 431.
constexpr std::size_t kConnectionMemory = 32768;

}  // namespace

MHD_Daemon* StartHttpDaemon(WebServer& server, const DigestRandom& random) {
    // Every connection comes from the proxy on 127.0.0.1, so the daemon's own per-address limit
    // would count all clients as one: the proxy counts each client address, and the daemon takes
    // as many connections as the proxy keeps open at once.
    const auto perAddress = static_cast<unsigned int>(ProxyLimits::FromSettings().maxConnections);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr,
                            &answer_to_connection, &server,                                   //
                            MHD_OPTION_SOCK_ADDR, &address,                                   //
                            MHD_OPTION_URI_LOG_CALLBACK, &uri_logger, nullptr,                //
                            MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr,         //
                            MHD_OPTION_NOTIFY_CONNECTION, &connection_notified, nullptr,      //
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,            //
                            MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(60),     //
                            MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress,                   //
                            MHD_OPTION_DIGEST_AUTH_RANDOM, random.size(), random.data(),      //
                            MHD_OPTION_NONCE_NC_SIZE, static_cast<unsigned int>(100),         //
                            MHD_OPTION_END);
}

uint16_t HttpDaemonPort(MHD_Daemon* daemon) {
    if (daemon == nullptr) return 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info == nullptr ? 0 : info->port;
}

}  // namespace Gateway::Web
