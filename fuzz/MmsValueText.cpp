// Value texts from a provider client through the encoder that builds MMS Data for a write; what
// it accepts must be well-formed Data that the decoder reads back.
#include "FuzzSupport.h"

#include "mmsstack/ValueText.h"

#include <cstring>

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = lumox::fuzz::Text(data, size);
    BerWriter w;
    w.PutByte(0x42);
    const size_t n = EncodeValueText(w, text.c_str(), std::strlen(text.c_str()));
    if (w.Size() != n + 1 || w.Data()[n] != 0x42) __builtin_trap();
    BerReader r(ByteView(w.Data(), n));
    BerToken t;
    while (!r.AtEnd()) {
        if (!r.Next(t)) __builtin_trap();
        (void)DecodeValueText(t.whole);
    }
    return 0;
}
