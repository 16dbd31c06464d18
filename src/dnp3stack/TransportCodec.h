#pragma once
// Transport function: splits an application fragment into link-frame-sized segments and joins
// received segments back into fragments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Gateway::Dnp3Stack {

constexpr size_t kTransportMaxPayload = 249;  // user bytes per segment after the header octet
constexpr uint8_t kTransportFin = 0x80;
constexpr uint8_t kTransportFir = 0x40;

// The segments of one fragment, each with its header octet; seq is the sequence of the first
// segment and is advanced past the last one (6 bits).
std::vector<std::vector<uint8_t>> SegmentFragment(const uint8_t* data, size_t length, uint8_t& seq);
inline std::vector<std::vector<uint8_t>> SegmentFragment(const std::vector<uint8_t>& data, uint8_t& seq) {
    return SegmentFragment(data.data(), data.size(), seq);
}

struct TransportStats {
    uint64_t fragments = 0;
    uint64_t droppedSegments = 0;  // empty, out of sequence, no first segment, or overflow
};

// Joins segments: a first segment starts a new fragment (a half-received one is dropped), each
// following segment must carry the next sequence number, and a fragment larger than the limit is
// dropped.
class TransportReassembler {
public:
    explicit TransportReassembler(size_t maxFragment = 2048) : max_(maxFragment) {}
    // The complete fragment when this segment ends one.
    std::optional<std::vector<uint8_t>> Receive(const uint8_t* segment, size_t length);
    void Reset() { active_ = false; buffer_.clear(); }
    const TransportStats& Stats() const { return stats_; }

private:
    size_t max_;
    bool active_ = false;
    uint8_t expectedSeq_ = 0;
    std::vector<uint8_t> buffer_;
    TransportStats stats_;
};

}  // namespace Gateway::Dnp3Stack
