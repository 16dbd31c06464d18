/*
 * Turns changes of the balanced link's communication state into a write of the protocol's status
 * input and, for a line that came up without a link target, a general interrogation.
 */
#include "iec60870/CIec101BalDataLayer.h"

#include "iec60870/CIec101BalancedLinkLayer.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

CIec101BalDataLayer::CIec101BalDataLayer(const SStackParams& params, const SLayerParts& parts)
    : CIecStationLayer(EIecRole::Balanced101, params, parts),
      balancedLink_(dynamic_cast<CIec101BalancedLinkLayer*>(parts.link)) {}

void CIec101BalDataLayer::OnLinkQuiet() {
    if (balancedLink_ == nullptr) return;
    try {
        const int32_t state = balancedLink_->IsCommunicationOk() ? 1 : 0;
        // Starting from 255, the first call writes either state; after that the readings 1, 1, 0
        // cause one write for the change to 0.
        if (state == lastCommunicationState_) return;
        lastCommunicationState_ = state;
        GetProtocol()->SetStatusDi(state == 1);
        // A line that comes up is interrogated, unless it relays for a partner link.
        if (state == 1 && !HasLinkTarget()) RequestGI();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(GetLogger(), "Communication state not written: " << e.what());
    }
}

}  // namespace iec60870
