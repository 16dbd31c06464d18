#pragma once
// The IEC 60870-5-101 station on a balanced line: controlling and controlled station at once.
// It reads its outstation (interrogation, monitor data, clock synchronisation, commands) and
// serves the gateway's own objects to the same peer (its interrogations, events, the
// confirmation of its clock synchronisation). Every procedure is the shared core's
// (IecStationLayer.h), reading the Balanced101 column of IecRoles; what only this station does
// lives here: it follows the balanced link's communication state, writes it to the protocol's
// status input and asks for an interrogation when the line comes up.
#include <cstdint>

#include "iec60870/IecStationLayer.h"

class CIec101BalancedLinkLayer;

namespace iec60870 {

class CIec101BalDataLayer : public CIecStationLayer {
public:
    CIec101BalDataLayer(const SStackParams& params, const SLayerParts& parts);

    // The communication state last written to the status input: 255 none yet, 0 no
    // connection, 1 connected.
    int32_t GetLastCommunicationState() const { return lastCommunicationState_; }

protected:
    void OnLinkQuiet() override;

private:
    // The link the stack paired with this layer (null for any other).
    CIec101BalancedLinkLayer* balancedLink_ = nullptr;
    int32_t lastCommunicationState_ = 255;
};

}  // namespace iec60870
