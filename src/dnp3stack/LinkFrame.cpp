/*
 * Turns link headers and user data into frames with a CRC after the header and after each block of
 * up to 16 octets, and finds such frames again in a byte stream. The encoder and the parser share
 * LinkFrameSize() and must agree on the block layout. The parser keeps unread bytes in buffer_
 * between Feed() calls, so a frame may arrive in pieces; frames go to the handler in stream order,
 * during the Feed() that completes them.
 */
#include "dnp3stack/LinkFrame.h"

#include "dnp3stack/Crc.h"
#include "dnp3stack/Types.h"

namespace Gateway::Dnp3Stack {

uint8_t LinkHeader::Control() const {
    // Example: dir and prm set with function 4 give 0x80 | 0x40 | 0x04 = 0xC4; FromControl() takes
    // the same octet apart again.
    return uint8_t((dir ? 0x80 : 0) | (prm ? 0x40 : 0) | (fcb ? 0x20 : 0) | (fcvDfc ? 0x10 : 0) | (function & 0x0F));
}

LinkHeader LinkHeader::FromControl(uint8_t control, uint16_t destination, uint16_t source) {
    LinkHeader h;
    h.dir = control & 0x80;
    h.prm = control & 0x40;
    h.fcb = control & 0x20;
    h.fcvDfc = control & 0x10;
    h.function = control & 0x0F;
    h.destination = destination;
    h.source = source;
    return h;
}

LinkFunction LinkHeader::Function() const {
    // PRM is part of the code because both directions reuse the numbers: function 0 is
    // PRI_RESET_LINK_STATES (0x40) with PRM and SEC_ACK (0x00) without.
    uint8_t code = uint8_t((prm ? 0x40 : 0) | function);
    switch (code) {
        case 0x40: case 0x42: case 0x43: case 0x44: case 0x49:
        case 0x00: case 0x01: case 0x0B: case 0x0F:
            return static_cast<LinkFunction>(code);
        default:
            return LinkFunction::INVALID;
    }
}

size_t LinkFrameSize(size_t userLength) {
    // (userLength + 15) / 16 rounds up to whole blocks, each with a 2-octet CRC: 17 user bytes
    // make 2 blocks and 10 + 17 + 4 = 31 bytes; 0 user bytes leave the bare header.
    return kLinkHeaderSize + userLength + 2 * ((userLength + 15) / 16);
}

std::vector<uint8_t> EncodeLinkFrame(const LinkHeader& header, const uint8_t* userData, size_t length) {
    if (length > kLinkMaxUserData) throw Dnp3Error("link frame user data too long");
    std::vector<uint8_t> out;
    out.reserve(LinkFrameSize(length));
    out.push_back(kLinkStart1);
    out.push_back(kLinkStart2);
    // The length octet counts control, both addresses and user data but no CRCs, so the 250-byte
    // limit gives 255, the highest value that fits.
    out.push_back(uint8_t(5 + length));
    out.push_back(header.Control());
    out.push_back(uint8_t(header.destination & 0xFF));
    out.push_back(uint8_t(header.destination >> 8));
    out.push_back(uint8_t(header.source & 0xFF));
    out.push_back(uint8_t(header.source >> 8));
    auto appendCrc = [&out](size_t from) {
        uint16_t crc = Crc16(out.data() + from, out.size() - from);
        out.push_back(uint8_t(crc & 0xFF));
        out.push_back(uint8_t(crc >> 8));
    };
    appendCrc(0);
    for (size_t pos = 0; pos < length; pos += 16) {
        size_t block = std::min<size_t>(16, length - pos);
        size_t from = out.size();
        out.insert(out.end(), userData + pos, userData + pos + block);
        appendCrc(from);
    }
    return out;
}

void LinkParser::Feed(const uint8_t* data, size_t length, const FrameHandler& onFrame) {
    buffer_.insert(buffer_.end(), data, data + length);
    size_t pos = 0;
    while (true) {
        // Find the start octets.
        size_t start = pos;
        while (start + 1 < buffer_.size() && !(buffer_[start] == kLinkStart1 && buffer_[start + 1] == kLinkStart2)) ++start;
        if (start + 1 >= buffer_.size()) {
            // Keep a trailing first start octet; everything before it is noise.
            size_t keep = (!buffer_.empty() && start < buffer_.size() && buffer_[start] == kLinkStart1) ? start : buffer_.size();
            stats_.discardedBytes += keep - pos;
            pos = keep;
            break;
        }
        stats_.discardedBytes += start - pos;
        pos = start;
        if (buffer_.size() - pos < kLinkHeaderSize) break;
        const uint8_t* h = buffer_.data() + pos;
        if (!CrcMatches(h, 8)) {
            ++stats_.headerCrcErrors;
            pos += 1;
            continue;
        }
        // A length below 5 can't cover control and addresses, and the subtraction below would wrap
        // to a huge size.
        if (h[2] < 5) {
            ++stats_.badLength;
            pos += 1;
            continue;
        }
        size_t userLength = h[2] - 5;
        size_t total = LinkFrameSize(userLength);
        // Each data block is checked as soon as it is complete: a frame cut short by the sender
        // shows as a damaged block, and the search for the next frame goes on from the byte
        // after its start octets, so the answers behind it are not taken as its body.
        bool good = true;
        size_t at = pos + kLinkHeaderSize;
        for (size_t done = 0; done < userLength && good; done += 16) {
            size_t block = std::min<size_t>(16, userLength - done);
            // An incomplete block ends the check with good still true; the size test below then
            // waits for more, and the next Feed() checks this frame from its first block again.
            if (buffer_.size() < at + block + 2) break;
            good = CrcMatches(buffer_.data() + at, block);
            at += block + 2;
        }
        if (!good) {
            ++stats_.bodyCrcErrors;
            pos += 2;
            continue;
        }
        if (buffer_.size() - pos < total) break;
        LinkFrame frame;
        frame.header = LinkHeader::FromControl(h[3], uint16_t(h[4] | (h[5] << 8)), uint16_t(h[6] | (h[7] << 8)));
        frame.userData.reserve(userLength);
        at = pos + kLinkHeaderSize;
        for (size_t done = 0; done < userLength; done += 16) {
            size_t block = std::min<size_t>(16, userLength - done);
            frame.userData.insert(frame.userData.end(), buffer_.begin() + long(at), buffer_.begin() + long(at + block));
            at += block + 2;
        }
        pos += total;
        ++stats_.frames;
        onFrame(frame);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(pos));
}

}  // namespace Gateway::Dnp3Stack
