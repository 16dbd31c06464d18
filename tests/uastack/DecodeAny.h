#pragma once
// The same bytes through the decoders a peer's message reaches: the named generated structure
// (encoded back into out when it decodes), a Variant and a DataValue. Used by the fuzz test and
// the fuzz program of the binary encoding.
#include "uastack/Binary.h"
#include "uastack/Structures.h"
#include "uastack/Types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumox::test::uastack {

// True when the structure decoded; a DecodeError of any decoder is a refusal, anything else
// escapes.
inline bool DecodeAny(const std::string& name, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
    using namespace Gateway::OpcUaStack;
    bool decoded = false;
    try {
        decoded = RoundTripStructure(name, bytes, out);
    } catch (const DecodeError&) {
    }
    try {
        DecodeAll<Variant>(bytes);
    } catch (const DecodeError&) {
    }
    try {
        DecodeAll<DataValue>(bytes);
    } catch (const DecodeError&) {
    }
    return decoded;
}

}  // namespace lumox::test::uastack
