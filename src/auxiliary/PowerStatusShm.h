#pragma once
// What the unit's power manager publishes in its shared-memory segment, as far as the event
// generator reads it. The segment is a managed segment of Boost.Interprocess holding one unique
// instance of each struct; the library finds unique instances by the type's name, so these
// keep their names and stay in the global namespace.
#include <cstdint>

struct LumoxPowerStatus_struct {
    int32_t heartbeat;          // changes while the power manager runs
    uint8_t missingPower;       // 0 no, 1 yes, 255 undetermined
    uint8_t batteryEmpty;
    uint8_t batteryBad;
    uint8_t batteryTesting;
    uint8_t reserved[24];
};

struct LumoxPowerRequest_struct {
    uint32_t request;
    uint32_t reserved[7];
};
