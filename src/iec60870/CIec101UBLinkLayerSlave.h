#pragma once
// The secondary link of an IEC 60870-5-101 controlled station in unbalanced transmission: it
// takes the reset of the link (function 0) and answers status requests.
#include "iec60870/Ft12SecondaryLinkLayer.h"

class CIec101UBLinkLayerSlave : public CFt12SecondaryLinkLayer {
public:
    // commDelayMs: the delay before each response (0: none).
    CIec101UBLinkLayerSlave(uint32_t linkAddress, uint32_t addressLength, uint32_t commDelayMs)
        : CFt12SecondaryLinkLayer(linkAddress, addressLength, commDelayMs, false) {}
};
