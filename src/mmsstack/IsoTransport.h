#pragma once
// ISO transport over TCP (RFC 1006): TPKT packets framing the TPDUs of the connection-oriented
// transport protocol, class 0 (connection request and confirm, data, disconnect request, error).
// Pure codecs: no sockets, no clock.
#include "mmsstack/Ber.h"

#include <cstdint>
#include <string>

namespace Gateway::MmsStack::Iso {

constexpr size_t kTpktHeaderSize = 4;
constexpr size_t kMaxTpktSize = 65535;

// Takes the TPDUs out of the byte stream of one TCP connection.
class TpktFramer {
public:
    enum class Result { Tpdu, NeedMore, Malformed };
    // Appends received bytes.
    void Add(const uint8_t* bytes, size_t n);
    // The next whole TPDU (valid until the next Add or Next); Malformed for a header that is not
    // version 3 or whose length cannot hold a TPDU, after which the stream cannot be trusted.
    Result Next(ByteView& tpdu, std::string& error);
    size_t Buffered() const { return buffer_.size() - start_; }

private:
    Bytes buffer_;
    size_t start_ = 0;
};

// Prepends the TPKT header to a TPDU of at most kMaxTpktSize - 4 bytes.
void PrependTpktHeader(BerWriter& w);

namespace Tpdu {
constexpr uint8_t kConnectRequest = 0xE0;
constexpr uint8_t kConnectConfirm = 0xD0;
constexpr uint8_t kDisconnectRequest = 0x80;
constexpr uint8_t kData = 0xF0;
constexpr uint8_t kError = 0x70;
}  // namespace Tpdu

// TPDU size codes: 7 (128 bytes) to 11 (2048 bytes) in class 0.
constexpr uint8_t kDefaultTpduSizeCode = 7;
constexpr uint8_t kProposedTpduSizeCode = 11;
inline size_t TpduSizeOf(uint8_t code) { return size_t(1) << code; }

struct TransportPdu {
    uint8_t type = 0;  // Tpdu::k...
    uint16_t destinationReference = 0;
    uint16_t sourceReference = 0;
    uint8_t classOption = 0;
    uint8_t reason = 0;          // disconnect reason, reject cause of an error TPDU
    bool endOfTsdu = false;      // data: the last TPDU of its TSDU
    uint8_t tpduSizeCode = 0;    // 0 when the parameter is absent
    Bytes callingSelector, calledSelector;
    ByteView userData;           // data TPDUs
};

// Decodes one TPDU; every parameter is bounded by the header length and the header by the
// TPDU. Types other than the five of class 0 are malformed here.
bool DecodeTpdu(ByteView tpdu, TransportPdu& out, std::string& error);

// A connection request of class 0 proposing the TPDU size, with calling and called selectors
// when they are not empty.
Bytes EncodeConnectRequest(uint16_t sourceReference, const Bytes& callingSelector, const Bytes& calledSelector,
                           uint8_t tpduSizeCode);
// The header of a data TPDU in front of what w holds.
void PrependDataHeader(BerWriter& w, bool endOfTsdu);

}  // namespace Gateway::MmsStack::Iso
