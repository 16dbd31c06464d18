#pragma once
// The secondary unit's end of the redundancy link: a websocket server that accepts only its
// partner (by address and, with a shared key, by the proof in the opening handshake), one
// connection at a time, hands every received text to its subscribers, sends texts to the
// partner, pings it once a second once asked to, and closes it when it leaves a ping unanswered
// for 1000 ms. The websocket side stays in the unit.
#include "core/RedundancyPartner.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Gateway::Protocol::PriSec::detail {

class ServerWebsocketEndpoint {
public:
    // Listens on the port (0 lets the system choose) from construction on: at the address, or
    // without one at the IPv6 wildcard address (IPv4's when the host has no IPv6). onOpen runs when the partner's connection
    // opens, onClose when an opened partner connection ends (a refused or failed handshake, a
    // replaced connection and the server's own shutdown call nothing), onMessage with each
    // received text. Throws std::invalid_argument without a partner address or with an address
    // to listen at that is no IP address, std::runtime_error when the key file cannot be used or
    // the port cannot be listened on.
    ServerWebsocketEndpoint(std::function<void()> onOpen, std::function<void()> onClose,
                            std::function<void(std::string)> onMessage, unsigned short port,
                            const PartnerPolicy& partner, const std::string& address = {});
    // Closes the partner's connection with 1001 "Server shutting down" and stops.
    ~ServerWebsocketEndpoint();
    ServerWebsocketEndpoint(const ServerWebsocketEndpoint&) = delete;
    ServerWebsocketEndpoint& operator=(const ServerWebsocketEndpoint&) = delete;

    boost::signals2::connection ConnectOnMessage(std::function<void(std::string)> slot);
    // Sends the text to the connected partner; nothing without one.
    void Send(const std::string& message);
    // Pings the partner once a second until its connection ends; a second call while pinging
    // changes nothing.
    void StartPing();
    // True once a partner connection has opened.
    bool IsConnected() const;
    // The port listened on.
    uint16_t GetPort() const;
    // The open partner connections (0 or 1).
    std::size_t PeerCount() const;
    // Whether the ping thread runs.
    bool IsPinging() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Gateway::Protocol::PriSec::detail
