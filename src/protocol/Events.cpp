/*
 * Converts event records to and from fixed-size byte images, with multi-byte numbers in
 * little-endian order. Encode starts from a zeroed buffer and leaves its first four bytes at zero;
 * Decode checks the exact size before it reads a byte and takes nothing from those four. EncodeTo
 * and DecodeFrom do the same work on a bare pointer without a size check, which lets the
 * time-tagged templates embed a plain image in a larger one. The coreToProt and protToCore records
 * have similar names but different layouts, so a bit position must not be carried over from one to
 * the other.
 */
#include "protocol/Events.h"

#include <cstring>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "protocol/ByteImage.h"
#include "protocol/ProtocolError.h"

namespace protocol {

// The size must match exactly: a longer record is refused as well as a shorter one. The code is
// used for the error text only.
void CheckRecordSize(uint32_t code, std::size_t size, std::size_t expected) {
    if (size != expected)
        throw RecordSizeError("record " + std::to_string(code) + " has " + std::to_string(size) +
                              " bytes, expected " + std::to_string(expected));
}

}  // namespace protocol

using protocol::Bytes;
using protocol::CheckRecordSize;
using namespace protocol;

namespace coreToProt {

// The record has no content, so its image is all zeros and does not even name its kind; the record
// code has to travel beside it.
Bytes SEventGatewayInitialized::Encode() const { return Bytes(Size, 0); }
SEventGatewayInitialized SEventGatewayInitialized::Decode(const uint8_t*, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return {};
}

Bytes SEventSendTimesync::Encode() const {
    Bytes b(Size, 0);
    b[4] = send;
    return b;
}
SEventSendTimesync SEventSendTimesync::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventSendTimesync r;
    r.send = data[4];
    return r;
}

Bytes SEventRefreshAllValues::Encode() const { return Bytes(Size, 0); }
SEventRefreshAllValues SEventRefreshAllValues::Decode(const uint8_t*, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return {};
}

// Digital input: index at 4, status byte at 8.
void SEventDigitalInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, index);
    // State takes the two low bits and is masked, so a larger value cannot spill into the flags:
    // state 2 with iv set gives 0x0A. DecodeFrom must use the same bits.
    out[8] = static_cast<uint8_t>((state & 3) | (nt ? 0x04 : 0) | (iv ? 0x08 : 0) | (sn ? 0x10 : 0));
}
Bytes SEventDigitalInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
// Reads up to data[8] without a check, so the caller must have verified the size. Decode does so
// for a plain record, WithTimetag::Decode for an embedded one.
SEventDigitalInput SEventDigitalInput::DecodeFrom(const uint8_t* data) {
    SEventDigitalInput r;
    r.index = GetLe32(data + 4);
    const uint8_t s = data[8];
    r.state = s & 3;
    r.nt = s & 0x04;
    r.iv = s & 0x08;
    r.sn = s & 0x10;
    return r;
}
SEventDigitalInput SEventDigitalInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}

// The status form carries no sn. It is cleared in a copy, so the record itself stays unchanged;
// the copy has the base type, so copy.Encode() is the plain encoder and not a call back into this
// method.
Bytes SEventDigitalInputStatus::Encode() const {
    SEventDigitalInput copy = *this;
    copy.sn = false;
    return copy.Encode();
}
SEventDigitalInputStatus SEventDigitalInputStatus::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventDigitalInputStatus r;
    // Only the base part is assigned, which fills the inherited fields and keeps the derived type
    // of the result.
    static_cast<SEventDigitalInput&>(r) = SEventDigitalInput::DecodeFrom(data);
    r.sn = false;
    return r;
}

// Analog input: index at 4, single-precision value at 8, flag byte at 12.
void SEventAnalogInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, index);
    PutFloatLe(out + 8, value);
    // Here nt is 0x08 and iv 0x10, one bit higher than in the digital status byte, because norm,
    // ov and step come first. A normalized value with iv set gives 0x11.
    out[12] = static_cast<uint8_t>((norm ? 0x01 : 0) | (ov ? 0x02 : 0) | (step ? 0x04 : 0) | (nt ? 0x08 : 0) |
                                   (iv ? 0x10 : 0));
}
Bytes SEventAnalogInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
SEventAnalogInput SEventAnalogInput::DecodeFrom(const uint8_t* data) {
    SEventAnalogInput r;
    r.index = GetLe32(data + 4);
    r.value = GetFloatLe(data + 8);
    const uint8_t f = data[12];
    r.norm = f & 0x01;
    r.ov = f & 0x02;
    r.step = f & 0x04;
    r.nt = f & 0x08;
    r.iv = f & 0x10;
    return r;
}
SEventAnalogInput SEventAnalogInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}
// Checked against the Size and Code of the status record, then read with the layout of the plain
// analog input.
SEventAnalogInputStatus SEventAnalogInputStatus::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventAnalogInputStatus r;
    static_cast<SEventAnalogInput&>(r) = SEventAnalogInput::DecodeFrom(data);
    return r;
}

// Counter input: index at 4, s32 value at 8, flag byte at 12.
void SEventCounterInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, index);
    PutLe32(out + 8, static_cast<uint32_t>(value));
    // The order differs from the analog flags: iv is the lowest bit, so an invalid counter gives
    // 0x01, which in an analog record would mean norm.
    out[12] = static_cast<uint8_t>((iv ? 0x01 : 0) | (nt ? 0x02 : 0) | (ov ? 0x04 : 0) | (adj ? 0x08 : 0));
}
Bytes SEventCounterInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
SEventCounterInput SEventCounterInput::DecodeFrom(const uint8_t* data) {
    SEventCounterInput r;
    r.index = GetLe32(data + 4);
    // The cast back to signed restores negative counts: -1 is stored as four bytes of 0xFF and
    // read as -1 again.
    r.value = static_cast<int32_t>(GetLe32(data + 8));
    const uint8_t f = data[12];
    r.iv = f & 0x01;
    r.nt = f & 0x02;
    r.ov = f & 0x04;
    r.adj = f & 0x08;
    return r;
}
SEventCounterInput SEventCounterInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}
SEventCounterInputStatus SEventCounterInputStatus::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventCounterInputStatus r;
    static_cast<SEventCounterInput&>(r) = SEventCounterInput::DecodeFrom(data);
    return r;
}

// Time-tagged: header, the plain image at 4, time tag, source, reserved, time-invalid u32.
template <class Plain, uint32_t C, std::size_t S>
Bytes WithTimetag<Plain, C, S>::Encode() const {
    Bytes b(S, 0);
    // The plain image keeps its own layout but is moved by 4, so a digital index lies at 8 and its
    // status byte at 12.
    event.EncodeTo(b.data() + 4);
    // The fields from here on end 16 bytes after tagAt, so 4 + Plain::Size + 16 must not exceed S.
    // With S = 32 the plain image may take 12 bytes at most.
    const std::size_t tagAt = 4 + Plain::Size;
    const auto tag = time.Encode();
    std::copy(tag.begin(), tag.end(), b.begin() + tagAt);
    // The offset is fixed, so the encoded time tag must not be longer than 10 bytes, or this write
    // would overwrite its end. The byte after source stays zero.
    b[tagAt + 10] = static_cast<uint8_t>(source);
    PutLe32(b.data() + tagAt + 12, timeInvalid ? 1 : 0);
    return b;
}
template <class Plain, uint32_t C, std::size_t S>
WithTimetag<Plain, C, S> WithTimetag<Plain, C, S>::Decode(const uint8_t* data, std::size_t size) {
    // This one check covers the whole record and is what permits the unchecked DecodeFrom below.
    CheckRecordSize(C, size, S);
    WithTimetag r;
    r.event = Plain::DecodeFrom(data + 4);
    const std::size_t tagAt = 4 + Plain::Size;
    r.time = STimeTag::Decode(data + tagAt);
    r.source = static_cast<int8_t>(data[tagAt + 10]);
    r.timeInvalid = GetLe32(data + tagAt + 12) != 0;
    return r;
}
// The template bodies are in this source file, so each time-tagged record needs an explicit
// instantiation here; without it, other sources that use the record would not link.
template struct WithTimetag<SEventDigitalInput, DigitalInputWithTimetag, 32>;
template struct WithTimetag<SEventAnalogInput, AnalogInputWithTimetag, 36>;
template struct WithTimetag<SEventCounterInput, CounterInputWithTimetag, 36>;

Bytes SEventDigitalOutputCommand::Encode() const {
    Bytes b(Size, 0);
    PutLe32(b.data() + 4, index);
    // The qualifier is cut to two bits and put at bits 4 and 5. State 1 with select, activation
    // and qualifier 2 gives 0x01 + 0x04 + 0x08 + 0x20 = 0x2D.
    b[8] = static_cast<uint8_t>((state & 3) | (select ? 0x04 : 0) | (activation ? 0x08 : 0) | ((qualifier & 3) << 4));
    return b;
}
SEventDigitalOutputCommand SEventDigitalOutputCommand::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventDigitalOutputCommand r;
    r.index = GetLe32(data + 4);
    const uint8_t c = data[8];
    r.state = c & 3;
    r.select = c & 0x04;
    r.activation = c & 0x08;
    r.qualifier = (c >> 4) & 3;
    return r;
}

Bytes SEventDigitalOutputResponse::Encode() const {
    Bytes b(Size, 0);
    PutLe32(b.data() + 4, index);
    // Bit 0x08 means negative here, not activation as in the command; activation has moved to
    // 0x20. A positive termination of an activation with state 1 gives 0x31.
    b[8] = static_cast<uint8_t>((state & 3) | (select ? 0x04 : 0) | (negative ? 0x08 : 0) | (termination ? 0x10 : 0) |
                                (activation ? 0x20 : 0));
    return b;
}
SEventDigitalOutputResponse SEventDigitalOutputResponse::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventDigitalOutputResponse r;
    r.index = GetLe32(data + 4);
    const uint8_t c = data[8];
    r.state = c & 3;
    r.select = c & 0x04;
    r.negative = c & 0x08;
    r.termination = c & 0x10;
    r.activation = c & 0x20;
    return r;
}

}  // namespace coreToProt

namespace protToCore {

namespace {
const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
}

Bytes SEventTimesync::Encode() const {
    // A special time (not-a-date-time or an infinity) has no usable count of microseconds, so it
    // is refused before anything is written.
    if (time.is_special()) throw ProtocolError("time sync record without a time");
    Bytes b(Size, 0);
    // The time is stored as microseconds since 1970: 1.5 seconds after the epoch becomes 1500000.
    // An earlier time is negative and survives the unsigned cast, because Decode casts back to
    // int64_t.
    PutLe64(b.data() + 8, static_cast<uint64_t>((time - kEpoch).total_microseconds()));
    PutLe32(b.data() + 16, kSourceTag);
    return b;
}
// Reads only the time; the source tag that Encode writes at 16 is not compared.
SEventTimesync SEventTimesync::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventTimesync r;
    const auto us = static_cast<int64_t>(GetLe64(data + 8));
    r.time = kEpoch + boost::posix_time::microseconds(us);
    return r;
}

Bytes SEventProtocolInitialized::Encode() const { return Bytes(Size, 0); }
SEventProtocolInitialized SEventProtocolInitialized::Decode(const uint8_t*, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return {};
}

Bytes SEventPortDisconnect::Encode() const {
    Bytes b(Size, 0);
    PutLe32(b.data() + 4, portIndex);
    return b;
}
SEventPortDisconnect SEventPortDisconnect::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventPortDisconnect r;
    r.portIndex = GetLe32(data + 4);
    return r;
}

namespace {

// The records made of two words, at 4 and 8.
template <class Record, uint32_t Record::*First, uint32_t Record::*Second>
struct TwoWords {
    // The template arguments decide which member goes to offset 4 and which to 8. Encode and
    // Decode share them, so the two directions cannot drift apart.
    static Bytes Encode(const Record& r) {
        Bytes b(Record::Size, 0);
        PutLe32(b.data() + 4, r.*First);
        PutLe32(b.data() + 8, r.*Second);
        return b;
    }
    static Record Decode(const uint8_t* data, std::size_t size) {
        CheckRecordSize(Record::Code, size, Record::Size);
        Record r;
        r.*First = GetLe32(data + 4);
        r.*Second = GetLe32(data + 8);
        return r;
    }
};
using AcknowledgeImage = TwoWords<SEventAcknowledge, &SEventAcknowledge::objectId, &SEventAcknowledge::objectKind>;
using PollInputStatusImage =
    TwoWords<SEventPollInputStatus, &SEventPollInputStatus::objectKind, &SEventPollInputStatus::objectId>;
using PollEventsImage = TwoWords<SEventPollEvents, &SEventPollEvents::eventKind, &SEventPollEvents::maxEvents>;

}  // namespace

// The object id comes first here and the object kind second.
Bytes SEventAcknowledge::Encode() const { return AcknowledgeImage::Encode(*this); }
SEventAcknowledge SEventAcknowledge::Decode(const uint8_t* data, std::size_t size) {
    return AcknowledgeImage::Decode(data, size);
}

// The reverse of the acknowledge record: the object kind is at 4 and the object id at 8.
Bytes SEventPollInputStatus::Encode() const { return PollInputStatusImage::Encode(*this); }
SEventPollInputStatus SEventPollInputStatus::Decode(const uint8_t* data, std::size_t size) {
    return PollInputStatusImage::Decode(data, size);
}

Bytes SEventPollEvents::Encode() const { return PollEventsImage::Encode(*this); }
SEventPollEvents SEventPollEvents::Decode(const uint8_t* data, std::size_t size) {
    return PollEventsImage::Decode(data, size);
}

Bytes SEventDigitalOutputCommand::Encode() const {
    Bytes b(Size, 0);
    PutLe32(b.data() + 4, objectId);
    // A qualifier outside 1 to 3 is sent as 0 and not cut to two bits, so 5 becomes 0, while the
    // coreToProt command would turn it into 1.
    const uint8_t qu = qualifier >= 1 && qualifier <= 3 ? qualifier : 0;
    // The qualifier starts at bit 5 here, not at bit 4 as in the coreToProt command. State 1 with
    // select, activation and qualifier 2 gives 0x4D.
    PutLe32(b.data() + 8, static_cast<uint32_t>((state & 3) | (select ? 0x04 : 0) | (activation ? 0x08 : 0) | (qu << 5)));
    return b;
}
SEventDigitalOutputCommand SEventDigitalOutputCommand::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    SEventDigitalOutputCommand r;
    r.objectId = GetLe32(data + 4);
    const uint8_t c = data[8];
    r.state = c & 3;
    r.select = c & 0x04;
    r.activation = c & 0x08;
    r.qualifier = (c >> 5) & 3;
    return r;
}

void SEventDigitalInput::Set(uint32_t id, uint8_t s, bool nt, bool iv, bool single, bool spont, bool gi) {
    objectId = id;
    // Masked here as well as in StatusWord, so the field itself never holds more than two bits
    // after Set.
    state = s & 3;
    notTopical = nt;
    invalid = iv;
    singlePoint = single;
    spontaneous = spont;
    interrogated = gi;
}
uint32_t SEventDigitalInput::StatusWord() const {
    return (state & 3u) | (notTopical ? 0x04u : 0) | (invalid ? 0x08u : 0) | (singlePoint ? 0x10u : 0) |
           (spontaneous ? 0x20u : 0) | (interrogated ? 0x40u : 0);
}
void SEventDigitalInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, objectId);
    PutLe32(out + 8, StatusWord());
}
Bytes SEventDigitalInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
SEventDigitalInput SEventDigitalInput::DecodeFrom(const uint8_t* data) {
    SEventDigitalInput r;
    r.objectId = GetLe32(data + 4);
    // The status is a 32-bit word, but its seven bits all lie in the lowest byte, which comes
    // first in little-endian order; the other three bytes are ignored.
    const uint8_t s = data[8];
    r.Set(r.objectId, s & 3, s & 0x04, s & 0x08, s & 0x10, s & 0x20, s & 0x40);
    return r;
}
SEventDigitalInput SEventDigitalInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}

// Takes a single-precision value and widens it to the double that the record holds. The widening
// is exact but adds no precision.
void SEventAnalogInput::Set(uint32_t id, bool norm, bool ov, float v, bool step, bool nt, bool iv, bool spont,
                            bool gi) {
    objectId = id;
    normalized = norm;
    overflow = ov;
    value = static_cast<double>(v);
    transient = step;
    notTopical = nt;
    invalid = iv;
    spontaneous = spont;
    interrogated = gi;
}
uint32_t SEventAnalogInput::StatusWord() const {
    return (normalized ? 0x01u : 0) | (overflow ? 0x02u : 0) | (transient ? 0x04u : 0) | (notTopical ? 0x08u : 0) |
           (invalid ? 0x10u : 0) | (spontaneous ? 0x20u : 0) | (interrogated ? 0x40u : 0);
}
void SEventAnalogInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, objectId);
    uint64_t bits;
    // Copies the bit pattern of the double into an integer, so the value is written unrounded and
    // without reading it through a pointer of another type.
    std::memcpy(&bits, &value, sizeof bits);
    PutLe64(out + 8, bits);
    PutLe32(out + 16, StatusWord());
}
Bytes SEventAnalogInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
// Fills the fields directly instead of calling Set as the digital and counter records do: Set
// takes a float and would round the double read from the image.
SEventAnalogInput SEventAnalogInput::DecodeFrom(const uint8_t* data) {
    SEventAnalogInput r;
    r.objectId = GetLe32(data + 4);
    const uint64_t bits = GetLe64(data + 8);
    std::memcpy(&r.value, &bits, sizeof bits);
    const uint8_t s = data[16];
    r.normalized = s & 0x01;
    r.overflow = s & 0x02;
    r.transient = s & 0x04;
    r.notTopical = s & 0x08;
    r.invalid = s & 0x10;
    r.spontaneous = s & 0x20;
    r.interrogated = s & 0x40;
    return r;
}
SEventAnalogInput SEventAnalogInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}

void SEventCounterInput::Set(uint32_t id, int32_t v, bool cy, bool ca, bool nt, bool iv, bool spont, bool gi) {
    objectId = id;
    value = v;
    carry = cy;
    adjusted = ca;
    notTopical = nt;
    invalid = iv;
    spontaneous = spont;
    interrogated = gi;
}
uint32_t SEventCounterInput::StatusWord() const {
    // Spontaneous and interrogated are 0x10 and 0x20 here, one bit lower than in the digital and
    // analog words. A valid spontaneous count with carry gives 0x14.
    return (invalid ? 0x01u : 0) | (notTopical ? 0x02u : 0) | (carry ? 0x04u : 0) | (adjusted ? 0x08u : 0) |
           (spontaneous ? 0x10u : 0) | (interrogated ? 0x20u : 0);
}
void SEventCounterInput::EncodeTo(uint8_t* out) const {
    PutLe32(out + 4, objectId);
    PutLe32(out + 8, static_cast<uint32_t>(value));
    PutLe32(out + 12, StatusWord());
}
Bytes SEventCounterInput::Encode() const {
    Bytes b(Size, 0);
    EncodeTo(b.data());
    return b;
}
SEventCounterInput SEventCounterInput::DecodeFrom(const uint8_t* data) {
    SEventCounterInput r;
    const uint8_t s = data[12];
    // Set takes carry, adjusted, not topical, invalid in that order, which is not the order of the
    // bits, hence the masks 0x04, 0x08, 0x02, 0x01.
    r.Set(GetLe32(data + 4), static_cast<int32_t>(GetLe32(data + 8)), s & 0x04, s & 0x08, s & 0x02, s & 0x01,
          s & 0x10, s & 0x20);
    return r;
}
SEventCounterInput SEventCounterInput::Decode(const uint8_t* data, std::size_t size) {
    CheckRecordSize(Code, size, Size);
    return DecodeFrom(data);
}

// Fills the two time fields of a time-tagged record together: the tag from the time, and the
// summer-time mark, 1 or 0, which Encode puts right behind the tag.
void FillEventTimetag(STimeTag& tag, int8_t& summerTime, const boost::posix_time::ptime& time, bool summer) {
    TimeTagFromPtime(time, tag);
    summerTime = summer ? 1 : 0;
}

template <class Plain, uint32_t C, std::size_t S, std::size_t PlainAt, std::size_t TagAt, std::size_t InvalidAt>
Bytes TimeTagged<Plain, C, S, PlainAt, TagAt, InvalidAt>::Encode() const {
    // The three offsets come from the template arguments and are not checked against each other:
    // the plain image, the tag with its summer-time byte, and the time-invalid word must not
    // overlap and must end within S.
    Bytes b(S, 0);
    event.EncodeTo(b.data() + PlainAt);
    const auto tag = time.Encode();
    std::copy(tag.begin(), tag.end(), b.begin() + TagAt);
    b[TagAt + STimeTag::Size] = static_cast<uint8_t>(summerTime);
    PutLe32(b.data() + InvalidAt, timeInvalid ? 1 : 0);
    return b;
}
template <class Plain, uint32_t C, std::size_t S, std::size_t PlainAt, std::size_t TagAt, std::size_t InvalidAt>
TimeTagged<Plain, C, S, PlainAt, TagAt, InvalidAt> TimeTagged<Plain, C, S, PlainAt, TagAt, InvalidAt>::Decode(
    const uint8_t* data, std::size_t size) {
    CheckRecordSize(C, size, S);
    TimeTagged r;
    r.event = Plain::DecodeFrom(data + PlainAt);
    r.time = STimeTag::Decode(data + TagAt);
    r.summerTime = static_cast<int8_t>(data[TagAt + STimeTag::Size]);
    // Any non-zero word counts as invalid, although Encode writes only 1 or 0.
    r.timeInvalid = GetLe32(data + InvalidAt) != 0;
    return r;
}
// The time-invalid word moves between the layouts. In the digital record the plain image starts at
// 4, its status word fills 12 to 15, the invalid word follows at 16 and the tag at 20. The analog
// image starts at 8, which puts its 8-byte value at 16, with the tag at 32 and the invalid word at
// 44. The counter record has its status word at 16, the tag at 20 and the invalid word at 32.
template struct TimeTagged<SEventDigitalInput, DigitalInputWithTimetag, 32, 4, 20, 16>;
template struct TimeTagged<SEventAnalogInput, AnalogInputWithTimetag, 48, 8, 32, 44>;
template struct TimeTagged<SEventCounterInput, CounterInputWithTimetag, 36, 4, 20, 32>;

}  // namespace protToCore
