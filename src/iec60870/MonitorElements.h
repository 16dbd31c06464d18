#pragma once
// Monitor-direction information elements: the type identification a value goes out with and
// its value and quality octets, for every data-layer role (IecRoles.h gives the differences).
#include <cstdint>

#include "iec60870/IecRoles.h"
#include "protocol/Events.h"

namespace iec60870 {

// Value octets (little-endian, as many as the type carries) and the quality octet.
struct SElement {
    uint32_t value = 0;
    uint8_t quality = 0;
};

enum class ETimeTag : uint8_t { None, Short, Long };

// Single point when the configured kind is 1, or not 2 and the record says single point.
uint8_t DigitalTypeId(uint32_t pointKind, bool singleFlag, ETimeTag tag);
// By the value format (0 normalised, 1 short float, 2 step position, 3 scaled) as the role maps
// it; bitstring for a "Bitstring32" object where the role sends them.
uint8_t AnalogTypeId(const SIecRoleTraits& role, uint32_t valueFormat, bool bitstring, ETimeTag tag);
uint8_t CounterTypeId(ETimeTag tag);

// SIQ or DIQ. Single point: state 1 off, 2 on, 3 on and invalid, 0 off and invalid; double
// point: the state. IV from the record, NT from the record; without UseFlags IV is cleared.
SElement DigitalElement(uint8_t typeId, const coreToProt::SEventDigitalInput& record, bool useFlags);

// The value of an analog record for the type: normalised and scaled values clamp to the 16-bit
// range with OV (never wrap), floats go as their bits, bitstrings as an unsigned number, step
// positions as a signed count -64..63 in 7-bit two's complement with the transient bit (beyond
// it clamped with OV). QDS: OV, NT, IV from the record.
SElement AnalogElement(uint8_t typeId, const coreToProt::SEventAnalogInput& record);

// A normalised 16-bit value of v: an already normalised fraction times 32768 (negative) or 32767,
// truncated; otherwise v rounded, halves away from zero. Clamped to -32768..32767, overflow set
// when clamped.
int16_t NormalisedValue(float v, bool alreadyNormalised, bool& overflow);
// A step position VTI octet of a count (rounded), clamped to -64..63.
uint8_t StepPositionOctet(float count, bool transient, bool& overflow);
// The signed count of a VTI octet (bits 0-6 in 7-bit two's complement) and its transient bit.
int8_t StepPositionCount(uint8_t vti, bool& transient);

// BCR: the reading, sequence number in bits 0-4, CY, CA, IV.
SElement CounterElement(const coreToProt::SEventCounterInput& record, uint8_t sequence);

// A monitor ASDU sent before that goes out again on a new connection (the peer's, or the line's
// after a reset of the link): the peer cannot tell the age of a measured value without time tag,
// so each one of types 5, 7, 9, 11 and 13 is marked not topical in place. False for type 21
// (normalised without quality), which cannot say so: it is not to go again. Any other ASDU, and
// one shorter than its objects, stays as it is. The lengths of the cause of transmission, the
// common address and the object address as the station sends them.
bool MarkResentValuesNotTopical(uint8_t* asdu, uint32_t length, uint32_t causeLength, uint32_t commonLength,
                                uint32_t objectLength);

}  // namespace iec60870
