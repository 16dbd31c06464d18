#pragma once
// The byte transport to the bootstrap loader: a serial line or the I2C bus.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace bsl {

class comif {
public:
    virtual ~comif() = default;

    // Opens and prepares the device; false when it cannot be used (the reason is printed).
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Reads count bytes, waiting as long as the transport does; returns the bytes read.
    virtual std::size_t Read(std::uint8_t* buffer, std::size_t count) = 0;
    // Reads count bytes, giving up after the limit and then setting timedOut (never clearing it).
    virtual std::size_t ReadWithLimit(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit,
                                      bool& timedOut) = 0;
    virtual bool WriteByte(std::uint8_t byte) = 0;
    // Writes count bytes in one call; false when not all of them were written.
    virtual bool Write(const std::uint8_t* buffer, std::size_t count) = 0;

    // Drops whatever has been received and not read yet.
    virtual void DiscardInput() {}
    // True when a reply may be read in pieces (a byte stream); false when every read is one
    // transfer that has to take the whole reply.
    virtual bool ReadsInSegments() const { return false; }
};

}  // namespace bsl
