/*
 * Builds command frames and judges replies purely in memory, so sending, timing and buffers stay
 * with the caller. The typed builders lay out the command's data, address first where there is
 * one, and pass it to BuildFrame, which adds header, length and CRC. The judges take the bytes
 * received so far and give the first verdict that applies, so the order of their checks decides
 * which failure is reported.
 */
#include "bslflash/BslFrame.h"

#include "bslflash/Crc.h"

namespace bsl {

std::vector<std::uint8_t> BuildFrame(std::uint8_t command, const std::vector<std::uint8_t>& data)
{
    const std::size_t length = data.size() + 1;
    std::vector<std::uint8_t> frame;
    frame.reserve(length + 5);
    frame.push_back(kFrameHeader);
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
    frame.push_back(command);
    frame.insert(frame.end(), data.begin(), data.end());
    // Offset 3 skips the header and the length field, so the CRC covers the bytes that length
    // counts. A 32-byte password gives length 33, sent as 0x21 0x00, and a 38-byte frame.
    const std::uint16_t crc = Crc16Ccitt(frame.data() + 3, length);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

namespace {
void PushAddress(std::vector<std::uint8_t>& data, std::uint32_t address)
{
    data.push_back(static_cast<std::uint8_t>(address & 0xFF));
    data.push_back(static_cast<std::uint8_t>((address >> 8) & 0xFF));
    data.push_back(static_cast<std::uint8_t>((address >> 16) & 0xFF));
}

bool CrcMatches(const std::uint8_t* reply, std::size_t size)
{
    // The CRC covers everything after acknowledge, header and length, up to the CRC itself.
    if (size < 7) {
        // Also keeps size - 6 below from wrapping round.
        return false;
    }
    // In the 8-byte status reply this covers bytes 4 and 5 and is compared with bytes 6 and 7.
    const std::uint16_t crc = Crc16Ccitt(reply + 4, size - 6);
    return reply[size - 2] == (crc & 0xFF) && reply[size - 1] == (crc >> 8);
}
}  // namespace

std::vector<std::uint8_t> BuildPasswordFrame(const Password& password)
{
    return BuildFrame(kCmdRxPassword, std::vector<std::uint8_t>(password.begin(), password.end()));
}

std::vector<std::uint8_t> BuildRxDataBlockFrame(std::uint32_t address, const std::uint8_t* data, std::size_t n)
{
    std::vector<std::uint8_t> body;
    body.reserve(n + 3);
    PushAddress(body, address);
    body.insert(body.end(), data, data + n);
    return BuildFrame(kCmdRxDataBlock, body);
}

std::vector<std::uint8_t> BuildTxDataBlockFrame(std::uint32_t address, std::uint8_t n)
{
    std::vector<std::uint8_t> body;
    PushAddress(body, address);
    body.push_back(n);
    // The count is sent as 16 bits, low byte first; n has 8 bits, so the high byte is 0.
    body.push_back(0);
    return BuildFrame(kCmdTxDataBlock, body);
}

ReplyVerdict JudgeStatusReply(const std::uint8_t* reply, std::size_t received)
{
    // Tested before completeness, because a refusal may be a single byte and would otherwise count
    // as Incomplete.
    if (received >= 1 && reply[0] != 0x00) {
        return ReplyVerdict::NotAcknowledged;
    }
    if (received < kStatusReplySize) {
        return ReplyVerdict::Incomplete;
    }
    if (reply[1] != kFrameHeader || reply[2] != 0x02 || reply[3] != 0x00 || reply[4] != kReplyMessage) {
        return ReplyVerdict::BadHeader;
    }
    if (!CrcMatches(reply, kStatusReplySize)) {
        return ReplyVerdict::BadCrc;
    }
    return reply[5] == 0x00 ? ReplyVerdict::Good : ReplyVerdict::BadStatus;
}

ReplyVerdict JudgeDataReply(const std::uint8_t* reply, std::size_t received, std::size_t n)
{
    if (received >= 2 && reply[0] != 0x00 && reply[1] != kFrameHeader) {
        return ReplyVerdict::BadHeader;
    }
    const std::size_t size = DataReplySize(n);
    if (received >= 4 && reply[1] == kFrameHeader) {
        const std::size_t length = reply[2] | (static_cast<std::size_t>(reply[3]) << 8);
        // Tested before completeness too: a status message with length 2 in answer to a 200-byte
        // request, which needs 201, is a BadLength and not a timeout.
        if (length != n + 1) {
            return ReplyVerdict::BadLength;
        }
    }
    if (received < size) {
        return received >= 1 && reply[0] != 0x00 ? ReplyVerdict::NotAcknowledged : ReplyVerdict::Incomplete;
    }
    if (!CrcMatches(reply, size)) {
        return ReplyVerdict::BadCrc;
    }
    return ReplyVerdict::Good;
}

const char* VerdictText(ReplyVerdict verdict)
{
    switch (verdict) {
    case ReplyVerdict::Good: return "good";
    case ReplyVerdict::Incomplete: return "no complete reply in time";
    case ReplyVerdict::NotAcknowledged: return "command not acknowledged";
    case ReplyVerdict::BadHeader: return "reply header is incorrect";
    case ReplyVerdict::BadLength: return "reply length does not match the request";
    case ReplyVerdict::BadStatus: return "reply reports a failure";
    case ReplyVerdict::BadCrc: return "reply CRC does not match";
    }
    return "unknown";
}

}  // namespace bsl
