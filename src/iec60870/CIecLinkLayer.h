#pragma once
// The link layer of an IEC 60870-5 stack (FT1.2 balanced and unbalanced, 104 APCI, 103 server)
// as the stack's entry points and its data layer see it: its connections (port buffers) and
// its communication state. The stack owns the link; the data layer drives it.
#include <cstddef>
#include <cstdint>

#include "protocol/IecStack.h"

namespace Gateway {
class LinkLayerToSystemInterface;
}

// One connection of a link layer: the adapter's view of it (protocol::iec::PortBufferIface)
// and the byte rings that each cycle fills and drains.
class IecPortBufferIface : public protocol::iec::PortBufferIface {
public:
    // Whether the channel's port of this connection is open, as of this cycle.
    virtual void SetConnected(bool connected) = 0;
    // Appends received bytes, in order.
    virtual void AppendRx(const uint8_t* data, uint32_t length) = 0;
    // Moves up to max bytes waiting to be sent into out; how many.
    virtual uint32_t TakeTx(uint8_t* out, uint32_t max) = 0;
};

class CIecLinkLayer {
public:
    virtual ~CIecLinkLayer() = default;

    virtual std::size_t GetPortBufferCount() const = 0;
    // The connection of a port index; a link with one connection answers it for every index,
    // a link with a connection per port may make it. Null when the link has none there.
    virtual IecPortBufferIface* GetPortBuffer(std::size_t index) = 0;
    // Clears the communication-state flag.
    virtual void CommunicationBad() = 0;
    virtual bool IsCommunicationOk() const = 0;

    // The owner (data layer, protocol, channel) as the link reaches it; not owned.
    void SetSystemInterface(Gateway::LinkLayerToSystemInterface* system) { system_ = system; }
    Gateway::LinkLayerToSystemInterface* GetSystemInterface() const { return system_; }

private:
    Gateway::LinkLayerToSystemInterface* system_ = nullptr;
};
