#pragma once
// One transport connection of class 0 over a TCP connection (RFC 1006): the non-blocking socket
// bound to the client's own address, the connection request and its confirm, TSDUs sent as data
// TPDUs of the agreed size and reassembled on receipt.
#include "mmsstack/Ber.h"
#include "mmsstack/IsoTransport.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace Gateway::MmsStack::Iso {

// The most one read takes from the socket.
constexpr size_t kReadChunk = 65050;

class TransportConnection {
public:
    struct Endpoints {
        std::array<uint8_t, 4> localAddress{};  // 0.0.0.0: any
        std::array<uint8_t, 4> remoteAddress{};
        uint16_t remotePort = 102;
        Bytes callingSelector, calledSelector;
    };

    enum class EventKind { Confirmed, Tsdu, Closed, Malformed };
    struct Event {
        EventKind kind = EventKind::Closed;
        Bytes tsdu;        // Tsdu
        std::string text;  // Closed and Malformed: what happened
    };

    TransportConnection() = default;
    ~TransportConnection();
    TransportConnection(const TransportConnection&) = delete;
    TransportConnection& operator=(const TransportConnection&) = delete;

    // Creates the socket, binds it and starts connecting; the connection request follows once the
    // TCP connection stands. False (with error) when the socket cannot be made or bound.
    bool Start(const Endpoints& endpoints, size_t maxTsdu, std::string& error);
    void Close();
    bool Open() const { return fd_ >= 0; }
    bool Confirmed() const { return confirmed_; }

    // Queues one TSDU as data TPDUs and sends what the socket takes now.
    void SendTsdu(ByteView tsdu);
    // Queues bytes as they are (a TPKT packet) and sends what the socket takes now.
    void SendRaw(ByteView bytes);
    // Sends what is queued without waiting; gives up on the rest when the socket does not take it.
    void Flush();

    // Waits up to wait for the socket, completes the TCP connection, sends what is queued and
    // reads what has come (at most kReadChunk bytes).
    void Wait(std::chrono::milliseconds wait);
    // The next event of what was read; false when there is none yet. After Closed or Malformed
    // the connection is closed.
    bool Next(Event& event);

private:
    void SendConnectRequest();
    void TrySend();
    void Lost(const std::string& text);

    int fd_ = -1;
    bool connecting_ = false;
    bool confirmed_ = false;
    bool lost_ = false;
    std::string lostText_;
    Endpoints endpoints_;
    uint16_t reference_ = 0;
    size_t tpduSize_ = 128;
    size_t maxTsdu_ = 0;
    Bytes out_;
    size_t outStart_ = 0;
    TpktFramer framer_;
    Bytes tsdu_;
    Bytes readBuffer_;
};

}  // namespace Gateway::MmsStack::Iso
