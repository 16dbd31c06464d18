// Bytes from a 104 peer through the link layer's receive path: APCI framing, I/S/U procedures,
// acknowledgements, the window and the redundancy group. The first byte chooses the role, how
// the stream is cut into reads, which of two connections each read goes to, and whether the
// data layer offers ASDUs. The link's k + 1 buffers must all stay accounted for.
#include "FuzzSupport.h"

#include <vector>

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/CPortBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    const bool controlling = (choice & 1) != 0;
    const bool offer = (choice & 2) != 0;
    const size_t piece = 1 + (choice >> 2) % 32;
    constexpr uint32_t k = 4;
    CIec104LinkLayer link(15000, 10000, 20000, controlling, k, 2, true);
    for (size_t i = 0; i < 2; ++i) link.GetPortBuffer(i)->SetConnected(true);
    std::vector<uint8_t> asdu(1 + choice % 249, 0x2D);
    uint8_t rcv[249];
    uint8_t tx[512];
    for (size_t at = 0, n = 0; at < size; at += piece, ++n) {
        const size_t length = size - at < piece ? size - at : piece;
        CPortBuffer* buffer = link.GetPortBuffer(data[at] & 1);
        buffer->AppendRx(data + at, static_cast<uint32_t>(length));
        uint32_t received = 0;
        link.main(0, rcv, &received, sizeof rcv, offer && !link.IsBusy() ? asdu.data() : nullptr,
                  offer ? static_cast<uint32_t>(asdu.size()) : 0, (n & 1) != 0);
        if (received > sizeof rcv) __builtin_trap();
        const size_t buffers = link.GetUnackedCount() + link.GetFreeCount() + (link.HasPendingData() ? 1 : 0);
        if (buffers != k + 1 || link.GetUnackedCount() > k) __builtin_trap();
        for (size_t i = 0; i < 2; ++i) {
            while (link.GetPortBuffer(i)->TakeTx(tx, sizeof tx) != 0) {
            }
            link.GetPortBuffer(i)->SetConnected(true);
        }
    }
    (void)link.ToJsonString();
    return 0;
}
