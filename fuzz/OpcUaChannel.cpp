// A whole OPC UA TCP connection as the server takes it: Hello, OpenSecureChannel, the
// session services and the address-space services of a minimal server, cut into reads of a
// size set by the first byte; then the channel's time-outs run out.
#include "FuzzSupport.h"

#include "uastack/Server.h"

using namespace Gateway::OpcUaStack;

namespace {

Server& TheServer() {
    static UA_Server* ua = [] {
        UA_ServerConfig config{};
        UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
        config.maxSessions = 100;
        config.maxSessionTimeout = 60000;
        return UA_Server_newWithConfig(&config);
    }();
    return ServerOf(ua);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 128;
    ++data;
    --size;
    Server& server = TheServer();
    int64_t now = Server::NowMs();
    SecureChannel channel(1, server.Limits(), server.Handler(), nullptr, now);
    std::vector<uint8_t> out;
    for (size_t at = 0; at < size && !channel.IsClosed(); at += piece) {
        channel.Receive(data + at, std::min(piece, size - at), out, now);
        out.clear();
    }
    channel.Tick(now + 100000000, out);
    return 0;
}
