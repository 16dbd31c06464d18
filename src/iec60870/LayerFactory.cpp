#include "iec60870/LayerFactory.h"

#include "iec60870/CIec104LinkLayer.h"
#include "iec60870/UnbuiltLayers.h"

namespace iec60870 {

const char* LinkLayerName(uint32_t linkKind) {
    switch (linkKind) {
        case Link101UbSlave: return "CIec101UBLinkLayerSlave";
        case Link101UbMaster: return "CIec101UBLinkLayerMaster";
        case Link101Balanced: return "CIec101BalancedLinkLayer";
        case Link104Slave:
        case Link104Master: return "CIec104LinkLayer";
        default: return "CIec103LinkLayerServer";
    }
}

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

// Each layer class of the library has its case in these two switches; a kind whose class is
// not built gets the stand-in.
std::unique_ptr<CIecLinkLayer> CreateLinkLayer(const SStackParams& params) {
    const uint32_t kind = params.block.linkKind;
    const Iec104Timers& t = params.timers;
    switch (kind) {
        case Link104Slave:
        case Link104Master:
            return std::make_unique<CIec104LinkLayer>(t.t1, t.t2, t.t3, kind == Link104Master, t.k, t.w,
                                                      params.block.sendTestFrames);
        default: return std::make_unique<CUnbuiltLinkLayer>(LinkLayerName(kind), params);
    }
}

std::unique_ptr<CIecDataLayer> CreateDataLayer(const SStackParams& params, const SLayerParts& parts) {
    const uint32_t kind = params.block.dataLayerKind;
    switch (kind) {
        default: return std::make_unique<CUnbuiltDataLayer>(DataLayerName(kind), params, parts);
    }
}

}  // namespace iec60870
