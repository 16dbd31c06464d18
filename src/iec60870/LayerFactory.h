#pragma once
// The choice of a stack's link layer and data layer by the kinds of its parameter block.
#include <cstdint>
#include <memory>

#include "iec60870/StackParams.h"

class CConfigurationEngine;
class CEventQueue;
class CIecDataLayer;
class CIecLinkLayer;

namespace iec60870 {

// What the stack owns and hands to its data layer.
struct SLayerParts {
    CIecLinkLayer* link = nullptr;
    CEventQueue* inputEvents = nullptr;
    CEventQueue* outputEvents = nullptr;
    CConfigurationEngine* masterObjects = nullptr;
    CConfigurationEngine* slaveObjects = nullptr;
};

// The class name of the data layer a kind selects (any other kind: the 101 unbalanced
// controlling station).
const char* DataLayerName(uint32_t dataLayerKind);

std::unique_ptr<CIecLinkLayer> CreateLinkLayer(const SStackParams& params);
std::unique_ptr<CIecDataLayer> CreateDataLayer(const SStackParams& params, const SLayerParts& parts);

}  // namespace iec60870
