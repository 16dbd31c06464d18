// MMS Data and TypeSpecification tokens from an IED through the value text decoder and the type
// describer, into outputs of every size the first byte chooses (the cut with its mark included).
#include "FuzzSupport.h"

#include "mmsstack/ValueText.h"

#include <cstring>
#include <vector>

using namespace Gateway::MmsStack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t capacity = data[0] == 0xFF ? 4096 : 1 + data[0];
    const ByteView token(data + 1, size - 1);
    std::vector<char> out(capacity, 'x');
    out[0] = '\0';
    int accessError = -1;
    DecodeValueText(token, out.data(), capacity, &accessError);
    if (strnlen(out.data(), capacity) >= capacity) __builtin_trap();
    out[0] = '\0';
    AppendTypeDescription(token, out.data(), capacity);
    if (strnlen(out.data(), capacity) >= capacity) __builtin_trap();
    return 0;
}
