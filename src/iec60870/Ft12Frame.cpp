/*
 * Recognises and builds FT1.2 link frames in plain byte buffers. Scan chooses the frame form by
 * the first byte, waits until the whole frame is there, has Checked test its end byte and sum, and
 * only then fills in control, address and ASDU position. The two build functions write the same
 * layouts in reverse, sharing the checksum and address helpers. Nothing is kept between calls
 * except the expected bit in FrameCountBit.
 */
#include "iec60870/Ft12Frame.h"

#include <cstring>

namespace ft12 {

const char* RefusalText(Status status) {
    switch (status) {
        case Status::BadHeader: return "length";
        case Status::BadEnd: return "end byte";
        case Status::BadChecksum: return "checksum";
        default: return "form";
    }
}

uint8_t Checksum(const uint8_t* bytes, uint32_t count) {
    // The sum wraps at 8 bits: FF + 02 gives 01.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

namespace {

// With two octets, the bytes 34 12 read as 0x1234.
uint32_t ReadAddress(const uint8_t* at, uint32_t octets) {
    return octets == 2 ? static_cast<uint32_t>(at[0] | (at[1] << 8)) : at[0];
}

void WriteAddress(uint8_t* at, uint32_t address, uint32_t octets) {
    at[0] = static_cast<uint8_t>(address & 0xFF);
    if (octets == 2) at[1] = static_cast<uint8_t>((address >> 8) & 0xFF);
}

Frame With(Status status) {
    Frame frame;
    frame.status = status;
    return frame;
}

// The end byte and the sum of a complete frame whose checked part (C to the last ASDU octet)
// starts at from and is n long.
Frame Checked(const uint8_t* bytes, uint32_t from, uint32_t n, Status good) {
    // The sum lies at from + n and the end byte behind it, so the caller must have made sure the
    // frame is complete. The end byte is tested first: a frame with both wrong is reported as
    // BadEnd.
    if (bytes[from + n + 1] != kEnd) return With(Status::BadEnd);
    if (Checksum(bytes + from, n) != bytes[from + n]) return With(Status::BadChecksum);
    return With(good);
}

}  // namespace

// No index reaches beyond the kMaxFrame bytes the buffer may be limited to, even when count is
// larger: the longest frame is 255 + 6 = 261 bytes.
Frame Scan(const uint8_t* bytes, uint32_t count, uint32_t addressLength) {
    if (count == 0) return With(Status::Empty);
    const uint32_t octets = AddressOctets(addressLength);
    switch (bytes[0]) {
        case kSingleChar: {
            Frame frame = With(Status::Single);
            frame.length = 1;
            return frame;
        }
        case kFixedStart: {
            const uint32_t length = FixedLength(octets);
            if (count < length) return With(Status::Incomplete);
            Frame frame = Checked(bytes, 1, 1 + octets, Status::Fixed);
            if (frame.status != Status::Fixed) return frame;
            frame.length = length;
            frame.control = bytes[1];
            frame.address = ReadAddress(bytes + 2, octets);
            return frame;
        }
        case kVariableStart: {
            if (count < 4) return With(Status::Incomplete);
            const uint32_t l = bytes[1];
            // The lower limit for L also keeps the ASDU length below from wrapping under zero.
            if (bytes[2] != l || bytes[3] != kVariableStart || l < 1 + octets) return With(Status::BadHeader);
            // Six bytes are not counted by L: the four of the header, the sum and the end byte.
            if (count < l + 6) return With(Status::Incomplete);
            Frame frame = Checked(bytes, 4, l, Status::Variable);
            if (frame.status != Status::Variable) return frame;
            frame.length = l + 6;
            frame.control = bytes[4];
            frame.address = ReadAddress(bytes + 5, octets);
            // With L = 9 and a one-octet address the frame is 15 bytes long, and its ASDU starts
            // at 6 and has 9 - 1 - 1 = 7 bytes.
            frame.asduOffset = 5 + octets;
            frame.asduLength = l - 1 - octets;
            return frame;
        }
        default: return With(Status::Noise);
    }
}

// Control 49 and address 1 in one octet give 10 49 01 4A 16. Higher address bits than the octets
// hold are dropped.
uint32_t BuildFixed(uint8_t* out, uint8_t control, uint32_t address, uint32_t addressLength) {
    const uint32_t octets = AddressOctets(addressLength);
    out[0] = kFixedStart;
    out[1] = control;
    WriteAddress(out + 2, address, octets);
    out[2 + octets] = Checksum(out + 1, 1 + octets);
    out[3 + octets] = kEnd;
    return FixedLength(octets);
}

uint32_t BuildVariable(uint8_t* out, uint8_t control, uint32_t address, uint32_t addressLength, const uint8_t* asdu,
                       uint32_t asduLength) {
    const uint32_t octets = AddressOctets(addressLength);
    // This limit (253 bytes for one address octet, 252 for two) keeps L within its single byte.
    if (asduLength > MaxAsdu(octets)) return 0;
    const uint32_t l = 1 + octets + asduLength;
    out[0] = kVariableStart;
    out[1] = static_cast<uint8_t>(l);
    out[2] = static_cast<uint8_t>(l);
    out[3] = kVariableStart;
    out[4] = control;
    WriteAddress(out + 5, address, octets);
    // memmove lets the ASDU already lie in out, as long as it starts no earlier than its final
    // place; the header before it has been written by now.
    if (asduLength != 0) std::memmove(out + 5 + octets, asdu, asduLength);
    out[4 + l] = Checksum(out + 4, l);
    out[5 + l] = kEnd;
    return l + 6;
}

// From the undetermined state a frame with bit 1 is accepted and 0 is expected next. The same
// frame again is refused as a repetition, and 0 stays expected.
bool FrameCountBit::Accept(uint8_t control) {
    if ((control & kFcv) == 0) {
        expected_ = kUndetermined;
        return true;
    }
    const uint8_t bit = (control & kFcb) != 0 ? 1 : 0;
    if (expected_ != kUndetermined && bit != expected_) return false;
    expected_ = static_cast<uint8_t>(bit ^ 1);
    return true;
}

}  // namespace ft12
