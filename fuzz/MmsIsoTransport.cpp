// A byte stream from an IED through the TPKT framer and the transport TPDU decoder, as the MMS
// client's connection reads it (in pieces whose sizes the first byte chooses).
#include "FuzzSupport.h"

#include "mmsstack/IsoTransport.h"

#include <algorithm>
#include <string>

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t piece = 0;
    if (!lumox::fuzz::TakeChoice(data, size, piece)) return 0;
    Iso::TpktFramer framer;
    std::string error;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min<size_t>(size - at, 1 + piece);
        framer.Add(data + at, n);
        at += n;
        ByteView tpdu;
        Iso::TpktFramer::Result r;
        while ((r = framer.Next(tpdu, error)) == Iso::TpktFramer::Result::Tpdu) {
            Iso::TransportPdu decoded;
            if (Iso::DecodeTpdu(tpdu, decoded, error) && decoded.userData.size > tpdu.size) __builtin_trap();
        }
        if (r == Iso::TpktFramer::Result::Malformed) break;
    }
    return 0;
}
