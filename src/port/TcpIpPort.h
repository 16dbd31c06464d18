#pragma once
// The port of a channel that talks over TCP, as a server waiting for a client or as a client
// of a remote address. It owns no socket: the socket manager listens, connects, reads and
// writes for it through the port's buffers. The port registers itself when it is configured
// and, when its setup asks for it, sends a fixed identification as the first bytes of every
// new connection.
#include "port/Port.h"
#include "port/PortSetup.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Gateway::Port::Network {

class SocketManager;

class TcpIpPort : public Port {
public:
    // Takes ownership of the setup (a TcpIpServerSetup or TcpIpClientSetup); the buffer pair
    // stays the caller's (the port factory's). The manual override is read from the child
    // ManualOverride of the setup's element ("1" or "true").
    TcpIpPort(SocketManager* socketManager, PortSetup* setup, IoBuffer* buffers);
    ~TcpIpPort() override;

    PortSetup* GetSetup() override { return setup_.get(); }
    const PortSetup* GetSetup() const override { return setup_.get(); }
    IoBuffer* GetIoBuffer() override { return buffers_; }
    bool IsConnected() override;
    // Marks the port connected, sends the identification when the setup asks for one, then
    // fires PortOpened.
    void PortIsOpen() override;
    // Clears the receive, then the transmit buffer.
    void ClearComBuffers() override;
    // Closes the connection through the socket manager.
    void Close(const std::string& reason) override;
    uint64_t GetConnectionSerial() const override { return serial_.load(std::memory_order_acquire); }
    // "connection from 127.0.0.1:40112" (a server) or "connection to ..." (a client): the peer
    // of the connection the socket manager made last.
    std::string DescribeConnection() const override;
    void SetConnectionPeer(const std::string& peer) override;
    // Clears both buffers and counts the connection, holding the transmit and the receive
    // buffer's locks, taken together so that it never waits for one while holding the other
    // (the socket manager calls it for each connection it makes or accepts).
    uint64_t StartConnection() override;
    // Closes it through the socket manager, which checks that it is still the port's.
    void CloseConnection(uint64_t serial, const std::string& reason) override;
    // Registers with the socket manager once.
    void Configure() override;
    // All transfers happen in the socket manager's thread.
    void ReadWrite() override {}
    // The socket manager moves its bytes.
    IoWait GetIoWait(int&, short&) override { return IoWait::Nothing; }
    // Fires DataQueued, then wakes the socket manager, so the bytes leave at once.
    void FireDataQueued() override;
    void SetManualOverride(bool on) override;
    bool IsManualOverride() const override;
    // The setup as it prints itself, e.g. 192.168.1.10:2404.
    void PrintOn(std::ostream& os) const override;

    bool IsRegistered() const { return registered_; }

private:
    void SendIdentification();

    SocketManager* socketManager_;
    std::unique_ptr<PortSetup> setup_;
    IoBuffer* buffers_;
    bool registered_ = false;
    bool connected_ = false;
    mutable std::recursive_mutex mutex_;
    bool manualOverride_ = false;
    std::atomic<uint64_t> serial_{0};
    mutable std::mutex peerMutex_;
    std::string peer_;
};

}  // namespace Gateway::Port::Network
