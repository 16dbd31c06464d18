#pragma once
// What several tests of the stack name alike: nodes of namespace 0, and the analog structure
// {flags UInt32, value Double} as the OPC UA protocol lays it out (namespace 2, id 90000).
#include "uastack/AddressSpace.h"
#include "uastack/Ua.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumox::test::uastack {

inline Gateway::OpcUaStack::NodeId N0(uint32_t id) { return Gateway::OpcUaStack::NodeId(0, id); }

// A server of the minimal configuration with `custom` as its customDataTypes (may be null).
inline UA_Server* MinimalServer(const UA_DataTypeArray* custom = nullptr) {
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof(config));
    UA_ServerConfig_setMinimalCustomBuffer(&config, 0, nullptr, 0, 0);
    config.customDataTypes = custom;
    return UA_Server_newWithConfig(&config);
}
inline Gateway::OpcUaStack::NodeId Objects() { return N0(Gateway::OpcUaStack::Ids::ObjectsFolder); }

struct AnalogValue {
    UA_UInt32 flags;
    UA_Double value;
};
inline UA_DataTypeMember kAnalogMembers[] = {
    {"flags", &UA_TYPES[6], 0, false, false},
    {"value", &UA_TYPES[10], offsetof(AnalogValue, value) - sizeof(UA_UInt32), false, false}};
inline const UA_DataType kAnalogType = {"AnalogValue", {2, UA_NODEIDTYPE_NUMERIC, {90000}},
                                        {2, UA_NODEIDTYPE_NUMERIC, {1}}, sizeof(AnalogValue), 0,
                                        UA_DATATYPEKIND_STRUCTURE, 22, true, false, 2, kAnalogMembers};

}  // namespace lumox::test::uastack
