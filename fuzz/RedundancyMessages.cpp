// A text from the redundancy partner as the secondary's handlers take it (see RedundancyUnit.h):
// parsed, dispatched on its "TYPE" into the buffer its "bid" names or the latest values, then
// printed and mirrored back as the gateway does with what it took.
#include "RedundancyUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    static lumox::fuzz::RedundancyUnit unit;
    if (size > 65536) return 0;
    unit.Secondary(lumox::fuzz::Text(data, size));
    unit.Show();
    return 0;
}
