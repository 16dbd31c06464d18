/*
 * Keeps one ASDU as raw octets and decodes fields from them at each call. The type octet selects
 * the element lengths, and with the configured address lengths these give ValueOffset, from which
 * the object getters read. A received message gets its lengths from Init and should pass
 * AcceptReceived before its objects are used, because reads past the end give 0 and not an error.
 * To build a message, call SetHeader first and then AddObject or AddElement for each object; both
 * raise the count in the second octet.
 */
#include "iec60870/C101Data.h"

#include <algorithm>
#include <cstring>

#include "runtime/Metrics.h"

// Sets lengths only; the octets in messageBuffer_ are left as they are. A length above kMaxLength
// is cut to it.
void C101Data::Init(uint32_t length, bool originator, uint32_t asduAddressLength, uint32_t objectAddressLength) {
    messageLength_ = std::min(length, kMaxLength);
    originatorLength_ = originator;
    asduAddressLength_ = asduAddressLength;
    objectAddressLength_ = objectAddressLength;
}

std::unique_ptr<C101Data> C101Data::Clone() const {
    auto copy = std::make_unique<C101Data>();
    copy->messageLength_ = messageLength_;
    copy->originatorLength_ = originatorLength_;
    copy->asduAddressLength_ = asduAddressLength_;
    copy->objectAddressLength_ = objectAddressLength_;
    // Only the octets in use are copied, and the minimum keeps the copy inside both buffers.
    std::copy_n(messageBuffer_.begin(), std::min(messageLength_, kBufferSize), copy->messageBuffer_.begin());
    return copy;
}

// The bounds check behind the field getters: an octet past the message or the buffer reads as 0.
// The 64-bit offset keeps a large object index from wrapping back into the message.
uint8_t C101Data::OctetAt(uint64_t offset) const {
    return offset < messageLength_ && offset < kBufferSize ? messageBuffer_[offset] : 0;
}

// Low octet first: 0x34 0x12 reads as 0x1234. It stops after four octets, since a further shift
// would exceed the 32 bits of the result.
uint32_t C101Data::ReadLe(uint64_t offset, uint32_t n) const {
    uint32_t number = 0;
    for (uint32_t k = 0; k < n && k < 4; ++k) number |= static_cast<uint32_t>(OctetAt(offset + k)) << (8 * k);
    return number;
}

// Appends all n octets or none. Octets past the fourth are zero: 0x1234 with n 3 is written as
// 0x34 0x12 0x00.
bool C101Data::AppendLe(uint32_t number, uint32_t n) {
    if (n > kBufferSize - std::min(messageLength_, kBufferSize)) return false;
    for (uint32_t k = 0; k < n; ++k) messageBuffer_[messageLength_ + k] = k < 4 ? static_cast<uint8_t>(number >> (8 * k)) : 0;
    messageLength_ += n;
    return true;
}

// The 3 is type, count octet and cause. With an originator and a two-octet ASDU address the header
// takes 6.
uint32_t C101Data::HeaderLength() const { return 3 + (originatorLength_ ? 1 : 0) + asduAddressLength_; }

uint8_t C101Data::GetRawTypeId() const { return messageLength_ >= 1 ? messageBuffer_[0] : 0; }

C101Data::EMessageType C101Data::GetTypeId() const {
    const uint8_t raw = GetRawTypeId();
    return IsHandledType(raw) ? static_cast<EMessageType>(raw) : TYPE_UNKNOWN;
}

// The count octet is shared: 0x85 means 5 objects with the sequence bit set.
uint8_t C101Data::GetObjectCount() const { return messageLength_ >= 2 ? messageBuffer_[1] & 0x7F : 0; }

bool C101Data::IsSequence() const { return messageLength_ >= 2 && (messageBuffer_[1] & 0x80) != 0; }

uint8_t C101Data::GetOriginatorAddress() const {
    return originatorLength_ && messageLength_ >= 4 ? messageBuffer_[3] : 0;
}

uint32_t C101Data::GetAsduAddress() const {
    // A header cut short gives 0, not an address made of the octets that did arrive.
    if (asduAddressLength_ == 0 || messageLength_ < HeaderLength()) return 0;
    return ReadLe(3 + (originatorLength_ ? 1 : 0), asduAddressLength_);
}

// Causes 20 and 37 mark answers to a station interrogation and a general counter request. GetCot
// gives 0 for a cause it does not know, so such a message counts as outside.
bool C101Data::IsOutsideInterrogation() const {
    const uint8_t type = GetRawTypeId();
    if (type == C_IC_NA_1 || type == C_CI_NA_1 || type == C_CS_NA_1) return false;
    const uint8_t cot = GetCot();
    return cot != 20 && cot != 37;
}

uint32_t C101Data::GetExpectedLength() const {
    const uint32_t count = GetObjectCount();
    const uint32_t element = GetElementLengths(GetTypeId()).Sum();
    const uint32_t address = objectAddressLength_;
    uint32_t objects = 0;
    // A sequence has one address for all its elements. Three objects of type 13 (5 octets each)
    // with three-octet addresses and a header of 6 need 6 + 3 + 15 = 24 octets as a sequence, else
    // 6 + 3 * 8 = 30.
    if (count != 0) objects = IsSequence() ? address + count * element : count * (element + address);
    return HeaderLength() + objects;
}

// Extra octets after the last object are accepted; one missing octet is not.
bool C101Data::HoldsItsObjects() const { return messageLength_ >= 3 && messageLength_ >= GetExpectedLength(); }

bool C101Data::AcceptReceived(const log4cxx::LoggerPtr& logger) const {
    if (HoldsItsObjects()) return true;
    LUMOX_COUNT("iec_asdus_refused_total");
    LOG4CXX_ERROR(logger, "ASDU refused: type " << static_cast<int>(GetRawTypeId()) << " with "
                                               << static_cast<int>(GetObjectCount()) << " objects (SQ "
                                               << (IsSequence() ? 1 : 0) << ") needs " << GetExpectedLength()
                                               << " octets, it has " << messageLength_ << ":" << ToHexString());
    return false;
}

// Offset of the value of object i, counted from 0. With type 13, a header of 6 and three-octet
// addresses, object 2 is at 9 + 2 * 5 = 19 in a sequence, else at 9 + 2 * 8 = 25. The index is not
// checked against the object count.
uint64_t C101Data::ValueOffset(uint32_t i) const {
    const uint64_t element = GetElementLengths(GetTypeId()).Sum();
    const uint64_t address = objectAddressLength_;
    const uint64_t stride = IsSequence() ? element : element + address;
    return HeaderLength() + address + uint64_t{i} * stride;
}

uint32_t C101Data::GetObjectAddress(uint32_t i) const {
    // A sequence sends only the first address, and each further object is one higher. Otherwise
    // the address stands directly before the value.
    if (IsSequence()) return (objectAddressLength_ == 0 ? 0 : ReadLe(HeaderLength(), objectAddressLength_)) + i;
    if (objectAddressLength_ == 0) return 0;
    return ReadLe(ValueOffset(i) - objectAddressLength_, objectAddressLength_);
}

// Gives the raw bits, so a float value comes back as its bit pattern. Types such as 1 have no
// value octets and give 0; their state is in the quality octet.
uint32_t C101Data::GetObjectValue(uint32_t i) const {
    const ElementLengths lengths = GetElementLengths(GetTypeId());
    return lengths.value == 0 ? 0 : ReadLe(ValueOffset(i), lengths.value);
}

// Always reads two octets, whatever the type's value length, and keeps the sign: 0xFFFE gives -2.
int16_t C101Data::GetObjectValueInt16(uint32_t i) const {
    return static_cast<int16_t>(static_cast<uint16_t>(ReadLe(ValueOffset(i), 2)));
}

uint8_t C101Data::GetObjectQuality(uint32_t i) const {
    const ElementLengths lengths = GetElementLengths(GetTypeId());
    return lengths.quality == 0 ? 0 : OctetAt(ValueOffset(i) + lengths.value);
}

uint32_t C101Data::GetObjectTimeTag(uint32_t i, int8_t& year, int8_t& month, int8_t& day, int8_t& hour,
                                    int8_t& minute, int8_t& second, int16_t& millisecond, bool& invalid) const {
    // Fields the tag does not carry stay at -1: all of them without a tag, hour to year with a
    // three-octet tag.
    year = month = day = hour = minute = second = -1;
    millisecond = -1;
    invalid = false;
    const ElementLengths lengths = GetElementLengths(GetTypeId());
    if (lengths.timeTag != 3 && lengths.timeTag != 7) return 0;
    const uint64_t at = ValueOffset(i) + lengths.value + lengths.quality;
    // The first two octets count milliseconds within the minute: 30250 is second 30 and
    // millisecond 250. The range is not checked, so 65535 gives second 65.
    const uint32_t ms = ReadLe(at, 2);
    millisecond = static_cast<int16_t>(ms % 1000);
    second = static_cast<int8_t>(ms / 1000);
    minute = static_cast<int8_t>(OctetAt(at + 2) & 0x3F);
    invalid = (OctetAt(at + 2) & 0x80) != 0;
    if (lengths.timeTag == 7) {
        hour = static_cast<int8_t>(OctetAt(at + 3) & 0x1F);
        day = static_cast<int8_t>(OctetAt(at + 4) & 0x1F);
        month = static_cast<int8_t>(OctetAt(at + 5) & 0x0F);
        year = static_cast<int8_t>(OctetAt(at + 6) & 0x7F);
    }
    return lengths.timeTag;
}

// -1 means that the type has no hour octet and so no summer-time bit.
int C101Data::GetObjectSummerTime(uint32_t i) const {
    const ElementLengths lengths = GetElementLengths(GetTypeId());
    if (lengths.timeTag != 7) return -1;
    return (OctetAt(ValueOffset(i) + lengths.value + lengths.quality + 3) & 0x80) != 0 ? 1 : 0;
}

void C101Data::SetHeader(uint8_t typeId, bool sequence, bool originator, uint8_t cot, uint32_t asduAddress,
                         uint32_t asduAddressLength, uint32_t objectAddressLength, uint8_t originatorAddress) {
    originatorLength_ = originator;
    asduAddressLength_ = std::min(asduAddressLength, kMaxAddressLength);
    objectAddressLength_ = std::min(objectAddressLength, kMaxAddressLength);
    messageBuffer_[0] = typeId;
    messageBuffer_[1] = sequence ? 0x80 : 0;
    messageBuffer_[2] = cot;
    // Must be set before the appends, which write at messageLength_ and advance it.
    messageLength_ = 3;
    if (originator) AppendLe(originatorAddress, 1);
    AppendLe(asduAddress, asduAddressLength_);
    // Needs the type octet already in the buffer, as GetTypeId reads it from there.
    mObjectLength_ = GetElementLengths(GetTypeId()).Sum() + (sequence ? 0 : objectAddressLength_);
}

bool C101Data::AddObject(uint32_t address, uint32_t value, uint32_t quality, int8_t year, int8_t month, int8_t day,
                         int8_t hour, int8_t minute, int8_t second, int16_t millisecond, bool invalid, bool summer) {
    const uint32_t count = GetObjectCount();
    if (messageLength_ < 2 || count >= kMaxObjects) return false;
    const ElementLengths lengths = GetElementLengths(GetTypeId());
    // In a sequence only the first object writes its address; the address argument of later ones
    // is ignored.
    const bool withAddress = count == 0 || !IsSequence();
    const uint32_t needed = (withAddress ? objectAddressLength_ : 0) + lengths.Sum();
    // Room for the whole object is checked before the first append, so a refused object leaves the
    // message unchanged.
    if (needed > kBufferSize - std::min(messageLength_, kBufferSize)) return false;

    if (withAddress) AppendLe(address, objectAddressLength_);
    AppendLe(value, lengths.value);
    AppendLe(quality, lengths.quality);
    if (lengths.timeTag == 3 || lengths.timeTag == 7) {
        // The reverse of GetObjectTimeTag: second 30 and millisecond 250 give 30250, 0x762A, sent
        // as 0x2A 0x76.
        const uint32_t ms = static_cast<uint32_t>(second) * 1000 + static_cast<uint32_t>(millisecond);
        AppendLe(ms & 0xFFFF, 2);
        AppendLe((static_cast<uint8_t>(minute) & 0x3F) | (invalid ? 0x80 : 0), 1);
        if (lengths.timeTag == 7) {
            AppendLe((static_cast<uint8_t>(hour) & 0x1F) | (summer ? 0x80 : 0), 1);
            AppendLe(static_cast<uint8_t>(day) & 0x1F, 1);
            AppendLe(static_cast<uint8_t>(month) & 0x0F, 1);
            AppendLe(static_cast<uint8_t>(year) & 0x7F, 1);
        }
    }
    // The count goes up only after the octets are in place, and the sequence bit is kept.
    messageBuffer_[1] = static_cast<uint8_t>((messageBuffer_[1] & 0x80) | (count + 1));
    return true;
}

// Copies value, quality and time tag undecoded, in the form AddElement takes for the same type. It
// returns 0 and leaves out untouched when the element does not fit or is not wholly in the
// message.
uint32_t C101Data::GetObjectElement(uint32_t i, uint8_t* out, uint32_t size) const {
    const uint32_t length = GetElementLengths(GetTypeId()).Sum();
    const uint64_t at = ValueOffset(i);
    if (length == 0 || length > size || i >= GetObjectCount() || at + length > messageLength_) return 0;
    std::memcpy(out, messageBuffer_.data() + at, length);
    return length;
}

bool C101Data::AddElement(uint32_t address, const uint8_t* element, uint32_t length) {
    const uint32_t count = GetObjectCount();
    // The length must match the type's element exactly; otherwise the offsets of later objects
    // would be wrong.
    if (messageLength_ < 2 || count >= kMaxObjects || length != GetElementLengths(GetTypeId()).Sum()) return false;
    const bool withAddress = count == 0 || !IsSequence();
    const uint32_t needed = (withAddress ? objectAddressLength_ : 0) + length;
    if (needed > kBufferSize - std::min(messageLength_, kBufferSize)) return false;
    if (withAddress) AppendLe(address, objectAddressLength_);
    std::memcpy(messageBuffer_.data() + messageLength_, element, length);
    messageLength_ += length;
    messageBuffer_[1] = static_cast<uint8_t>((messageBuffer_[1] & 0x80) | (count + 1));
    return true;
}

bool C101Data::HasRoomForObject() const {
    // The first test keeps the subtraction from wrapping. The second is strict: with 8 octets left
    // an object of 8 gives false, one of 7 true. mObjectLength_ comes from SetHeader.
    return messageLength_ < kMaxLength && mObjectLength_ < kMaxLength - messageLength_;
}
