#pragma once
// Frames of the bootstrap loader's core protocol and the judgement of its replies.
// Pure functions: no I/O, no clock.
//
// Command frame: 0x80, length (16 bit, little endian, counts command byte and data),
// command byte, data, CRC-16-CCITT of command byte and data (low byte first).
// Reply: acknowledge byte (0x00 accepted), then 0x80, length, 0x3B + status or 0x3A + data, CRC.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bsl {

using Password = std::array<std::uint8_t, 32>;

constexpr std::uint8_t kFrameHeader = 0x80;
constexpr std::uint8_t kCmdRxPassword = 0x11;
constexpr std::uint8_t kCmdRxDataBlock = 0x10;
constexpr std::uint8_t kCmdTxDataBlock = 0x18;
constexpr std::uint8_t kReplyMessage = 0x3B;
constexpr std::uint8_t kReplyData = 0x3A;

// Largest data block of one RX or TX Data Block command.
constexpr std::size_t kMaxBlock = 200;
// Size of the link's transmit and receive buffers.
constexpr std::size_t kLinkBufferSize = 270;
// Size of the reply to a command that only reports a status.
constexpr std::size_t kStatusReplySize = 8;

// Size of the reply to a TX Data Block of n bytes.
constexpr std::size_t DataReplySize(std::size_t n) { return n + 7; }

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> BuildPasswordFrame(const Password& password);
std::vector<std::uint8_t> BuildRxDataBlockFrame(std::uint32_t address, const std::uint8_t* data, std::size_t n);
std::vector<std::uint8_t> BuildTxDataBlockFrame(std::uint32_t address, std::uint8_t n);

enum class ReplyVerdict {
    Good,
    Incomplete,      // fewer bytes than the reply needs arrived in time
    NotAcknowledged, // acknowledge byte other than 0x00
    BadHeader,       // the reply does not start as a core reply should
    BadLength,       // the reply's length field does not match the request
    BadStatus,       // a status reply that is not success
    BadCrc,          // the reply's CRC does not match its content
};

// Judges the reply to RX Password or RX Data Block: complete, the first six bytes
// 0x00 0x80 0x02 0x00 0x3B 0x00, and a CRC that matches.
ReplyVerdict JudgeStatusReply(const std::uint8_t* reply, std::size_t received);

// Judges the reply to a TX Data Block of n bytes. The reply is refused when its first byte is not
// 0x00 and its second byte is not 0x80; otherwise it needs to be complete with a matching CRC.
ReplyVerdict JudgeDataReply(const std::uint8_t* reply, std::size_t received, std::size_t n);

const char* VerdictText(ReplyVerdict verdict);

}  // namespace bsl
