#pragma once
// Commands of the bootstrap loader over one transport: password, writing and reading memory.
#include <array>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "bslflash/BslFrame.h"
#include "bslflash/ComIf.h"
#include "bslflash/GpioSequences.h"
#include "bslflash/TiTxt.h"

namespace bsl {

// Time allowed for every reply.
constexpr std::chrono::milliseconds kReplyLimit{5000};

class BslLink {
public:
    // Messages of the protocol go to out, diagnostics of failed replies to err.
    BslLink(std::shared_ptr<comif> iface, std::ostream& out, std::ostream& err, Sleeper sleep);

    comif& Interface() { return *iface_; }

    bool SendPassword(const Password& password);
    // One TX Data Block of count (1 to 255) bytes; copies the data to destination on success.
    bool ReadMemory(std::uint32_t address, std::uint8_t count, std::uint8_t* destination);
    // One RX Data Block of count (at most 200) bytes.
    bool WriteBlock(std::uint32_t address, std::size_t count, const std::uint8_t* data);
    // Writes any length in blocks of 200 bytes.
    bool WriteLargeData(std::uint32_t address, std::size_t length, const std::uint8_t* data);
    // Writes each section of the image in order; stops at the first that fails.
    bool WriteImage(const FirmwareImage& image);
    // Reads count bytes in blocks of 200 and prints them, 16 a line. Bytes of a block that could
    // not be read show as "--". Returns the bytes (unread ones as 0x00) with a flag per byte.
    std::vector<std::uint8_t> ReadAndDump(std::uint32_t address, std::size_t count, std::vector<bool>* filled = nullptr);

private:
    // Sends the frame in the transmit buffer, after dropping stale received bytes.
    bool Send(const std::vector<std::uint8_t>& frame);
    // Reads a reply of expected bytes into the cleared receive buffer; returns the bytes received.
    // Stops early when the bytes so far show the reply cannot be the expected one.
    std::size_t ReceiveReply(std::size_t expected, bool needsAck);
    bool StatusCommand(const std::vector<std::uint8_t>& frame);
    void Report(ReplyVerdict verdict, std::size_t received, std::size_t expected);

    std::shared_ptr<comif> iface_;
    std::ostream& out_;
    std::ostream& err_;
    Sleeper sleep_;
    std::array<std::uint8_t, kLinkBufferSize> tx_{};
    std::array<std::uint8_t, kLinkBufferSize> rx_{};
};

}  // namespace bsl
