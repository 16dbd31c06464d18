/*
 * Implements a data layer that hands its parts to CIecDataLayer, warns once in the constructor and
 * from then on just empties the input queue and the receive rings in main.
 */
#include "iec60870/UnbuiltLayers.h"

#include "iec60870/CPortBuffer.h"
#include "iec60870/EventQueue.h"
#include "protocol/CProtocol.h"

namespace iec60870 {

namespace {

void SayNotBuilt(const CProtocol* protocol, const std::string& name) {
    // Without a protocol there is no logger to write to, so nothing is said.
    if (protocol == nullptr) return;
    LOG4CXX_WARN(protocol->GetLogger(), name << " is not part of this build: the protocol does not communicate and "
                                                "discards what the core sends it");
}

}  // namespace

CUnbuiltDataLayer::CUnbuiltDataLayer(std::string name, const SStackParams& params, const SLayerParts& parts)
    : CIecDataLayer(parts.link, parts.inputEvents, parts.outputEvents, parts.masterObjects, parts.slaveObjects,
                    params.protocol),
      name_(std::move(name)),
      params_(params) {
    SetAsduAddress(static_cast<int32_t>(params.block.asduAddress));
    SayNotBuilt(params.protocol, name_);
}

int32_t CUnbuiltDataLayer::main() {
    // A missing event queue or link is skipped, so main returns 0 with either or both null.
    if (CEventQueue* in = GetInputEvents()) in->Clear();
    // The link is not driven: what its connections receive is dropped.
    if (CIecLinkLayer* link = GetLinkLayer()) {
        for (std::size_t i = 0; i < link->GetPortBufferCount(); ++i) {
            CPortBuffer* buffer = link->GetPortBuffer(i);
            buffer->ClearRx();
            buffer->TakeRxOverflow();
        }
    }
    return 0;
}

}  // namespace iec60870
