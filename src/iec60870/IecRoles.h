#pragma once
// The five IEC 60870-5-101/104 data-layer roles and what sets them apart. The procedures of the
// data layers are written once; where a role behaves differently they read its column here.
#include <cstdint>

namespace iec60870 {

enum class EIecRole : uint8_t {
    Ub101Controlled,   // CIec101UbSrvDataLayer: answers class 1 / class 2 polls
    Iec104Controlled,  // CIec104SrvDataLayer
    Ub101Controlling,  // CIec101UbCliDataLayer
    Iec104Controlling, // CIec104CliDataLayer
    Balanced101,       // CIec101BalDataLayer
};

struct SIecRoleTraits {
    EIecRole role;
    const char* className;
    bool controlled;             // serves the gateway's objects to a control centre
    bool controlling;            // reads and commands an outstation
    bool shortTimeTags;          // CP24Time2a and spontaneous clock messages when the setup asks
    bool forceNoTimeApplies;     // "force-no-time" maps digital and analog types to untimed ones
    bool floatFormatAsFloat;     // value format 1: short float (else normalised)
    bool scaledFormatAsScaled;   // value format 3: scaled (else short float)
    bool bitstringObjects;       // "Bitstring32" analog objects go out as bitstrings
    bool analogSequences;        // consecutive analog values may go out with SQ = 1
    bool counterSequenceNumbers; // each counter counts its own sequence number 0..31
    bool dataClasses;            // data leave only on class 1 / class 2 polls
    uint32_t pollSize;           // records asked of the core per kind
    const char* digitalWarningPrefix;
};

const SIecRoleTraits& RoleTraits(EIecRole role);

}  // namespace iec60870
