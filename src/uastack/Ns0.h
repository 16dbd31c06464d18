#pragma once
// Namespace 0's minimum as generated from the standard nodeset by gen/generate.py.
#include <cstdint>
#include <vector>

namespace Gateway::OpcUaStack {

struct Ns0Node {
    uint8_t nodeClass;
    uint32_t id;
    const char* browseName;
    const char* displayName;
    const char* inverseName;
    uint32_t dataType;
    int32_t valueRank;
    const char* arrayDimensions;
    uint8_t flags;            // 1 abstract, 2 symmetric
    uint8_t eventNotifier;
    uint8_t accessLevel;
};

// A forward reference: source --type--> target.
struct Ns0Reference {
    uint32_t source;
    uint32_t type;
    uint32_t target;
};

const std::vector<Ns0Node>& Ns0Nodes();
const std::vector<Ns0Reference>& Ns0References();

}  // namespace Gateway::OpcUaStack
