// Bytes from a SPA-bus relay as the master's receiver takes them from its port: the first byte
// sets the size of the reads (low 6 bits, 1 to 64) and whether a request is built before each
// read (top bit, which also resets the receiver as the cycle does after a time-out); every
// reply found is taken as the kind it reports.
#include "FuzzSupport.h"

#include <algorithm>

#include "masters/spabus/SpaBusFrames.h"

using namespace Gateway::Protocol::SpaBus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        lumox::fuzz::QuietLogging();
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 4096) return 0;
    const unsigned chunk = (data[0] & 0x3F) + 1u;
    const bool requests = (data[0] & 0x80) != 0;
    SpaBusFrames frames(log4cxx::Logger::getLogger("fuzz.spabus"));
    frames.ResetReceiver();
    unsigned char tx[kSpaFrameSize];
    unsigned txLen = 0;
    char slave[kSpaFrameSize];
    char text[kSpaFrameSize];
    for (size_t at = 1; at < size; at += chunk) {
        if (requests) {
            frames.BuildReadMessage("1", "1", "I", "1", 1 + (at % 15));
            frames.ResetReceiver();
        }
        const unsigned n = static_cast<unsigned>(std::min<size_t>(chunk, size - at));
        switch (frames.spabus_wait(data + at, n, tx, &txLen)) {
            case SPABUS_EVENT_MESSAGE_ACK: frames.TakeAck(slave); break;
            case SPABUS_EVENT_MESSAGE_NACK: frames.TakeNack(slave, text); break;
            case SPABUS_EVENT_MESSAGE_DATA: frames.TakeData(slave, text); break;
            default: break;
        }
    }
    return 0;
}
