#pragma once
// Records exchanged between the gateway core and the protocol stacks. A record crosses the
// boundary as its event code and a fixed-size little-endian byte image; Encode/Decode turn a
// record into that image and back field by field, so the image is the same on every machine.
#include <cstdint>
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
// count of microseconds since 1970-01-01 UTC, little-endian. Other bytes carry nothing.
struct SEventTimesync : protocol::Event::Base {
    static constexpr uint32_t Code = Timesync;
    static constexpr std::size_t Size = 24;
    boost::posix_time::ptime time;
    uint32_t GetEventCode() const override { return Code; }
    protocol::Bytes Encode() const;
    static SEventTimesync Decode(const uint8_t* data, std::size_t size);
};

}  // namespace protToCore
