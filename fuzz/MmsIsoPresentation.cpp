// A presentation PDU from an IED through the decoder the first byte chooses: the connect response,
// fully-encoded user data or the abort.
#include "FuzzSupport.h"

#include "mmsstack/IsoPresentation.h"

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    const ByteView in(data, size);
    std::string error;
    ByteView inner;
    switch (choice % 3) {
        case 0: {
            Iso::PresentationAccept accept;
            if (Iso::DecodeConnectResponse(in, accept, error)) inner = accept.acsePdu;
            break;
        }
        case 1: {
            int64_t context = 0;
            Iso::DecodeUserData(in, context, inner, error);
            break;
        }
        default: Iso::DecodeAbortPpdu(in, inner, error); break;
    }
    if (inner.size > 0 && (inner.data < data || inner.end() > data + size)) __builtin_trap();
    return 0;
}
