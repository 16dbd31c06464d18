/*
 * Converts event records into the type identification, value and quality octet of
 * monitor-direction objects. The type is chosen first, from configuration, role and time tag, and
 * then passed to the element function, which encodes the value to suit it; a type from another
 * choice would give the wrong encoding. Range errors are not thrown but clamped and gathered in an
 * overflow flag that ends up as OV. MarkResentValuesNotTopical works separately, on the octets of
 * an ASDU already built.
 */
#include "iec60870/MonitorElements.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "iec60870/C101Data.h"

namespace iec60870 {

namespace {
constexpr uint8_t kOv = 0x01;
constexpr uint8_t kNt = 0x40;
constexpr uint8_t kIv = 0x80;

uint8_t Pick(ETimeTag tag, uint8_t none, uint8_t shortTag, uint8_t longTag) {
    return tag == ETimeTag::None ? none : tag == ETimeTag::Short ? shortTag : longTag;
}
}  // namespace

uint8_t DigitalTypeId(uint32_t pointKind, bool singleFlag, ETimeTag tag) {
    // Kinds 1 and 2 override the record; with any other kind, such as 0, the record's flag
    // decides.
    const bool single = pointKind == 1 || (pointKind != 2 && singleFlag);
    return single ? Pick(tag, C101Data::M_SP_NA_1, C101Data::M_SP_TA_1, C101Data::M_SP_TB_1)
                  : Pick(tag, C101Data::M_DP_NA_1, C101Data::M_DP_TA_1, C101Data::M_DP_TB_1);
}

uint8_t AnalogTypeId(const SIecRoleTraits& role, uint32_t valueFormat, bool bitstring, ETimeTag tag) {
    if (bitstring && role.bitstringObjects) {
        // Bitstrings have no variant for the short tag here, so Short and Long both give
        // M_BO_TB_1.
        return tag == ETimeTag::None ? C101Data::M_BO_NA_1 : C101Data::M_BO_TB_1;
    }
    switch (valueFormat) {
        case 1:
            if (role.floatFormatAsFloat) return Pick(tag, C101Data::M_ME_NC_1, C101Data::M_ME_TC_1, C101Data::M_ME_TF_1);
            // A role that does not send format 1 as float leaves the switch and gets the
            // normalised types at the end.
            break;
        case 2: return Pick(tag, C101Data::M_ST_NA_1, C101Data::M_ST_TA_1, C101Data::M_ST_TB_1);
        case 3:
            if (role.scaledFormatAsScaled) return Pick(tag, C101Data::M_ME_NB_1, C101Data::M_ME_TB_1, C101Data::M_ME_TE_1);
            // Without scaled values in the role, format 3 goes out as a short float, not as
            // normalised.
            return Pick(tag, C101Data::M_ME_NC_1, C101Data::M_ME_TC_1, C101Data::M_ME_TF_1);
        default: break;
    }
    return Pick(tag, C101Data::M_ME_NA_1, C101Data::M_ME_TA_1, C101Data::M_ME_TD_1);
}

uint8_t CounterTypeId(ETimeTag tag) { return Pick(tag, C101Data::M_IT_NA_1, C101Data::M_IT_TA_1, C101Data::M_IT_TB_1); }

SElement DigitalElement(uint8_t typeId, const coreToProt::SEventDigitalInput& r, bool useFlags) {
    SElement e;
    const uint8_t state = r.state & 0x03;
    const bool single = typeId == C101Data::M_SP_NA_1 || typeId == C101Data::M_SP_TA_1 || typeId == C101Data::M_SP_TB_1;
    if (single) {
        e.quality = (state == 2 || state == 3) ? 1 : 0;
        // Single-point state 3 gives 0x81 (on, IV) and state 0 gives 0x80 (off, IV).
        if (state == 0 || state == 3) e.quality |= kIv;
    } else {
        e.quality = state;
    }
    if (r.iv) e.quality |= kIv;
    if (r.nt) e.quality |= kNt;
    // Comes last so that it also removes the IV derived from the state: 0x81 becomes 0x01. NT is
    // kept.
    if (!useFlags) e.quality &= static_cast<uint8_t>(~kIv);
    return e;
}

int16_t NormalisedValue(float v, bool alreadyNormalised, bool& overflow) {
    double scaled = v;
    if (alreadyNormalised) {
        // The two factors let both ends of the range fit: 1.0 gives 32767 and -1.0 gives -32768.
        // 0.5 gives 16383 and -0.5 gives -16384.
        scaled = std::trunc(v < 0 ? double(v) * 32768.0 : double(v) * 32767.0);
    } else {
        scaled = std::round(double(v));
    }
    // NaN passes neither range check below, and converting it to an integer is undefined, so it is
    // caught first and sent as 0 with overflow.
    if (std::isnan(scaled)) {
        overflow = true;
        return 0;
    }
    if (scaled < -32768.0) {
        overflow = true;
        return -32768;
    }
    if (scaled > 32767.0) {
        overflow = true;
        return 32767;
    }
    return static_cast<int16_t>(scaled);
}

uint8_t StepPositionOctet(float count, bool transient, bool& overflow) {
    // Rounding precedes the range check: 63.4 is sent as 63 without overflow, 63.5 becomes 64 and
    // is clamped.
    double n = std::round(double(count));
    if (std::isnan(n)) {
        overflow = true;
        n = 0;
    } else if (n < -64) {
        overflow = true;
        n = -64;
    } else if (n > 63) {
        overflow = true;
        n = 63;
    }
    // -5 gives 0x7B, or 0xFB when transient; StepPositionCount reads 0x7B as 123 - 128 = -5.
    return static_cast<uint8_t>((static_cast<int>(n) & 0x7F) | (transient ? 0x80 : 0));
}

int8_t StepPositionCount(uint8_t vti, bool& transient) {
    transient = (vti & 0x80) != 0;
    const int bits = vti & 0x7F;
    return static_cast<int8_t>(bits >= 64 ? bits - 128 : bits);
}

SElement AnalogElement(uint8_t typeId, const coreToProt::SEventAnalogInput& r) {
    SElement e;
    // Starts from the record's OV; the conversions only ever set the flag, so an overflow already
    // recorded is not lost.
    bool overflow = r.ov;
    switch (typeId) {
        case C101Data::M_ME_NC_1:
        case C101Data::M_ME_TC_1:
        case C101Data::M_ME_TF_1: {
            std::memcpy(&e.value, &r.value, sizeof e.value);
            break;
        }
        case C101Data::M_BO_NA_1:
        case C101Data::M_BO_TB_1: {
            const double v = std::trunc(double(r.value));
            // The negated comparison sends NaN to 0 along with negative values. Values too large
            // stop at the maximum, without setting OV.
            e.value = !(v > 0) ? 0u
                      : v >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                          : static_cast<uint32_t>(v);
            break;
        }
        case C101Data::M_ST_NA_1:
        case C101Data::M_ST_TA_1:
        case C101Data::M_ST_TB_1: e.value = StepPositionOctet(r.value, r.step, overflow); break;
        default:
            // The step through uint16_t prevents sign extension into the upper octets: -1 becomes
            // 0x0000FFFF.
            e.value = static_cast<uint16_t>(NormalisedValue(r.value, r.norm, overflow));
            break;
    }
    if (overflow) e.quality |= kOv;
    if (r.nt) e.quality |= kNt;
    if (r.iv) e.quality |= kIv;
    return e;
}

SElement CounterElement(const coreToProt::SEventCounterInput& r, uint8_t sequence) {
    SElement e;
    e.value = static_cast<uint32_t>(r.value);
    // The sequence number wraps within five bits, so 33 goes out as 1 and cannot spill into the
    // flags above it.
    e.quality = static_cast<uint8_t>(sequence & 0x1F);
    if (r.ov) e.quality |= 0x20;
    if (r.adj) e.quality |= 0x40;
    if (r.iv) e.quality |= kIv;
    return e;
}

bool MarkResentValuesNotTopical(uint8_t* asdu, uint32_t length, uint32_t causeLength, uint32_t commonLength,
                                uint32_t objectLength) {
    if (asdu == nullptr || length < 2) return true;
    // M_ME_ND_1: a normalised value without quality descriptor.
    constexpr uint8_t kNormalisedWithoutQuality = 21;
    const uint8_t type = asdu[0];
    if (type == kNormalisedWithoutQuality) return false;
    // The value octets before each QDS.
    uint32_t valueLength = 0;
    switch (type) {
        case C101Data::M_ST_NA_1: valueLength = 1; break;
        case C101Data::M_BO_NA_1: valueLength = 4; break;
        case C101Data::M_ME_NA_1:
        case C101Data::M_ME_NB_1: valueLength = 2; break;
        case C101Data::M_ME_NC_1: valueLength = 4; break;
        default: return true;
    }
    const uint32_t count = asdu[1] & 0x7Fu;
    const bool sequence = (asdu[1] & 0x80u) != 0;
    // Index of the first object address, after type, count, cause and common address. With lengths
    // 2, 2 and 3, a type 13 object has its address at 6, its value at 9 and its QDS at 13. The sum
    // is 64 bits wide so that large lengths cannot wrap past the bounds check.
    uint64_t at = 2u + uint64_t{causeLength} + commonLength;
    for (uint32_t i = 0; i < count; ++i) {
        // In a sequence only the first element carries an object address; in the example above the
        // second QDS is then at 18.
        if (!sequence || i == 0) at += objectLength;
        at += valueLength;
        // Checked before the write, so a count larger than the octets present ends the walk inside
        // the buffer.
        if (at >= length) return true;
        asdu[at] |= kNt;
        ++at;
    }
    return true;
}

}  // namespace iec60870
