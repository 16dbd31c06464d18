#pragma once
// One IEC 60870-5-101/104 ASDU being received, built or relayed: its octets (at most 249) and
// its length, 0 for an empty ASDU.
#include <array>
#include <cstdint>

class C101Data {
public:
    static constexpr uint32_t kMaxLength = 249;
    static uint32_t GetMaxLength() { return kMaxLength; }

    uint8_t* GetBuffer() { return buffer_.data(); }
    const uint8_t* GetBuffer() const { return buffer_.data(); }
    uint32_t GetLength() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }
    void Clear() { length_ = 0; }

private:
    // Room for the largest ASDU and the three octets a builder may run past it.
    std::array<uint8_t, 252> buffer_{};
    uint32_t length_ = 0;
};
