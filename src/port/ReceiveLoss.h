#pragma once
// Appending received bytes to a receive ring. A full ring keeps its newest bytes and drops
// the oldest; the bytes dropped are counted in one counter and logged once per burst.
#include "port/Buffer.h"

#include <log4cxx/logger.h>

#include <cstdint>

namespace Gateway::Port {

// Counter of the received bytes that a full receive buffer dropped, over all ports.
extern const char* const kReceiveBytesLostCounter;

class ReceiveLossMeter {
public:
    // Pushes the bytes one by one into the receive buffer. Returns the number of bytes that
    // were dropped to make room; each one is counted. The first loss after a loss-free append
    // logs one warning on the logger; further losses of the same burst log nothing.
    uint32_t Append(Buffer& in, const uint8_t* data, uint32_t length, const log4cxx::LoggerPtr& logger);

    bool InBurst() const { return inBurst_; }

private:
    bool inBurst_ = false;
};

}  // namespace Gateway::Port
