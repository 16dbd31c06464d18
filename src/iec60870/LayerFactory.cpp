/*
 * Turns the two kind numbers of a parameter block into concrete layer objects. The link kind and
 * the data-layer kind are switched on separately and nothing here compares them, so the block has
 * to bring a matching pair. Unknown kinds fall to a default class instead of failing, which means
 * neither function returns null. SLayerParts carries the link as a plain pointer, so a link that
 * the data layer is to use has to be created first and outlive it.
 */
#include "iec60870/LayerFactory.h"

#include "iec60870/CIec101BalDataLayer.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"
#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/Iec103CliDataLayer.h"
#include "iec60870/Iec103SrvDataLayer.h"
#include "iec60870/IecStationLayer.h"

namespace iec60870 {

// Has to stay in step with CreateDataLayer: the same kind must give the name of the class made
// there, the default included. The names are string literals, so the pointer stays valid for the
// whole run.
const char* DataLayerName(uint32_t dataLayerKind) {
    switch (dataLayerKind) {
        case Data101UbSlave: return "CIec101UbSrvDataLayer";
        case Data103Master: return "CIec103CliDataLayer";
        case Data104Master: return "CIec104CliDataLayer";
        case Data104Slave: return "CIec104SrvDataLayer";
        case Data101Balanced: return "CIec101BalDataLayer";
        case Data103Slave: return "CIec103SrvDataLayer";
        default: return "CIec101UbCliDataLayer";
    }
}

// Each layer class of the library has its case in these two switches: every link kind has its
// class (any other kind is the 103 device's link), every data-layer kind too (any other kind is
// the unbalanced 101 controlling station).
std::unique_ptr<CIecLinkLayer> CreateLinkLayer(const SStackParams& params) {
    const protocol::iec::ParameterBlock& b = params.block;
    const uint32_t kind = b.linkKind;
    const Iec104Timers& t = params.timers;
    switch (kind) {
        case Link101UbSlave:
            return std::make_unique<CIec101UBLinkLayerSlave>(b.linkAddress, b.linkAddressLength, b.commDelayMs);
        case Link101UbMaster:
            // The 103 controlling station has no link class of its own: it runs over the
            // unbalanced 101 master, and the last argument tells that link which of the two data
            // layers sits above it.
            return std::make_unique<CIec101UBLinkLayerMaster>(b.linkAddress, b.linkAddressLength, b.pollingTimeoutMs,
                                                              b.commDelayMs, b.dataLayerKind == Data103Master);
        case Link101Balanced:
            return std::make_unique<CIec101BalancedLinkLayer>(b.linkAddress, b.linkAddressLength, b.pollingTimeoutMs,
                                                              b.timeoutRemoveTime, b.timeoutRemoveCount, b.master);
        // Both ends of a 104 connection share one class and differ only in the flag compared here.
        // The time-outs and the k and w windows come from params.timers, so these have to be
        // filled in before the call.
        case Link104Slave:
        case Link104Master:
            return std::make_unique<CIec104LinkLayer>(t.t1, t.t2, t.t3, kind == Link104Master, t.k, t.w,
                                                      b.sendTestFrames);
        default: return std::make_unique<CIec103LinkLayerServer>(b.linkAddress, b.linkAddressLength, b.commDelayMs);
    }
}

// The parts are handed on unchecked; the layer made here gets the same pointers the caller put in.
std::unique_ptr<CIecDataLayer> CreateDataLayer(const SStackParams& params, const SLayerParts& parts) {
    const uint32_t kind = params.block.dataLayerKind;
    switch (kind) {
        case Data101UbSlave: return std::make_unique<CIec101UbSrvDataLayer>(params, parts);
        case Data104Slave: return std::make_unique<CIec104SrvDataLayer>(params, parts);
        case Data103Master: return std::make_unique<CIec103CliDataLayer>(params, parts);
        case Data103Slave: return std::make_unique<CIec103SrvDataLayer>(params, parts);
        case Data104Master: return std::make_unique<CIec104CliDataLayer>(params, parts);
        case Data101Balanced: return std::make_unique<CIec101BalDataLayer>(params, parts);
        default: return std::make_unique<CIec101UbCliDataLayer>(params, parts);
    }
}

}  // namespace iec60870
