// The OPC UA binary decoders: the first two input bytes choose one of the generated
// structures (requests, responses and their parts), the rest is decoded as it and encoded
// back; the same bytes are decoded as a Variant and as a DataValue.
#include "FuzzSupport.h"

#include "uastack/DecodeAny.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size < 2) return 0;
    const auto& names = Gateway::OpcUaStack::StructureNames();
    const std::string& name = names[(size_t(data[0]) << 8 | data[1]) % names.size()];
    std::vector<uint8_t> out;
    lumox::test::uastack::DecodeAny(name, std::vector<uint8_t>(data + 2, data + size), out);
    return 0;
}
