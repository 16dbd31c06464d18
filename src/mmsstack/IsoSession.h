#pragma once
// The session protocol's kernel as a calling entity needs it (version 2, duplex): connect,
// accept, refuse, data transfer with its give-tokens prefix, finish, disconnect and abort SPDUs.
// Pure codecs.
#include "mmsstack/Ber.h"

#include <cstdint>
#include <string>

namespace Gateway::MmsStack::Iso {

namespace Spdu {
constexpr uint8_t kDataTransfer = 1;  // also give-tokens, which comes first in a TSDU of data
constexpr uint8_t kNotFinished = 8;
constexpr uint8_t kFinish = 9;
constexpr uint8_t kDisconnect = 10;
constexpr uint8_t kRefuse = 12;
constexpr uint8_t kConnect = 13;
constexpr uint8_t kAccept = 14;
constexpr uint8_t kAbort = 25;
constexpr uint8_t kAbortAccept = 26;
}  // namespace Spdu

struct SessionPdu {
    uint8_t type = 0;  // Spdu::k...
    uint8_t version = 0;      // accept: the version chosen (bit 1: version 1, bit 2: version 2)
    uint8_t refuseReason = 0;
    ByteView userData;        // the presentation PDU it carries, if any
};

// Decodes the SPDU(s) of one TSDU: a give-tokens SPDU followed by a data transfer SPDU, or one
// SPDU of another kind. Every parameter is bounded by its SPDU and the SPDU by the TSDU.
bool DecodeSpdu(ByteView tsdu, SessionPdu& out, std::string& error);

// A connect SPDU carrying the user data (at most 10240 bytes in version 2).
Bytes EncodeConnect(const Bytes& callingSelector, const Bytes& calledSelector, ByteView userData);
// Give-tokens and data transfer headers in front of what w holds.
void PrependDataTransfer(BerWriter& w);
// Finish (release) or abort around what w holds (the presentation PDU); abort tells the peer
// that the transport connection is released.
void WrapFinishSpdu(BerWriter& w);
void WrapAbortSpdu(BerWriter& w);

}  // namespace Gateway::MmsStack::Iso
