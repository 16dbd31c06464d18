#pragma once
// A protocol for tests and benchmarks of the core that does nothing on its own.
#include "protocol/CProtocol.h"

namespace lumox::test {

// A protocol that does nothing on its own; what the core asks of it is counted.
class TestProtocol : public CProtocol {
public:
    using CProtocol::CProtocol;
    int32_t GetEvent(uint8_t*, uint32_t* length, uint32_t) override {
        *length = 0;
        return 0;
    }
    void PutEvent(int32_t, const uint8_t*, uint32_t) override {}
    // A test protocol counts as initialised once the core is configured.
    void CoreConfigured() override { setAsInitialized(); }
    ProcessReturnValue ProcessData(const uint8_t*, uint32_t, uint8_t*, uint32_t* txLength, uint32_t) override {
        *txLength = 0;
        return Nothing;
    }
};

}  // namespace lumox::test
