// Bytes from a serial IEC 60870-5-101/103 peer: the FT1.2 frame scan on its own, then the
// stream through one of the four serial links' receive paths. The first byte chooses the link
// (balanced, unbalanced primary in 101 or 103 mode, 101 secondary, 103 device link), the
// address length, how the stream is cut into reads and whether the data layer offers ASDUs.
#include "FuzzSupport.h"

#include <memory>
#include <vector>

#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/Ft12Frame.h"

namespace {

void CheckScan(const uint8_t* data, size_t size, uint32_t addressLength) {
    for (size_t at = 0; at < size; ++at) {
        const auto count = static_cast<uint32_t>(size - at);
        const ft12::Frame f = ft12::Scan(data + at, count, addressLength);
        if (f.IsFrame() && (f.length == 0 || f.length > count)) __builtin_trap();
        if (f.status == ft12::Status::Variable && f.asduOffset + f.asduLength + 2 != f.length) __builtin_trap();
    }
}

std::unique_ptr<CIecLinkLayer> MakeLink(uint8_t kind, uint32_t addressLength) {
    switch (kind) {
        case 0: return std::make_unique<CIec101BalancedLinkLayer>(1, addressLength, 1000, 30, 3, true);
        case 1: return std::make_unique<CIec101UBLinkLayerMaster>(1, addressLength, 1000, 0, false);
        case 2: return std::make_unique<CIec101UBLinkLayerMaster>(1, addressLength, 1000, 0, true);
        case 3: return std::make_unique<CIec101UBLinkLayerSlave>(1, addressLength, 0);
        default: return std::make_unique<CIec103LinkLayerServer>(1, addressLength, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lumox::fuzz::QuietLogging();
    uint8_t choice = 0;
    if (!lumox::fuzz::TakeChoice(data, size, choice)) return 0;
    const uint32_t addressLength = (choice & 8) != 0 ? 2 : 1;
    CheckScan(data, size, addressLength);
    const bool offer = (choice & 16) != 0;
    const size_t piece = 1 + (choice >> 5) * 9;
    std::unique_ptr<CIecLinkLayer> link = MakeLink(choice % 5, addressLength);
    std::vector<uint8_t> asdu(1 + choice % 253, 0x2D);
    uint8_t rcv[249];
    uint8_t tx[512];
    for (size_t at = 0; at < size; at += piece) {
        const size_t length = size - at < piece ? size - at : piece;
        link->GetPortBuffer(0)->AppendRx(data + at, static_cast<uint32_t>(length));
        for (int cycle = 0; cycle < 2; ++cycle) {
            uint32_t received = 0;
            const bool offered = offer && !link->IsBusy();
            const auto result = link->main(0, rcv, &received, sizeof rcv, offered ? asdu.data() : nullptr,
                                           offered ? static_cast<uint32_t>(asdu.size()) : 0, false);
            if (received > sizeof rcv) __builtin_trap();
            if (result == CIecLinkLayer::LINK_DATA_RECEIVED) link->ReceivedDataProcessed((at & 1) != 0);
        }
        while (link->GetPortBuffer(0)->TakeTx(tx, sizeof tx) != 0) {
        }
    }
    return 0;
}
