/*
 * Implements the parts of a byte buffer that need only Push, at, Size and Capacity, so a ring, a
 * mask or a window gets them through its own overrides. Writers append at the end with Push, and
 * readers look up positions with at and remove nothing. The byte order helpers differ in how a
 * byte's index maps to its shift.
 */
#include "port/Buffer.h"

namespace Gateway::Port {

const char* const kNoLockText = "Circularbuffer cannot be used without ThreadSafeBuffer";

void Buffer::Append(const Buffer& other) {
    // The size is read once, so the loop ends even when a buffer is appended to itself.
    const uint32_t size = other.Size();
    for (uint32_t i = 0; i < size; ++i) Push(static_cast<uint8_t>(other.at(i)));
}

BufferMutex& Buffer::GetMutex() { throw std::logic_error(kNoLockText); }

void Buffer::Print(std::ostream& os) const { os << "Size: " << Size() << "/" << Capacity(); }

std::ostream& operator<<(std::ostream& os, const Buffer& buffer) {
    buffer.Print(os);
    return os;
}

namespace {
uint32_t ShiftedByte(uint64_t value, uint32_t shift) {
    return shift >= 64 ? 0 : static_cast<uint32_t>((value >> shift) & 0xFF);
}
}  // namespace

// The highest byte goes first: 0x1234 with count 3 uses the shifts 16, 8 and 0 and pushes 00 12
// 34. A count above 4 pushes leading zeros.
void Buffer::PutUIntBE(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t shift = 8 * (count - 1 - i);
        Push(static_cast<uint8_t>(shift >= 32 ? 0 : ShiftedByte(value, shift)));
    }
}

uint32_t Buffer::GetUIntBE(uint32_t position, uint32_t count) const {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = (value << 8) | (at(position + i) & 0xFF);
    return value;
}

void Buffer::PutUIntLE(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t shift = 8 * i;
        Push(static_cast<uint8_t>(shift >= 32 ? 0 : ShiftedByte(value, shift)));
    }
}

uint32_t Buffer::GetUIntLE(uint32_t position, uint32_t count) const {
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t shift = 8 * i;
        // Shifting a 32-bit value by 32 or more is undefined, so bytes past the fourth are
        // skipped.
        if (shift < 32) value |= (at(position + i) & 0xFF) << shift;
    }
    return value;
}

uint64_t Buffer::GetUInt64BE(uint32_t position, uint32_t count) const {
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = (value << 8) | (at(position + i) & 0xFF);
    return value;
}

// Bytes 33 44 11 22 (hex) give 0x11223344.
uint32_t Buffer::GetUInt32WordSwapped(uint32_t position) const {
    uint32_t b0 = at(position) & 0xFF, b1 = at(position + 1) & 0xFF;
    uint32_t b2 = at(position + 2) & 0xFF, b3 = at(position + 3) & 0xFF;
    return (b2 << 24) | (b3 << 16) | (b0 << 8) | b1;
}

uint32_t Buffer::GetUInt32ByteSwapped(uint32_t position) const {
    uint32_t b0 = at(position) & 0xFF, b1 = at(position + 1) & 0xFF;
    uint32_t b2 = at(position + 2) & 0xFF, b3 = at(position + 3) & 0xFF;
    return (b1 << 24) | (b0 << 16) | (b3 << 8) | b2;
}

void Buffer::PutUInt32ByteSwapped(uint32_t value) {
    Push(static_cast<uint8_t>(value >> 8));
    Push(static_cast<uint8_t>(value));
    Push(static_cast<uint8_t>(value >> 24));
    Push(static_cast<uint8_t>(value >> 16));
}

void ConcatBufferView::ReadOnly() { throw std::logic_error("ConcatBufferView is read-only"); }

std::ostream& operator<<(std::ostream& os, const IoBuffer& buffers) {
    return os << "in: " << *buffers.GetIn() << " out: " << *buffers.GetOut();
}

// 2345678 gives {345, 678} and -1500 gives {-1, -500}: whole seconds drop out and both parts carry
// the sign.
std::pair<int64_t, int64_t> SplitMicroseconds(int64_t microseconds) {
    int64_t rest = microseconds % 1000000;  // keeps the sign of the count
    return {rest / 1000, rest % 1000};
}

}  // namespace Gateway::Port
