/*
 * Decodes and builds IEC 60870-5-103 ASDUs in one fixed buffer, driven by a table that gives the
 * value, time tag and SIN octets of each type. On reception the octets are put in the buffer, Init
 * sets the lengths, and AcceptReceived compares the octets needed with those held before the
 * object readers run. For sending, SetHeader starts the ASDU, AddObject appends to it, and
 * SetLastSin or CopyLastTimeTag then patches the object just added. Both directions share the
 * length and the count in the second octet, so the readers also work on an ASDU under
 * construction.
 */
#include "iec60870/C103Data.h"

#include <algorithm>

#include "runtime/Logging.h"
#include "runtime/Metrics.h"

namespace {

struct S103Element {
    uint8_t value;
    uint8_t timeTag;
    uint8_t sin;
};

// The element of each handled type; {0, 0, 0} for any other.
S103Element ElementOf(uint8_t type) {
    switch (type) {
        case C103Data::TIME_TAGGED_MESSAGE: return {1, 4, 1};
        // GetObjectValue returns only four of these five value octets, and AddObject writes the
        // fifth as 0.
        case C103Data::TIME_TAGGED_MESSAGE_RELATIVE: return {5, 4, 1};
        case C103Data::MEASURANDS_I:
        case C103Data::MEASURANDS_II:
        case C103Data::GENERAL_COMMAND:
        case C103Data::MEASURANDS_140: return {2, 0, 0};
        case C103Data::TIME_TAGGED_MEASURAND: return {8, 4, 0};
        case C103Data::TIME_SYNCHRONISATION: return {0, 7, 0};
        case C103Data::GENERAL_INTERROGATION:
        case C103Data::END_OF_GENERAL_INTERROGATION:
        case C103Data::SINGLE_COMMAND:
        case C103Data::DOUBLE_COMMAND:
        case C103Data::ONE_OCTET_65:
        case C103Data::ONE_OCTET_67: return {1, 0, 0};
        case C103Data::ONE_OCTET_TIME_66:
        case C103Data::ONE_OCTET_TIME_68: return {1, 4, 0};
        case C103Data::COUNTER_WITH_TIME: return {4, 4, 0};
        default: return {0, 0, 0};
    }
}

// Time synchronisation has a time tag but no value octets, so the table test alone would miss it.
// Another type without value octets would have to be named here too, or it would read as
// TYPE_UNKNOWN.
bool IsHandled(uint8_t type) { return type == C103Data::TIME_SYNCHRONISATION || ElementOf(type).value != 0; }

bool AlwaysSequence(uint8_t type) {
    return type == C103Data::MEASURANDS_I || type == C103Data::MEASURANDS_II || type == C103Data::MEASURANDS_140;
}

}  // namespace

void C103Data::Init(uint32_t length, uint32_t asduAddressLength) {
    // Read checks offsets against the length alone, so this limit is what keeps it inside the
    // array.
    messageLength_ = std::min(length, kMaxLength);
    asduAddressLength_ = std::min(asduAddressLength, 4u);
}

uint32_t C103Data::Read(uint64_t offset, uint32_t length) const {
    uint32_t number = 0;
    // Stopping at four octets keeps the shift at 24 or less, since shifting a 32-bit number by 32
    // is undefined. Octets 34 12 (hex) read with length 2 give 0x1234.
    for (uint32_t k = 0; k < length && k < 4; ++k) {
        const uint64_t at = offset + k;
        if (at < messageLength_) number |= static_cast<uint32_t>(messageBuffer_[at]) << (8 * k);
    }
    return number;
}

uint8_t C103Data::GetRawTypeId() const { return messageLength_ >= 1 ? messageBuffer_[0] : 0; }

C103Data::EType C103Data::GetTypeId() const {
    const uint8_t type = GetRawTypeId();
    return IsHandled(type) ? static_cast<EType>(type) : TYPE_UNKNOWN;
}

uint8_t C103Data::GetCot() const {
    if (messageLength_ < 3) return 0;
    const uint8_t cot = messageBuffer_[2];
    switch (cot) {
        case 1: case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 20: case 21: case 31: return cot;
        default: return 0;
    }
}

uint8_t C103Data::GetObjectCount() const { return messageLength_ >= 2 ? messageBuffer_[1] & 0x7F : 0; }

uint32_t C103Data::GetAsduAddress() const {
    // Without this test a cut-off address would come back as a smaller, plausible number.
    if (messageLength_ < HeaderLength()) return 0;
    return Read(3, asduAddressLength_);
}

bool C103Data::IsSequence() const {
    if (messageLength_ < 2) return false;
    // Bit 7 is ignored for the fixed sequence types: type 9 with VSQ 0x84 is still a sequence of
    // four.
    return AlwaysSequence(messageBuffer_[0]) || (messageBuffer_[1] & 0x80) == 0;
}

uint32_t C103Data::GetValueLength() const { return ElementOf(GetTypeId()).value; }
uint32_t C103Data::GetTimeTagLength() const { return ElementOf(GetTypeId()).timeTag; }
bool C103Data::HasSin() const { return ElementOf(GetTypeId()).sin != 0; }

uint32_t C103Data::ElementLength() const {
    const S103Element e = ElementOf(GetTypeId());
    return e.value + e.timeTag + e.sin;
}

// Two objects of type 1 with a one-octet common address need 4 + 2 * (2 + 6) = 20 octets when each
// is addressed, and 4 + 2 + 2 * 6 = 18 as a sequence. With a count of 0 not even a FUN/INF is
// expected.
uint32_t C103Data::GetExpectedLength() const {
    const uint32_t count = GetObjectCount();
    if (count == 0) return HeaderLength();
    const uint32_t element = ElementLength();
    return HeaderLength() + (IsSequence() ? 2 + count * element : count * (2 + element));
}

// Surplus octets after the last object are no reason to refuse. An unhandled type has element
// length 0, so only its header and FUN/INF octets are checked and it can pass; callers tell it by
// TYPE_UNKNOWN.
bool C103Data::HoldsItsObjects() const { return messageLength_ >= 2 && GetExpectedLength() <= messageLength_; }

bool C103Data::AcceptReceived(const log4cxx::LoggerPtr& logger) const {
    if (HoldsItsObjects()) return true;
    LUMOX_COUNT("iec_asdus_refused_total");
    // The casts make the stream print numbers; a uint8_t would come out as a character.
    LOG4CXX_ERROR(logger, "ASDU refused: type " << static_cast<int>(GetRawTypeId()) << " with "
                                               << static_cast<int>(GetObjectCount()) << " objects needs "
                                               << GetExpectedLength() << " octets, it has " << messageLength_ << ":"
                                               << ToHexString());
    return false;
}

uint32_t C103Data::GetObjectOffset(uint32_t i) const {
    const uint32_t stride = ElementLength() + (IsSequence() ? 0 : 2);
    // The offset is that of the value octets: three fixed header octets and one FUN/INF make the
    // 5. For type 1 with a one-octet common address, object 1 starts at 6 + 8 = 14 when addressed
    // and at 6 + 6 = 12 in a sequence.
    return 5 + asduAddressLength_ + i * stride;
}

uint32_t C103Data::GetObjectAddress(uint32_t i) const {
    // The position in the top octet keeps the objects of a sequence apart although they share one
    // FUN/INF: FUN 0xA0, INF 0x10 and i = 2 give 0x020010A0.
    if (IsSequence()) return Read(HeaderLength(), 2) | (i & 0xFF) << 24;
    return Read(uint64_t{GetObjectOffset(i)} - 2, 2);
}

uint32_t C103Data::GetObjectValue(uint32_t i) const { return Read(GetObjectOffset(i), GetValueLength()); }

uint32_t C103Data::GetObjectTimeTag(uint32_t i, int8_t& year, int8_t& month, int8_t& day, int8_t& hour,
                                    int8_t& minute, int8_t& second, int16_t& millisecond) const {
    year = month = day = hour = minute = second = -1;
    millisecond = -1;
    const uint32_t length = GetTimeTagLength();
    if (length == 0) return 0;
    const uint64_t at = uint64_t{GetObjectOffset(i)} + GetValueLength();
    // Seconds and milliseconds share one 16-bit number: 30001 is second 30, millisecond 1. Even
    // 65535 gives second 65, which fits int8_t.
    const uint32_t ms = Read(at, 2);
    second = static_cast<int8_t>(ms / 1000);
    millisecond = static_cast<int16_t>(ms % 1000);
    // The masks drop the other bits of these octets; CopyLastTimeTag is the way to carry them over
    // unchanged.
    minute = static_cast<int8_t>(Read(at + 2, 1) & 0x3F);
    hour = static_cast<int8_t>(Read(at + 3, 1) & 0x1F);
    if (length == 7) {
        day = static_cast<int8_t>(Read(at + 4, 1) & 0x1F);
        month = static_cast<int8_t>(Read(at + 5, 1) & 0x0F);
        year = static_cast<int8_t>(Read(at + 6, 1) & 0x7F);
    }
    return length;
}

uint8_t C103Data::GetObjectSin(uint32_t i) const {
    if (!HasSin()) return 0;
    return static_cast<uint8_t>(Read(uint64_t{GetObjectOffset(i)} + GetValueLength() + GetTimeTagLength(), 1));
}

std::string C103Data::ToHexString() const { return HexDump(messageBuffer_.data(), messageLength_); }

void C103Data::SetHeader(uint8_t type, bool sequence, uint8_t cot, uint32_t asduAddress, uint32_t asduAddressLength) {
    asduAddressLength_ = std::min(asduAddressLength, 4u);
    messageBuffer_[0] = type;
    messageBuffer_[1] = sequence ? 0x00 : 0x80;
    messageBuffer_[2] = cot;
    for (uint32_t k = 0; k < asduAddressLength_; ++k) messageBuffer_[3 + k] = static_cast<uint8_t>(asduAddress >> (8 * k));
    // HeaderLength uses the address length, so that must be set before this.
    messageLength_ = HeaderLength();
    const S103Element e = ElementOf(type);
    // For a sequence this leaves out the FUN/INF that its first object also brings; AddObject
    // works out its own need and counts it.
    mObjectLength_ = e.value + e.timeTag + e.sin + (sequence ? 0 : 2);
}

void C103Data::AddObject(uint32_t address, uint32_t value, int8_t year, int8_t month, int8_t day, int8_t hour,
                         int8_t minute, int8_t second, int16_t millisecond) {
    const bool withAddress = GetObjectCount() == 0 || !IsSequence();
    const S103Element e = ElementOf(messageBuffer_[0]);
    const uint32_t adds = (withAddress ? 2u : 0u) + e.value + e.timeTag + e.sin;
    // The length stays within kMaxLength, so the subtraction cannot wrap. One more than 127
    // objects would carry into bit 7 of the VSQ and change the addressing. The object is dropped
    // without a signal, and only the unchanged count shows it.
    if (adds > kMaxLength - messageLength_ || GetObjectCount() >= kMaxObjects) return;  // never past the buffer
    uint8_t* out = messageBuffer_.data() + messageLength_;
    if (withAddress) {
        *out++ = static_cast<uint8_t>(address);
        *out++ = static_cast<uint8_t>(address >> 8);
    }
    for (uint32_t k = 0; k < e.value; ++k) *out++ = k < 4 ? static_cast<uint8_t>(value >> (8 * k)) : 0;
    if (e.timeTag != 0) {
        // A second or millisecond of -1, which GetObjectTimeTag gives for an absent field, counts
        // as 0. Second 30 and millisecond 1 make 30001, written as 31 75 (hex).
        const uint32_t ms = static_cast<uint32_t>(std::max<int>(second, 0)) * 1000 + std::max<int>(millisecond, 0);
        *out++ = static_cast<uint8_t>(ms);
        *out++ = static_cast<uint8_t>(ms >> 8);
        *out++ = static_cast<uint8_t>(minute & 0x3F);
        *out++ = static_cast<uint8_t>(hour & 0x1F);
        if (e.timeTag == 7) {
            *out++ = static_cast<uint8_t>(day & 0x1F);
            *out++ = static_cast<uint8_t>(month & 0x0F);
            *out++ = static_cast<uint8_t>(year & 0x7F);
        }
    }
    if (e.sin != 0) *out++ = 0;
    messageLength_ += adds;
    // The count sits in the low seven bits, so adding 1 leaves the addressing flag alone: 0x80
    // becomes 0x81.
    messageBuffer_[1] = static_cast<uint8_t>(messageBuffer_[1] + 1);
}

void C103Data::SetLastSin(uint8_t sin) {
    // The SIN is the last octet of an object, hence the last of the ASDU until another object is
    // added.
    if (HasSin() && GetObjectCount() != 0) messageBuffer_[messageLength_ - 1] = sin;
}

bool C103Data::CopyLastTimeTag(const C103Data& source, uint32_t i) {
    const uint32_t length = GetTimeTagLength();
    if (length == 0 || GetObjectCount() == 0 || source.GetTimeTagLength() != length) return false;
    const uint64_t from = uint64_t{source.GetObjectOffset(i)} + source.GetValueLength();
    // A source that does not hold the whole tag is refused too, so no octets from beyond its
    // length are copied.
    if (from + length > source.messageLength_) return false;
    // The tag is found from the end, so the addressing does not matter. One addressed type 1
    // object behind a four-octet header makes 12 octets, and its tag starts at 12 - 1 - 4 = 7.
    const uint32_t to = messageLength_ - (HasSin() ? 1u : 0u) - length;
    std::copy_n(source.messageBuffer_.begin() + static_cast<std::ptrdiff_t>(from), length,
                messageBuffer_.begin() + to);
    return true;
}
