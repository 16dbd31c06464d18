// The JSON states a redundant partner sends for the IEC 60870-5 link: an ASDU (C101Data), a port
// buffer's counters and the 104 link's buffers. A text that is refused must leave each as it was;
// one that is taken must come back the same when written and read again.
#include "FuzzSupport.h"

#include <stdexcept>
#include <string>

#include "iec60870/C101Data.h"
#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/CPortBuffer.h"

namespace {

// Reads the text into a fresh object (make) with read and checks the rule on what write gives.
template <class Make, class Read, class Write>
void Check(const std::string& text, Make make, Read read, Write write) {
    auto object = make();
    const std::string before = write(*object);
    try {
        read(*object, text);
    } catch (const std::exception&) {
        if (write(*object) != before) __builtin_trap();
        return;
    }
    const std::string taken = write(*object);
    auto again = make();
    read(*again, taken);
    if (write(*again) != taken) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Check(
        text, [] { return std::make_unique<C101Data>(); },
        [](C101Data& d, const std::string& t) { d.FromJsonString(t); }, [](C101Data& d) { return d.ToJsonString(); });
    Check(
        text, [] { return std::make_unique<CPortBuffer>(16, 16, 0, 0); },
        [](CPortBuffer& b, const std::string& t) { b.FromJson(t); }, [](CPortBuffer& b) { return b.ToJsonString(); });
    // The link reads both its own state and its port buffers'.
    auto link = [] { return std::make_unique<CIec104LinkLayer>(15000, 10000, 20000, false, 3, 2, true); };
    auto readLink = [](CIec104LinkLayer& l, const std::string& t) { l.FromJson(t); };
    Check(text, link, readLink, [](CIec104LinkLayer& l) { return l.ToJsonString(); });
    Check(text, link, readLink, [](CIec104LinkLayer& l) { return l.GetPortBuffer(0)->ToJsonString(); });
    return 0;
}
