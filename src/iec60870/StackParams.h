#pragma once
// What a stack is built from: the checked parameter block with the flags its link kind leaves,
// the IEC 60870-5-104 timers worked out from it, and the owning protocol. The stack creator
// fills it; every link and data layer constructor reads from it what it takes.
#include <cstdint>

#include "protocol/IecParameterBlock.h"

class CProtocol;

namespace iec60870 {

// Link kinds and data-layer kinds of the parameter block.
enum LinkKind : uint32_t { Link101UbSlave = 0, Link101UbMaster = 1, Link101Balanced = 10, Link104Slave = 20, Link104Master = 21 };
enum DataLayerKind : uint32_t {
    Data101UbMaster = 0,  // also every kind not listed
    Data101UbSlave = 1,
    Data103Master = 2,
    Data104Master = 3,
    Data104Slave = 4,
    Data101Balanced = 5,
    Data103Slave = 1000,
};

struct Iec104Timers {
    uint32_t t1 = 0;  // milliseconds
    uint32_t t2 = 0;
    uint32_t t3 = 0;
    uint32_t w = 0;
    uint32_t k = 0;
};

// Explicit timers: the block's seconds x 1000 and its w and k. Otherwise t3 = the channel's
// remove time, t2 = half of it in whole seconds, t1 = the response time-out (already ms), w and
// k as given. Unless t2 < t1 < t3, t2 becomes t3 / 2 and t1 t3 - t3 / 4.
Iec104Timers DeriveIec104Timers(const protocol::iec::ParameterBlock& block, uint32_t defaultW, uint32_t defaultK);

struct SStackParams {
    protocol::iec::ParameterBlock block;
    Iec104Timers timers;
    // The cause of transmission carries an originator address.
    bool hasOriginatorAddress = false;
    CProtocol* protocol = nullptr;
};

}  // namespace iec60870
