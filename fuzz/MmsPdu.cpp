// An MMS PDU from an IED through the PDU decoder and then the decoder the client applies to its
// body: the initiate response, the response of its service, or the information report.
#include "FuzzSupport.h"

#include "mmsstack/MmsPdu.h"
#include "mmsstack/MmsReports.h"
#include "mmsstack/MmsServices.h"

using namespace Gateway::MmsStack;

// Decodes the whole input as one PDU, then lets the kind and service found there choose the single
// body decoder that runs. The results of that second stage are ignored, because a rejected body is
// an ordinary outcome; a run fails only by crashing or by a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MmsPdu pdu;
    std::string error;
    // The kind, service and body are used only after a successful decode, so rejected input ends
    // here.
    if (!DecodeMmsPdu(ByteView(data, size), pdu, error)) return 0;
    const ByteView body = pdu.body;
    if (pdu.kind == MmsPdu::Kind::InitiateResponse) {
        InitiateGrant grant;
        DecodeInitiateResponse(body, grant, error);
    } else if (pdu.kind == MmsPdu::Kind::Unconfirmed) {
        InformationReport report;
        DecodeInformationReport(body, report, error);
    } else if (pdu.kind == MmsPdu::Kind::ConfirmedResponse) {
        // Each case needs its own braces: without them, a jump to a later label would cross the
        // initialisation of an earlier result object, which C++ forbids.
        switch (pdu.service) {
            case Service::kIdentify: { Identity v; DecodeIdentifyResponse(body, v); break; }
            case Service::kGetNameList: { NameList v; DecodeGetNameListResponse(body, v); break; }
            case Service::kRead: { std::vector<AccessResult> v; DecodeReadResponse(body, v); break; }
            case Service::kWrite: { std::vector<int> v; DecodeWriteResponse(body, v); break; }
            case Service::kGetVariableAccessAttributes: { VariableAttributes v; DecodeGetVariableAccessAttributesResponse(body, v); break; }
            case Service::kGetNamedVariableListAttributes: { ListAttributes v; DecodeGetNamedVariableListAttributesResponse(body, v); break; }
            case Service::kDeleteNamedVariableList: { uint32_t m, d; DecodeDeleteNamedVariableListResponse(body, m, d); break; }
            case Service::kFileDirectory: { FileDirectory v; DecodeFileDirectoryResponse(body, v); break; }
            case Service::kFileOpen: { FileOpened v; DecodeFileOpenResponse(body, v); break; }
            case Service::kFileRead: { FileChunk v; DecodeFileReadResponse(body, v); break; }
            // A service with no case above ends without its body being decoded.
            default: break;
        }
    }
    return 0;
}
