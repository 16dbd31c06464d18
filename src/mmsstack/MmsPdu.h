#pragma once
// MMS PDUs as a client sends and receives them: initiate, conclude, confirmed requests with
// their invoke identifiers, responses, errors, rejects and unconfirmed PDUs. Pure codecs; the
// service bodies are in MmsServices.h, information reports in MmsReports.h.
#include "mmsstack/Ber.h"
#include "mmsstack/MmsTypes.h"

#include <cstdint>
#include <string>

namespace Gateway::MmsStack {

// The tag of an MMS Identifier (a VisibleString).
constexpr uint8_t kIdentifier = 0x1A;

// Tag numbers of the confirmed services this client uses.
namespace Service {
constexpr uint32_t kGetNameList = 1;
constexpr uint32_t kIdentify = 2;
constexpr uint32_t kRead = 4;
constexpr uint32_t kWrite = 5;
constexpr uint32_t kGetVariableAccessAttributes = 6;
constexpr uint32_t kDefineNamedVariableList = 11;
constexpr uint32_t kGetNamedVariableListAttributes = 12;
constexpr uint32_t kDeleteNamedVariableList = 13;
constexpr uint32_t kFileOpen = 72;
constexpr uint32_t kFileRead = 73;
constexpr uint32_t kFileClose = 74;
constexpr uint32_t kFileDelete = 76;
constexpr uint32_t kFileDirectory = 77;
}  // namespace Service

// What the client proposes at initiate.
struct InitiateProposal {
    int32_t maxPduSize = 65000;
    int16_t maxOutstandingCalling = 5;
    int16_t maxOutstandingCalled = 5;
    int8_t nestingLevel = 10;
};

// What the server granted.
struct InitiateGrant {
    int32_t maxPduSize = 0;  // 0: the server gave none
    int32_t maxOutstandingCalling = 0;
    int32_t maxOutstandingCalled = 0;
    int32_t version = 0;
};

void PutInitiateRequest(BerWriter& w, const InitiateProposal& proposal);
bool DecodeInitiateResponse(ByteView body, InitiateGrant& out, std::string& error);

// Wraps the service request that w holds into a confirmed request with its invoke identifier.
void WrapConfirmedRequest(BerWriter& w, uint32_t invokeId);
void PutConcludeRequest(BerWriter& w);
// A reject of a PDU the client cannot take, naming its invoke identifier when it has one.
void PutReject(BerWriter& w, bool haveInvokeId, uint32_t invokeId, uint32_t reasonKind, int64_t reason);

struct MmsPdu {
    enum class Kind {
        ConfirmedRequest, ConfirmedResponse, ConfirmedError, Unconfirmed, Reject,
        InitiateResponse, InitiateError, ConcludeRequest, ConcludeResponse, ConcludeError, Other
    };
    Kind kind = Kind::Other;
    bool haveInvokeId = false;
    uint32_t invokeId = 0;
    uint32_t service = 0;  // tag number of the service element (confirmed and unconfirmed PDUs)
    ByteView body;         // content of the service element, of an initiate PDU or of an error
    // Errors: the class (tag number of errorClass) and code; rejects: the reason's kind and code.
    int64_t errorClass = -1, errorCode = -1;
};

// Decodes the frame of one PDU; the service body is only bounded here, its own decoder reads it.
bool DecodeMmsPdu(ByteView pdu, MmsPdu& out, std::string& error);

// "errorClass 7 code 2" and the like, for logs.
std::string ServiceErrorText(const MmsPdu& pdu);

// ObjectName: vmd-specific [0], domain-specific [1] and aa-specific [2] identifiers.
void PutObjectName(BerWriter& w, const ObjectName& name);
bool DecodeObjectName(const BerElement& element, ObjectName& out);

}  // namespace Gateway::MmsStack
