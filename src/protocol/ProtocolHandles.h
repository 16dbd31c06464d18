#pragma once
// A process-wide registry that gives a protocol a 32-bit handle, so that flat interfaces can
// carry it in a 32-bit field on every machine and turn it back into the protocol.
#include <cstdint>

class CProtocol;

namespace protocol {

class ProtocolHandles {
public:
    // A new handle (never 0, never reused while the process runs) for the protocol.
    static uint32_t Add(CProtocol* protocol);
    // The protocol of a handle; null for 0, an unknown or a removed handle.
    static CProtocol* Resolve(uint32_t handle);
    static void Remove(uint32_t handle);
};

}  // namespace protocol
