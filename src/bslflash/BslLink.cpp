/*
 * Runs each loader command as one exchange: send a frame, collect the reply, judge it, report a
 * failure. The exchanges share one transmit and one receive buffer, so a reply has to be judged,
 * reported and copied out before the next command clears it. Image and large writes are split into
 * block writes and stop at the first failure, while a dump carries on past blocks it can't read.
 */
#include "bslflash/BslLink.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

namespace bsl {

namespace {
constexpr std::chrono::milliseconds kCommandPause{5};
constexpr std::size_t kDumpLine = 16;
}  // namespace

// The streams are held by reference and must outlive the link.
BslLink::BslLink(std::shared_ptr<comif> iface, std::ostream& out, std::ostream& err, Sleeper sleep)
    : iface_(std::move(iface)), out_(out), err_(err), sleep_(std::move(sleep))
{
}

bool BslLink::Send(const std::vector<std::uint8_t>& frame)
{
    // The copy has no bounds check, so a frame must fit the 270-byte buffer; a full 200-byte block
    // makes a frame of 209.
    std::copy(frame.begin(), frame.end(), tx_.begin());
    // Must come before the write, or a leftover byte could be taken for the acknowledge of this
    // command.
    iface_->DiscardInput();
    return iface_->Write(tx_.data(), frame.size());
}

std::size_t BslLink::ReceiveReply(std::size_t expected, bool needsAck)
{
    rx_.fill(0);
    bool timedOut = false;
    // Here one read is one transfer, so the whole reply has to be asked for at once.
    if (!iface_->ReadsInSegments()) {
        return iface_->ReadWithLimit(rx_.data(), expected, kReplyLimit, timedOut);
    }
    // A byte stream: read the acknowledge first (a refusal is one byte only), then the header and
    // length, then as much of the rest as the reply announces.
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    // All reads of one reply share a single deadline, so a slow reply can't use the full limit for
    // each piece. Clamped at zero once the deadline has passed.
    auto left = [&deadline] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    std::size_t got = iface_->ReadWithLimit(rx_.data(), 1, left(), timedOut);
    // With needsAck false, a non-zero first byte doesn't end the read, since JudgeDataReply also
    // looks at the second byte.
    if (got < 1 || (needsAck && rx_[0] != 0x00)) {
        return got;
    }
    const std::size_t head = std::min<std::size_t>(4, expected);
    got += iface_->ReadWithLimit(rx_.data() + got, head - got, left(), timedOut);
    if (got < head) {
        return got;
    }
    std::size_t want = expected;
    if (head == 4 && rx_[1] == kFrameHeader) {
        // The 6 bytes are acknowledge, header, two of length and two of CRC. If a 200-byte read is
        // answered by a status message of length 2, reading ends after 8 bytes instead of waiting
        // for 207. The minimum below keeps a larger announced length from reading past what was
        // expected.
        const std::size_t announced = 6 + (rx_[2] | (static_cast<std::size_t>(rx_[3]) << 8));
        want = std::min(announced, expected);
    }
    if (want > got) {
        got += iface_->ReadWithLimit(rx_.data() + got, want - got, left(), timedOut);
    }
    return got;
}

// Prints bytes straight from the receive buffer, so call it before another command is sent.
void BslLink::Report(ReplyVerdict verdict, std::size_t received, std::size_t expected)
{
    if (verdict == ReplyVerdict::Incomplete) {
        err_ << fmt::format("Reply incomplete: {} of {} bytes within {} s\n", received, expected,
                            kReplyLimit.count() / 1000);
    } else if (verdict == ReplyVerdict::NotAcknowledged) {
        err_ << fmt::format("Command not acknowledged: 0x{:02X}\n", rx_[0]);
    } else if (verdict == ReplyVerdict::BadStatus) {
        err_ << fmt::format("Command failed with status 0x{:02X}\n", rx_[5]);
    } else {
        err_ << "Bad reply: " << VerdictText(verdict) << "\n";
    }
    err_.flush();
}

bool BslLink::StatusCommand(const std::vector<std::uint8_t>& frame)
{
    if (!Send(frame)) {
        return false;
    }
    const std::size_t received = ReceiveReply(kStatusReplySize, true);
    sleep_(kCommandPause);
    const ReplyVerdict verdict = JudgeStatusReply(rx_.data(), received);
    if (verdict != ReplyVerdict::Good) {
        Report(verdict, received, kStatusReplySize);
        return false;
    }
    return true;
}

bool BslLink::SendPassword(const Password& password) { return StatusCommand(BuildPasswordFrame(password)); }

bool BslLink::WriteBlock(std::uint32_t address, std::size_t count, const std::uint8_t* data)
{
    count = std::min(count, kMaxBlock);
    return StatusCommand(BuildRxDataBlockFrame(address, data, count));
}

bool BslLink::ReadMemory(std::uint32_t address, std::uint8_t count, std::uint8_t* destination)
{
    if (!Send(BuildTxDataBlockFrame(address, count))) {
        return false;
    }
    sleep_(kCommandPause);
    // Even a count of 255 gives 262 bytes, which fits the receive buffer.
    const std::size_t expected = DataReplySize(count);
    const std::size_t received = ReceiveReply(expected, false);
    const ReplyVerdict verdict = JudgeDataReply(rx_.data(), received, count);
    if (verdict == ReplyVerdict::BadHeader) {
        out_ << fmt::format("HEADER is incorrect: 0x{:x}\n", rx_[0]);
        return false;
    }
    if (verdict != ReplyVerdict::Good) {
        Report(verdict, received, expected);
        return false;
    }
    // The data starts after acknowledge, header, two length bytes and the message byte. The
    // destination is untouched on every failure path.
    std::memcpy(destination, rx_.data() + 5, count);
    return true;
}

bool BslLink::WriteLargeData(std::uint32_t address, std::size_t length, const std::uint8_t* data)
{
    // 450 bytes go out as 200, 200 and 50. With 400 nothing is left after the loop, and no empty
    // block is sent. Blocks written before a failure stay written.
    while (length >= kMaxBlock) {
        if (!WriteBlock(address, kMaxBlock, data)) {
            return false;
        }
        address += kMaxBlock;
        data += kMaxBlock;
        length -= kMaxBlock;
    }
    if (length == 0) {
        return true;
    }
    return WriteBlock(address, length, data);
}

bool BslLink::WriteImage(const FirmwareImage& image)
{
    for (const Section& section : image) {
        const std::vector<std::uint8_t>& bytes = *section.bytes;
        if (!WriteLargeData(static_cast<std::uint32_t>(section.start), bytes.size(), bytes.data())) {
            out_ << "Write Large Data To Memory failed" << std::endl;
            return false;
        }
        out_ << "Write Large Data To Memory successful" << std::endl;
    }
    return true;
}

std::vector<std::uint8_t> BslLink::ReadAndDump(std::uint32_t address, std::size_t count, std::vector<bool>* filledOut)
{
    std::vector<std::uint8_t> data(count, 0);
    std::vector<bool> filled(count, false);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t block = std::min(count - done, kMaxBlock);
        // A failed block leaves its bytes at 0 and its flags false, and reading continues with the
        // next block. A block is at most 200, so the cast to 8 bits loses nothing.
        if (ReadMemory(address + static_cast<std::uint32_t>(done), static_cast<std::uint8_t>(block), data.data() + done)) {
            std::fill(filled.begin() + done, filled.begin() + done + block, true);
        }
        done += block;
    }
    std::string text;
    text.reserve(count * 3 + count / kDumpLine + 1);
    for (std::size_t i = 0; i < count; ++i) {
        text += filled[i] ? fmt::format(" {:02X}", data[i]) : std::string(" --");
        // The second condition ends a partly filled last line: 20 bytes give breaks after indexes
        // 15 and 19.
        if (i % kDumpLine == kDumpLine - 1 || i + 1 == count) {
            text += '\n';
        }
    }
    out_ << text << std::flush;
    if (filledOut != nullptr) {
        *filledOut = std::move(filled);
    }
    return data;
}

}  // namespace bsl
