/*
 * Cuts a TCP byte stream into TPDUs and codes the TPDUs themselves. On receipt bytes go through
 * Add, Next yields one TPDU as a view into the framer's buffer, and DecodeTpdu splits it;
 * selectors are copied out, but user data stays a view. For sending, PrependDataHeader comes first
 * and PrependTpktHeader second, since each writes in front of what the writer holds. Only the
 * framer keeps state between calls.
 */
#include "mmsstack/IsoTransport.h"

#include <cstring>

namespace Gateway::MmsStack::Iso {

namespace {

constexpr uint8_t kParamTpduSize = 0xC0;
constexpr uint8_t kParamCallingTsap = 0xC1;
constexpr uint8_t kParamCalledTsap = 0xC2;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The variable part of a connection TPDU: parameter code, length, value, each within the header.
bool DecodeParameters(ByteView v, TransportPdu& out, std::string& error) {
    size_t i = 0;
    while (i < v.size) {
        if (v.size - i < 2) return Fail(error, "COTP parameter header cut short");
        const uint8_t code = v[i], length = v[i + 1];
        if (length > v.size - i - 2) return Fail(error, "COTP parameter longer than its header");
        const uint8_t* value = v.data + i + 2;
        switch (code) {
            case kParamTpduSize:
                // The length is tested first, so value[0] is read only when it exists. Codes 7 to
                // 13 mean 128 to 8192 bytes.
                if (length != 1 || value[0] < 7 || value[0] > 13) return Fail(error, "COTP TPDU size invalid");
                out.tpduSizeCode = value[0];
                break;
            case kParamCallingTsap: out.callingSelector.assign(value, value + length); break;
            case kParamCalledTsap: out.calledSelector.assign(value, value + length); break;
            default: break;  // parameters of other classes are ignored
        }
        i += 2 + size_t(length);
    }
    return true;
}

}  // namespace

void TpktFramer::Add(const uint8_t* bytes, size_t n) {
    // Consumed bytes stay in front until a later Add. They are dropped when nothing else is left,
    // or once they exceed 64 KiB, so that a partial packet is not moved at every read.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + n);
}

TpktFramer::Result TpktFramer::Next(ByteView& tpdu, std::string& error) {
    const size_t left = Buffered();
    if (left < kTpktHeaderSize) return Result::NeedMore;
    const uint8_t* p = buffer_.data() + start_;
    if (p[0] != 3) {
        error = "TPKT version " + std::to_string(p[0]) + " is not 3";
        return Result::Malformed;
    }
    // The length counts the header too: 03 00 00 16 is 22 bytes and gives an 18-byte TPDU.
    // NeedMore and Malformed leave start_ alone, so the next call looks at the same header again.
    const size_t length = Get16(p + 2);
    if (length < kTpktHeaderSize + 2) {  // a TPDU has at least its length and code octets
        error = "TPKT length " + std::to_string(length) + " cannot hold a TPDU";
        return Result::Malformed;
    }
    if (left < length) return Result::NeedMore;
    tpdu = ByteView(p + kTpktHeaderSize, length - kTpktHeaderSize);
    start_ += length;
    return Result::Tpdu;
}

void PrependTpktHeader(BerWriter& w) {
    // The total includes these four bytes, and the low byte goes first because each lands in
    // front: an 18-byte TPDU gets 03 00 00 16.
    const size_t total = w.Size() + kTpktHeaderSize;
    w.PutByte(uint8_t(total & 0xFF));
    w.PutByte(uint8_t(total >> 8));
    w.PutByte(0);
    w.PutByte(3);
}

bool DecodeTpdu(ByteView tpdu, TransportPdu& out, std::string& error) {
    out = TransportPdu{};
    if (tpdu.size < 2) return Fail(error, "COTP TPDU without header");
    const size_t li = tpdu[0];
    // The indicator counts the header octets after itself, hence at most size - 1; 255 is a
    // reserved value.
    if (li == 0 || li == 255 || li > tpdu.size - 1) return Fail(error, "COTP length indicator outside the TPDU");
    const uint8_t code = tpdu[1];
    const ByteView header(tpdu.data + 1, li);  // code octet onwards
    // The low four bits are dropped, so E1 counts as a connection request; a data TPDU must still
    // be exactly F0 below.
    out.type = (code & 0xF0) == Tpdu::kData ? Tpdu::kData : code & 0xF0;
    switch (out.type) {
        case Tpdu::kData:
            if (code != Tpdu::kData || li != 2) return Fail(error, "COTP data TPDU header is not that of class 0");
            out.endOfTsdu = (header[1] & 0x80) != 0;
            out.userData = ByteView(tpdu.data + 1 + li, tpdu.size - 1 - li);
            return true;
        case Tpdu::kConnectRequest:
        case Tpdu::kConnectConfirm:
            // Six octets hold the code, two references and the class; the check also keeps li - 6
            // from wrapping.
            if (li < 6) return Fail(error, "COTP connection TPDU header cut short");
            out.destinationReference = Get16(header.data + 1);
            out.sourceReference = Get16(header.data + 3);
            out.classOption = header[5];
            if (!DecodeParameters(ByteView(header.data + 6, li - 6), out, error)) return false;
            out.userData = ByteView(tpdu.data + 1 + li, tpdu.size - 1 - li);
            return true;
        case Tpdu::kDisconnectRequest:
            if (li < 6) return Fail(error, "COTP disconnect request header cut short");
            out.destinationReference = Get16(header.data + 1);
            out.sourceReference = Get16(header.data + 3);
            out.reason = header[5];
            return true;
        case Tpdu::kError:
            if (li < 4) return Fail(error, "COTP error TPDU header cut short");
            out.destinationReference = Get16(header.data + 1);
            out.reason = header[3];
            return true;
        default: return Fail(error, "COTP TPDU code not of class 0");
    }
}

Bytes EncodeConnectRequest(uint16_t sourceReference, const Bytes& callingSelector, const Bytes& calledSelector,
                           uint8_t tpduSizeCode) {
    // The length octet is filled in at the end. The destination reference is 0 because the peer
    // has not chosen one yet.
    Bytes out{0, Tpdu::kConnectRequest, 0, 0, uint8_t(sourceReference >> 8), uint8_t(sourceReference), 0};
    auto parameter = [&out](uint8_t code, const Bytes& value) {
        if (value.empty()) return;
        out.push_back(code);
        out.push_back(uint8_t(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    parameter(kParamCallingTsap, callingSelector);
    parameter(kParamCalledTsap, calledSelector);
    parameter(kParamTpduSize, Bytes{tpduSizeCode});
    // The length does not count itself: with two 2-byte selectors the TPDU has 7 + 4 + 4 + 3 = 18
    // bytes and this is 17. It stays below 255 only while both selectors together take at most 241
    // bytes.
    out[0] = uint8_t(out.size() - 1);
    return out;
}

void PrependDataHeader(BerWriter& w, bool endOfTsdu) {
    // Reads 02 F0 80 on the wire for the last TPDU of a TSDU and 02 F0 00 for an earlier one; the
    // 2 does not count the user data.
    w.PutByte(endOfTsdu ? 0x80 : 0x00);
    w.PutByte(Tpdu::kData);
    w.PutByte(2);
}

}  // namespace Gateway::MmsStack::Iso
