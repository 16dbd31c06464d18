#pragma once
// The secondary link of an IEC 60870-5-103 device: it takes the reset of the frame count bit
// (function 7), and answers the reset of the link (function 0) and status requests with
// NOT_IMPLEMENTED.
#include "iec60870/Ft12SecondaryLinkLayer.h"

class CIec103LinkLayerServer : public CFt12SecondaryLinkLayer {
public:
    // commDelayMs: the delay before each response (0: none).
    CIec103LinkLayerServer(uint32_t linkAddress, uint32_t addressLength, uint32_t commDelayMs)
        : CFt12SecondaryLinkLayer(linkAddress, addressLength, commDelayMs, true) {}
};
