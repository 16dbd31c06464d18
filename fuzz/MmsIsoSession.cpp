// A TSDU from an IED through the session SPDU decoder of the MMS client.
#include "FuzzSupport.h"

#include "mmsstack/IsoSession.h"

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Iso::SessionPdu spdu;
    std::string error;
    if (Iso::DecodeSpdu(ByteView(data, size), spdu, error) &&
        (spdu.userData.size > size || (spdu.userData.size > 0 && (spdu.userData.data < data ||
                                                                 spdu.userData.end() > data + size))))
        __builtin_trap();
    return 0;
}
