#pragma once
// Digital outputs of a setup, for tests that give them link records with address texts.
#include <cstdint>
#include <vector>

#include "setup/SetupObjects.h"

namespace lumox::test {

struct DoOutputs {
    explicit DoOutputs(int count) {
        CSetupObjectBase::ResetAllIdCounters();
        for (int i = 0; i < count; ++i) {
            outputs.push_back(new CSetupObjectDigitalOutput(false));
            objects.addObject(outputs.back());
        }
    }
    // The setup object id of output i.
    int32_t Key(int i) const { return static_cast<int32_t>(outputs[static_cast<std::size_t>(i)]->getSetupObjectId()); }

    CSetupObjects objects;  // owns the outputs
    std::vector<CSetupObjectDigitalOutput*> outputs;
};

}  // namespace lumox::test
