/*
 * Cuts an application fragment into transport segments and rebuilds fragments from received ones.
 * Both directions share a one-octet header: the FIR and FIN bits on top, a sequence number modulo
 * 64 below. The reassembler keeps the partial fragment between calls, so segments must reach it in
 * arrival order.
 */
#include "dnp3stack/TransportCodec.h"

namespace Gateway::Dnp3Stack {

std::vector<std::vector<uint8_t>> SegmentFragment(const uint8_t* data, size_t length, uint8_t& seq) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    // The body runs once even for length 0, giving a lone header octet with FIR and FIN set. 300
    // octets give payloads of 249 and 51.
    do {
        size_t chunk = std::min(kTransportMaxPayload, length - pos);
        std::vector<uint8_t> segment;
        segment.reserve(chunk + 1);
        uint8_t header = uint8_t(seq & 0x3F);
        if (pos == 0) header |= kTransportFir;
        if (pos + chunk == length) header |= kTransportFin;
        segment.push_back(header);
        segment.insert(segment.end(), data + pos, data + pos + chunk);
        out.push_back(std::move(segment));
        seq = uint8_t((seq + 1) & 0x3F);
        pos += chunk;
    } while (pos < length);
    return out;
}

std::optional<std::vector<uint8_t>> TransportReassembler::Receive(const uint8_t* segment, size_t length) {
    if (length < 1) {
        ++stats_.droppedSegments;
        return std::nullopt;
    }
    uint8_t header = segment[0];
    uint8_t seq = header & 0x3F;
    if (header & kTransportFir) {
        if (active_) ++stats_.droppedSegments;  // the half-received fragment
        active_ = true;
        buffer_.clear();
    } else if (!active_ || seq != expectedSeq_) {
        // A sequence break counts twice: the partial fragment here, this segment below.
        if (active_) ++stats_.droppedSegments;
        Reset();
        ++stats_.droppedSegments;
        return std::nullopt;
    }
    if (buffer_.size() + (length - 1) > max_) {
        Reset();
        ++stats_.droppedSegments;
        return std::nullopt;
    }
    buffer_.insert(buffer_.end(), segment + 1, segment + length);
    expectedSeq_ = uint8_t((seq + 1) & 0x3F);
    if (header & kTransportFin) {
        active_ = false;
        ++stats_.fragments;
        std::vector<uint8_t> out;
        out.swap(buffer_);
        return out;
    }
    return std::nullopt;
}

}  // namespace Gateway::Dnp3Stack
