#pragma once
// The presentation protocol in normal mode as a calling entity needs it: the connect PPDU with
// the ACSE and MMS abstract syntaxes in basic encoding, its accept and refuse, fully-encoded user
// data, and the user abort. Pure codecs.
#include "mmsstack/Ber.h"

#include <cstdint>
#include <string>

namespace Gateway::MmsStack::Iso {

// Presentation context identifiers this client proposes.
constexpr int64_t kAcseContext = 1;
constexpr int64_t kMmsContext = 3;

// Wraps what w holds (one PDU of the context) into fully-encoded user data.
void WrapUserData(BerWriter& w, int64_t context);
// The PDU of fully-encoded user data with one presentation data value.
bool DecodeUserData(ByteView userData, int64_t& context, ByteView& pdu, std::string& error);

// Wraps the AARQ that w holds into a connect PPDU with the two contexts.
void WrapConnectPpdu(BerWriter& w, const Bytes& callingSelector, const Bytes& calledSelector);

struct PresentationAccept {
    bool accepted = false;       // false: a refusal (CPR)
    bool acseContextAccepted = false, mmsContextAccepted = false;
    ByteView acsePdu;            // the AARE, when the PPDU carries one
};
bool DecodeConnectResponse(ByteView ppdu, PresentationAccept& out, std::string& error);

// Wraps the ABRT that w holds into an abort PPDU of normal mode.
void WrapAbortPpdu(BerWriter& w);
// The ACSE PDU of an abort PPDU, if any (empty for a provider abort).
bool DecodeAbortPpdu(ByteView ppdu, ByteView& acsePdu, std::string& error);

}  // namespace Gateway::MmsStack::Iso
