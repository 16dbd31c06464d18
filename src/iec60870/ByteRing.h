#pragma once
// A fixed ring of bytes, oldest first. It never overwrites: an append that does not fit is
// refused whole, so a stream is never spliced.
#include <cstdint>
#include <cstring>
#include <vector>

namespace iec60870 {

class ByteRing {
public:
    // A capacity of 0 holds one byte.
    explicit ByteRing(uint32_t capacity) : bytes_(capacity != 0 ? capacity : 1) {}

    uint32_t Capacity() const { return static_cast<uint32_t>(bytes_.size()); }
    uint32_t Count() const { return count_; }
    uint32_t Free() const { return Capacity() - count_; }
    bool IsEmpty() const { return count_ == 0; }

    // The byte at that offset from the oldest; the offset is taken modulo the capacity.
    uint8_t Peek(uint32_t offset) const { return bytes_[(head_ + offset % Capacity()) % Capacity()]; }
    // Copies n bytes from that offset from the oldest (offset + n at most the count) into out.
    void Copy(uint32_t offset, uint8_t* out, uint32_t n) const {
        const uint32_t start = (head_ + offset) % Capacity();
        const uint32_t first = n < Capacity() - start ? n : Capacity() - start;
        std::memcpy(out, bytes_.data() + start, first);
        std::memcpy(out + first, bytes_.data(), n - first);
    }
    // Appends all bytes, or none when they do not fit.
    bool Append(const uint8_t* data, uint32_t length) {
        if (length > Free()) return false;
        const uint32_t end = (head_ + count_) % Capacity();
        const uint32_t first = length < Capacity() - end ? length : Capacity() - end;
        std::memcpy(bytes_.data() + end, data, first);
        std::memcpy(bytes_.data(), data + first, length - first);
        count_ += length;
        return true;
    }
    // Removes min(n, count) bytes from the front.
    void Drop(uint32_t n) {
        if (n > count_) n = count_;
        head_ = (head_ + n) % Capacity();
        count_ -= n;
        if (count_ == 0) head_ = 0;
    }
    // Moves up to max bytes, oldest first, into out; how many.
    uint32_t Take(uint8_t* out, uint32_t max) {
        const uint32_t n = max < count_ ? max : count_;
        Copy(0, out, n);
        Drop(n);
        return n;
    }
    void Clear() { Drop(count_); }

private:
    std::vector<uint8_t> bytes_;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

}  // namespace iec60870
