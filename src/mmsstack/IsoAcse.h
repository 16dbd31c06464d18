#pragma once
// The association control service element as an initiator needs it: AARQ with the MMS
// application context and the called addressing, AARE, release (RLRQ, RLRE) and abort (ABRT).
// Pure codecs.
#include "mmsstack/Ber.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Gateway::MmsStack::Iso {

// The called application entity's title and identifiers. The AP title's arcs are written as
// they are, one subidentifier each; without arcs, none of the four is sent.
struct CalledEntity {
    std::vector<int32_t> apTitle;
    int32_t aeQualifier = 0;
    int32_t apInvocationId = 0;
    int32_t aeInvocationId = 0;
};

// False when an arc is negative.
bool ValidApTitle(const std::vector<int32_t>& arcs);

// Wraps the MMS PDU that w holds (the initiate request) into an AARQ.
void WrapAarq(BerWriter& w, const CalledEntity& called);

struct Aare {
    int64_t result = -1;      // 0 accepted, 1 rejected permanently, 2 rejected transiently
    int64_t diagnostic = -1;  // the source's diagnostic, when given
    ByteView mmsPdu;          // the initiate response or error, when given
};
bool DecodeAare(ByteView pdu, Aare& out, std::string& error);

// Release request and response, abort; the reason and abort source are 0 (normal, service user).
void PutReleaseRequest(BerWriter& w);
void PutAbort(BerWriter& w);

enum class AcsePduKind { Other, ReleaseRequest, ReleaseResponse, Abort };
// The kind of an ACSE PDU that comes during the association; false when it is malformed.
bool DecodeAcseKind(ByteView pdu, AcsePduKind& kind, std::string& error);

}  // namespace Gateway::MmsStack::Iso
