// An IED's type description and value text of a data object through the IEC 61850 client's
// value walker. The input is the description, a NUL, then the value text; a first byte below 8
// is an element count (the walk of an array's elements under a prefix) instead of part of the
// description.
#include "FuzzSupport.h"

#include "iec61850/ValueWalker.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("fuzz.iec61850walker");
    unsigned count = 0;
    if (size > 0 && data[0] < 8) {
        count = data[0];
        ++data;
        --size;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string description = input.substr(0, split);
    const std::string value = split == std::string::npos ? std::string() : input.substr(split + 1);
    Gateway::Protocol::Iec61850::LeafTexts values, types;
    Gateway::Protocol::Iec61850::BuildObjectValues(count == 0 ? "LD0/GGIO1$ST$Ind1" : "[]", description.c_str(),
                                                   value.c_str(), count, count == 0 ? nullptr : "LD0/GGIO1$ST$Arr",
                                                   &values, &types, logger);
    if (values.size() != types.size()) __builtin_trap();
    for (const auto& leaf : values)
        if (leaf.first.size() > 511 || leaf.second.size() > 4095) __builtin_trap();
    return 0;
}
