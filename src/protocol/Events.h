#pragma once
// Records exchanged between the gateway core and the protocol stacks. A record crosses the
// boundary as its event code and a fixed-size little-endian byte image; Encode/Decode turn a
// record into that image and back field by field, so the image is the same on every machine.
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "protocol/TimeTag.h"

namespace protocol {
namespace Event {

class Base {
public:
    virtual ~Base() = default;
    virtual uint32_t GetEventCode() const = 0;
};

}  // namespace Event

using Bytes = std::vector<uint8_t>;

// Throws RecordSizeError unless size equals expected.
void CheckRecordSize(uint32_t code, std::size_t size, std::size_t expected);

}  // namespace protocol

namespace coreToProt {

enum EventCode : uint32_t {
    GatewayInitialized = 50,
    SendTimesync = 101,
    RefreshAllValues = 102,
    RefreshCounterValues = 103,
    DigitalOutputCommand = 500,
    DigitalOutputResponse = 501,
    DigitalInputStatus = 600,
    AnalogInputStatus = 601,
    CounterInputStatus = 602,
    DigitalInput = 1000,
    AnalogInput = 1001,
    CounterInput = 1002,
    DigitalInputWithTimetag = 1100,
    AnalogInputWithTimetag = 1101,
    CounterInputWithTimetag = 1102,
};

struct SEventGatewayInitialized : protocol::Event::Base {
    static constexpr uint32_t Code = GatewayInitialized;
    static constexpr std::size_t Size = 4;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventGatewayInitialized Decode(const uint8_t* data, std::size_t size);
};

struct SEventSendTimesync : protocol::Event::Base {
    static constexpr uint32_t Code = SendTimesync;
    static constexpr std::size_t Size = 8;
    uint8_t send = 1;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventSendTimesync Decode(const uint8_t* data, std::size_t size);
};

// Put with code 102 (general interrogation) or 103 (counter interrogation).
struct SEventRefreshAllValues : protocol::Event::Base {
    static constexpr uint32_t Code = RefreshAllValues;
    static constexpr std::size_t Size = 4;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventRefreshAllValues Decode(const uint8_t* data, std::size_t size);
};

struct SEventDigitalInput : protocol::Event::Base {
    static constexpr uint32_t Code = DigitalInput;
    static constexpr std::size_t Size = 12;
    uint32_t index = 0;
    uint8_t state = 0;  // value modulo 4
    bool nt = false;
    bool iv = false;
    bool sn = false;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventDigitalInput Decode(const uint8_t* data, std::size_t size);
    static SEventDigitalInput DecodeFrom(const uint8_t* data);
};

struct SEventDigitalInputStatus : SEventDigitalInput {
    static constexpr uint32_t Code = DigitalInputStatus;
    uint32_t GetEventCode() const override { return Code; }
    // The status record never carries SN.
    protocol::Bytes Encode() const;
    static SEventDigitalInputStatus Decode(const uint8_t* data, std::size_t size);
};

struct SEventAnalogInput : protocol::Event::Base {
    static constexpr uint32_t Code = AnalogInput;
    static constexpr std::size_t Size = 16;
    uint32_t index = 0;
    float value = 0.0f;
    bool norm = false;
    bool ov = false;
    bool step = false;
    bool nt = false;
    bool iv = false;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventAnalogInput Decode(const uint8_t* data, std::size_t size);
    static SEventAnalogInput DecodeFrom(const uint8_t* data);
};

struct SEventAnalogInputStatus : SEventAnalogInput {
    static constexpr uint32_t Code = AnalogInputStatus;
    uint32_t GetEventCode() const override { return Code; }
    static SEventAnalogInputStatus Decode(const uint8_t* data, std::size_t size);
};

struct SEventCounterInput : protocol::Event::Base {
    static constexpr uint32_t Code = CounterInput;
    static constexpr std::size_t Size = 16;
    uint32_t index = 0;
    int32_t value = 0;
    bool iv = false;
    bool nt = false;
    bool ov = false;  // carry
    bool adj = false;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventCounterInput Decode(const uint8_t* data, std::size_t size);
    static SEventCounterInput DecodeFrom(const uint8_t* data);
};

struct SEventCounterInputStatus : SEventCounterInput {
    static constexpr uint32_t Code = CounterInputStatus;
    uint32_t GetEventCode() const override { return Code; }
    static SEventCounterInputStatus Decode(const uint8_t* data, std::size_t size);
};

template <class Plain, uint32_t TheCode, std::size_t TheSize>
struct WithTimetag : protocol::Event::Base {
    static constexpr uint32_t Code = TheCode;
    static constexpr std::size_t Size = TheSize;
    Plain event;
    protocol::STimeTag time;
    int8_t source = 0;
    bool timeInvalid = false;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static WithTimetag Decode(const uint8_t* data, std::size_t size);
};

using SEventDigitalInputWithTimetag = WithTimetag<SEventDigitalInput, DigitalInputWithTimetag, 32>;
using SEventAnalogInputWithTimetag = WithTimetag<SEventAnalogInput, AnalogInputWithTimetag, 36>;
using SEventCounterInputWithTimetag = WithTimetag<SEventCounterInput, CounterInputWithTimetag, 36>;

struct SEventDigitalOutputCommand : protocol::Event::Base {
    static constexpr uint32_t Code = DigitalOutputCommand;
    static constexpr std::size_t Size = 12;
    uint32_t index = 0;
    uint8_t state = 0;
    bool select = false;  // select or internal select; false for an execute
    bool activation = true;
    uint8_t qualifier = 0;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventDigitalOutputCommand Decode(const uint8_t* data, std::size_t size);
};

struct SEventDigitalOutputResponse : protocol::Event::Base {
    static constexpr uint32_t Code = DigitalOutputResponse;
    static constexpr std::size_t Size = 12;
    uint32_t index = 0;
    uint8_t state = 0;
    bool select = false;
    bool negative = false;
    bool termination = false;
    bool activation = true;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventDigitalOutputResponse Decode(const uint8_t* data, std::size_t size);
};

}  // namespace coreToProt

namespace protToCore {

enum EventCode : uint32_t {
    Acknowledge = 51,
    ClearComBuffers = 60,
    PortDisconnect = 61,
    Timesync = 101,
    PollInputStatus = 200,
    PollEvents = 300,
    DigitalOutputCommand = 500,
    DigitalOutputResponse = 501,
    ProtocolInitialized = 5000,
    DigitalInput = 6000,
    AnalogInput = 6001,
    CounterInput = 6002,
    DigitalInputWithTimetag = 10000,
    AnalogInputWithTimetag = 10001,
    CounterInputWithTimetag = 10002,
};

// A clock value received from a peer: 24 bytes, the date-time at offset 8 as a signed 64-bit
// count of microseconds since 1970-01-01 UTC, little-endian; the source tag 22 at offset 16.
// Other bytes carry nothing.
struct SEventTimesync : protocol::Event::Base {
    static constexpr uint32_t Code = Timesync;
    static constexpr std::size_t Size = 24;
    static constexpr uint32_t kSourceTag = 22;
    boost::posix_time::ptime time;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventTimesync Decode(const uint8_t* data, std::size_t size);
};

// What an acknowledgement or a status poll is about, and which events a poll asks for.
enum ObjectKind : uint32_t { DigitalInputKind = 0, AnalogInputKind = 1, CounterInputKind = 2, DigitalOutputKind = 3 };

// The protocol has finished its start: header only.
struct SEventProtocolInitialized : protocol::Event::Base {
    static constexpr uint32_t Code = ProtocolInitialized;
    static constexpr std::size_t Size = 4;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventProtocolInitialized Decode(const uint8_t* data, std::size_t size);
};

// A connection of the protocol dropped: the port index at 4.
struct SEventPortDisconnect : protocol::Event::Base {
    static constexpr uint32_t Code = PortDisconnect;
    static constexpr std::size_t Size = 8;
    uint32_t portIndex = 0;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventPortDisconnect Decode(const uint8_t* data, std::size_t size);
};

// The object id at 4, the object kind at 8.
struct SEventAcknowledge : protocol::Event::Base {
    static constexpr uint32_t Code = Acknowledge;
    static constexpr std::size_t Size = 12;
    uint32_t objectId = 0;
    uint32_t objectKind = DigitalInputKind;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventAcknowledge Decode(const uint8_t* data, std::size_t size);
};

// The input kind (0-2) at 4, the object id at 8.
struct SEventPollInputStatus : protocol::Event::Base {
    static constexpr uint32_t Code = PollInputStatus;
    static constexpr std::size_t Size = 12;
    uint32_t objectKind = DigitalInputKind;
    uint32_t objectId = 0;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventPollInputStatus Decode(const uint8_t* data, std::size_t size);
};

// The event kind (0-3) at 4, the largest number of events wanted at 8.
struct SEventPollEvents : protocol::Event::Base {
    static constexpr uint32_t Code = PollEvents;
    static constexpr std::size_t Size = 12;
    uint32_t eventKind = DigitalInputKind;
    uint32_t maxEvents = 0;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventPollEvents Decode(const uint8_t* data, std::size_t size);
};

// A command received from the peer: object id at 4; at 8 bits 0-1 the state (double-point
// form), bit 2 select, bit 3 activation, bits 5-6 the qualifier of command (1-3, else 0).
struct SEventDigitalOutputCommand : protocol::Event::Base {
    static constexpr uint32_t Code = DigitalOutputCommand;
    static constexpr std::size_t Size = 12;
    uint32_t objectId = 0;
    uint8_t state = 0;
    bool select = false;
    bool activation = true;
    uint8_t qualifier = 0;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventDigitalOutputCommand Decode(const uint8_t* data, std::size_t size);
};

// The peer's answer to a command: the same record in both directions (object id at 4; at 8 bits
// 0-1 the state, bit 2 it concerns a select, bit 3 negative, bit 4 termination, bit 5 the
// command was an activation).
using SEventDigitalOutputResponse = coreToProt::SEventDigitalOutputResponse;

// A digital input value: object id at 4; status word at 8: bits 0-1 the state in double-point
// form (0 intermediate, 1 off, 2 on, 3 indeterminate), 2 NT, 3 IV, 4 single point,
// 5 spontaneous, 6 interrogated.
struct SEventDigitalInput : protocol::Event::Base {
    static constexpr uint32_t Code = DigitalInput;
    static constexpr std::size_t Size = 12;
    uint32_t objectId = 0;
    uint8_t state = 0;
    bool notTopical = false;
    bool invalid = false;
    bool singlePoint = false;
    bool spontaneous = false;
    bool interrogated = false;
    void Set(uint32_t id, uint8_t state, bool notTopical, bool invalid, bool singlePoint, bool spontaneous,
             bool interrogated);
    uint32_t StatusWord() const;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventDigitalInput Decode(const uint8_t* data, std::size_t size);
    static SEventDigitalInput DecodeFrom(const uint8_t* data);
};

// An analog input value: object id at 4, the value as a double at 8; status word at 16: bit 0
// normalized, 1 OV, 2 transient, 3 NT, 4 IV, 5 spontaneous, 6 interrogated.
struct SEventAnalogInput : protocol::Event::Base {
    static constexpr uint32_t Code = AnalogInput;
    static constexpr std::size_t Size = 24;
    uint32_t objectId = 0;
    double value = 0.0;
    bool normalized = false;
    bool overflow = false;
    bool transient = false;
    bool notTopical = false;
    bool invalid = false;
    bool spontaneous = false;
    bool interrogated = false;
    // The value is taken as a float and widened.
    void Set(uint32_t id, bool normalized, bool overflow, float value, bool transient, bool notTopical, bool invalid,
             bool spontaneous, bool interrogated);
    uint32_t StatusWord() const;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventAnalogInput Decode(const uint8_t* data, std::size_t size);
    static SEventAnalogInput DecodeFrom(const uint8_t* data);
};

// A counter value: object id at 4, the count at 8; status word at 12: bit 0 IV, 1 NT, 2 carry,
// 3 adjusted, 4 spontaneous, 5 interrogated.
struct SEventCounterInput : protocol::Event::Base {
    static constexpr uint32_t Code = CounterInput;
    static constexpr std::size_t Size = 16;
    uint32_t objectId = 0;
    int32_t value = 0;
    bool invalid = false;
    bool notTopical = false;
    bool carry = false;
    bool adjusted = false;
    bool spontaneous = false;
    bool interrogated = false;
    void Set(uint32_t id, int32_t value, bool carry, bool adjusted, bool notTopical, bool invalid, bool spontaneous,
             bool interrogated);
    uint32_t StatusWord() const;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    void EncodeTo(uint8_t* out) const;
    static SEventCounterInput Decode(const uint8_t* data, std::size_t size);
    static SEventCounterInput DecodeFrom(const uint8_t* data);
};

// Writes the date and time of day of a UTC time into a time tag, and the summer-time flag.
void FillEventTimetag(protocol::STimeTag& tag, int8_t& summerTime, const boost::posix_time::ptime& time,
                      bool summer);

// A value record with its time: the whole plain image (header word included) at PlainAt, the
// time tag at TagAt with the summer-time byte right after it, the time-invalid word at InvalidAt.
template <class Plain, uint32_t TheCode, std::size_t TheSize, std::size_t PlainAt, std::size_t TagAt,
          std::size_t InvalidAt>
struct TimeTagged : protocol::Event::Base {
    static constexpr uint32_t Code = TheCode;
    static constexpr std::size_t Size = TheSize;
    Plain event;
    protocol::STimeTag time;
    int8_t summerTime = 0;
    bool timeInvalid = false;
    // Sets the embedded value record.
    template <class... Args>
    void Set(Args&&... args) {
        event.Set(std::forward<Args>(args)...);
    }
    void SetTime(const boost::posix_time::ptime& utc, bool summer) { FillEventTimetag(time, summerTime, utc, summer); }
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static TimeTagged Decode(const uint8_t* data, std::size_t size);
};

using SEventDigitalInputWithTimetag = TimeTagged<SEventDigitalInput, DigitalInputWithTimetag, 32, 4, 20, 16>;
using SEventAnalogInputWithTimetag = TimeTagged<SEventAnalogInput, AnalogInputWithTimetag, 48, 8, 32, 44>;
using SEventCounterInputWithTimetag = TimeTagged<SEventCounterInput, CounterInputWithTimetag, 36, 4, 20, 32>;

}  // namespace protToCore
