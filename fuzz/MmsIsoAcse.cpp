// An ACSE PDU from an IED through the AARE decoder and the decoder of the PDUs that come during
// an association.
#include "FuzzSupport.h"

#include "mmsstack/IsoAcse.h"

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView in(data, size);
    std::string error;
    Iso::Aare aare;
    if (Iso::DecodeAare(in, aare, error) && aare.mmsPdu.size > 0 &&
        (aare.mmsPdu.data < data || aare.mmsPdu.end() > data + size))
        __builtin_trap();
    Iso::AcsePduKind kind;
    Iso::DecodeAcseKind(in, kind, error);
    return 0;
}
