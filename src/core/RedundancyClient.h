#pragma once
// The primary unit's end of the redundancy link: a websocket client that keeps one connection to
// the secondary's server, hands every received text to its subscribers, pings once a second and
// redials after every close or failure. The websocket side lives in RedundancyClientDetail.h.
#include <boost/signals2/connection.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Gateway::Protocol::PriSec {

namespace detail {
class ClientWebsocketEndpoint;
}

class RtuWsClientLogic {
public:
    // Starts connecting to the uri ("ws://host:port") at once. onOpen runs after each opening
    // handshake; a closed or failed connection is dialled again after reconnectDelayMs. With a
    // key file, each opening handshake carries the partner proof computed from its key.
    // beforeConnect runs before the first connection attempt: subscribers it connects miss none
    // of the partner's messages (a partner that answers the opening at once).
    RtuWsClientLogic(std::function<void()> onOpen, const char* uri, unsigned reconnectDelayMs,
                     const std::filesystem::path& keyPath = {},
                     const std::function<void(RtuWsClientLogic&)>& beforeConnect = {});
    // Closes an open connection with 1001 (going away) and ends the redialling.
    ~RtuWsClientLogic();
    RtuWsClientLogic(const RtuWsClientLogic&) = delete;
    RtuWsClientLogic& operator=(const RtuWsClientLogic&) = delete;

    // Sends the text as one frame on the current connection; lost (and logged) when it is down.
    void Send(const std::string& message);
    boost::signals2::connection ConnectOnMessage(std::function<void(const std::string&)> slot);
    // True while the current connection is open.
    bool IsOpen() const;
    // The current connection's status print; empty before the first connection attempt.
    std::string ConnectionReport() const;

    detail::ClientWebsocketEndpoint& GetEndpoint() { return *endpoint_; }

private:
    // Logs the partner's URI and the key file's path (never the key).
    static void LogBasicInfo(const std::string& uri, const std::filesystem::path& keyPath);

    std::unique_ptr<detail::ClientWebsocketEndpoint> endpoint_;
};

}  // namespace Gateway::Protocol::PriSec
