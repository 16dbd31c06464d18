/*
 * Defines the data that the stack's decoding, delivery, command and configuration code exchange.
 * The objects of a response become measurement structs, mostly wrapped in Indexed, and reach the
 * handler as an ICollection next to a HeaderInfo naming the header they came from. Commands travel
 * the other way as a CommandSet, and their outcome is an ICommandTaskResult holding one summary
 * and a sequence of point results. Several enumerations carry protocol code numbers and are cast
 * to or from raw octets, so their values must not be renumbered.
 */
#pragma once
// Value types, enumerations and their texts shared by every layer of the DNP3 master stack.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Gateway::Dnp3Stack {

// The stack's exception family.
class Dnp3Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A span of time, in milliseconds.
class TimeDuration {
public:
    TimeDuration() = default;
    static TimeDuration Milliseconds(int64_t ms) { return TimeDuration(ms); }
    static TimeDuration Seconds(int64_t s) { return TimeDuration(s * 1000); }
    // Units are converted on entry, so Minutes(1) and Seconds(60) both hold 60000 and compare
    // equal.
    static TimeDuration Minutes(int64_t m) { return TimeDuration(m * 60000); }
    int64_t GetMilliseconds() const { return ms_; }
    std::chrono::milliseconds ToChrono() const { return std::chrono::milliseconds(ms_); }
    bool operator==(const TimeDuration& o) const { return ms_ == o.ms_; }

private:
    // Private, so that callers go through a factory that names the unit.
    explicit TimeDuration(int64_t ms) : ms_(ms) {}
    int64_t ms_ = 0;
};

// Milliseconds since 1970-01-01 00:00 UTC in 48 bits; 0 means "no time".
struct DNPTime {
    uint64_t value = 0;
    DNPTime() = default;
    // Explicit, so that a plain integer does not silently turn into a timestamp.
    explicit DNPTime(uint64_t ms) : value(ms) {}
    bool operator==(const DNPTime& o) const { return value == o.value; }
};

// The classes a scan or an unsolicited mask covers (bit 0 class 0, bits 1..3 classes 1..3).
class ClassField {
public:
    static constexpr uint8_t CLASS_0 = 0x01, CLASS_1 = 0x02, CLASS_2 = 0x04, CLASS_3 = 0x08;
    ClassField() = default;
    // The upper four bits are dropped: 0xF2 becomes 0x02, class 1 alone. Without the mask a stray
    // high bit would make HasAnyClass true with no class selected.
    explicit ClassField(uint8_t mask) : mask_(mask & 0x0F) {}
    static ClassField AllClasses() { return ClassField(0x0F); }
    // 0x0E is 0x02 + 0x04 + 0x08; class 0, which carries current values and not events, stays out.
    static ClassField AllEventClasses() { return ClassField(0x0E); }
    static ClassField None() { return ClassField(0); }
    bool HasClass0() const { return mask_ & CLASS_0; }
    bool HasClass1() const { return mask_ & CLASS_1; }
    bool HasClass2() const { return mask_ & CLASS_2; }
    bool HasClass3() const { return mask_ & CLASS_3; }
    bool HasAnyClass() const { return mask_ != 0; }
    uint8_t GetBitfield() const { return mask_; }

private:
    uint8_t mask_ = 0;
};

// Internal indications of a response: bit n of the field is bit (n % 8) of octet n / 8.
enum class IINBit : uint8_t {
    // Values count up from 0 without a gap, so DEVICE_RESTART is 7, the last bit of the first
    // octet, and FUNC_NOT_SUPPORTED is 8, the first of the second. IsSet, Set and the name table
    // in IINFieldToString depend on this order.
    BROADCAST = 0, CLASS1_EVENTS, CLASS2_EVENTS, CLASS3_EVENTS, NEED_TIME, LOCAL_CONTROL,
    DEVICE_TROUBLE, DEVICE_RESTART,
    FUNC_NOT_SUPPORTED, OBJECT_UNKNOWN, PARAM_ERROR, EVENT_BUFFER_OVERFLOW, ALREADY_EXECUTING,
    CONFIG_CORRUPT, RESERVED1, RESERVED2
};

struct IINField {
    uint8_t LSB = 0;  // IIN1
    uint8_t MSB = 0;  // IIN2
    IINField() = default;
    IINField(uint8_t lsb, uint8_t msb) : LSB(lsb), MSB(msb) {}
    bool IsSet(IINBit bit) const {
        auto n = static_cast<unsigned>(bit);
        // EVENT_BUFFER_OVERFLOW is 11, so it is read from MSB bit 3, mask 0x08.
        return n < 8 ? (LSB >> n) & 1 : (MSB >> (n - 8)) & 1;
    }
    // Only adds bits; the others keep their state.
    void Set(IINBit bit) {
        auto n = static_cast<unsigned>(bit);
        if (n < 8) LSB |= uint8_t(1u << n); else MSB |= uint8_t(1u << (n - 8));
    }
    // Function not supported, object unknown or parameter error.
    bool HasRequestError() const { return (MSB & 0x07) != 0; }
    bool operator==(const IINField& o) const { return LSB == o.LSB && MSB == o.MSB; }
};
std::string IINFieldToString(const IINField& iin);

// The numbers are the two-bit protocol codes, which DoubleBitFromType casts straight into this
// type.
enum class DoubleBit : uint8_t { INTERMEDIATE = 0, DETERMINED_OFF = 1, DETERMINED_ON = 2, INDETERMINATE = 3 };
DoubleBit DoubleBitFromType(uint8_t code);
uint8_t DoubleBitToType(DoubleBit db);
const char* DoubleBitToString(DoubleBit db);

// CommandStatusFromType casts 0 to 18 and 126 directly, so a new code outside that run needs a
// change there as well, or it decodes as UNDEFINED.
enum class CommandStatus : uint8_t {
    SUCCESS = 0, TIMEOUT = 1, NO_SELECT = 2, FORMAT_ERROR = 3, NOT_SUPPORTED = 4, ALREADY_ACTIVE = 5,
    HARDWARE_ERROR = 6, LOCAL = 7, TOO_MANY_OPS = 8, NOT_AUTHORIZED = 9, AUTOMATION_INHIBIT = 10,
    PROCESSING_LIMITED = 11, OUT_OF_RANGE = 12, DOWNSTREAM_LOCAL = 13, ALREADY_COMPLETE = 14,
    BLOCKED = 15, CANCELLED = 16, BLOCKED_OTHER_MASTER = 17, DOWNSTREAM_FAIL = 18,
    NON_PARTICIPATING = 126, UNDEFINED = 127
};
CommandStatus CommandStatusFromType(uint8_t code);
const char* CommandStatusToString(CommandStatus status);

// The two combined codes add a trip or close selection in the top two bits to PULSE_ON: 0x41 is
// 0x40 + 0x01 and 0x81 is 0x80 + 0x01.
enum class ControlCode : uint8_t {
    NUL = 0x00, PULSE_ON = 0x01, PULSE_OFF = 0x02, LATCH_ON = 0x03, LATCH_OFF = 0x04,
    CLOSE_PULSE_ON = 0x41, TRIP_PULSE_ON = 0x81, UNDEFINED = 0xFF
};
const char* ControlCodeToString(ControlCode code);

// Control relay output block (object group 12 variation 1).
struct ControlRelayOutputBlock {
    ControlCode functionCode = ControlCode::LATCH_ON;
    // The octet form of functionCode. The constructor fills both from one code, and the defaults
    // agree as LATCH_ON and 0x03; assigning one field later does not update the other.
    uint8_t rawCode = 0x03;
    uint8_t count = 1;
    uint32_t onTimeMS = 100;
    uint32_t offTimeMS = 100;
    CommandStatus status = CommandStatus::SUCCESS;
    ControlRelayOutputBlock() = default;
    // Given a code alone, it describes one operation with 100 ms on and 100 ms off.
    explicit ControlRelayOutputBlock(ControlCode code, uint8_t count_ = 1, uint32_t on = 100,
                                     uint32_t off = 100, CommandStatus st = CommandStatus::SUCCESS)
        : functionCode(code), rawCode(static_cast<uint8_t>(code)), count(count_), onTimeMS(on),
          offTimeMS(off), status(st) {}
};

// A value with its 16-bit point index.
template <class T>
struct Indexed {
    T value;
    uint16_t index = 0;
};
// T is deduced from the argument, so callers need not spell the type; the result holds its own
// copy of the value.
template <class T>
Indexed<T> WithIndex(const T& value, uint16_t index) {
    return Indexed<T>{value, index};
}

// Measurements as they come out of a response. Flags are the point's DNP3 quality octet.
struct Binary { bool value = false; uint8_t flags = 0; DNPTime time; };
struct DoubleBitBinary { DoubleBit value = DoubleBit::INTERMEDIATE; uint8_t flags = 0; DNPTime time; };
// A double holds any 32-bit integer exactly, so integer and floating-point readings can share this
// one type.
struct Analog { double value = 0; uint8_t flags = 0; DNPTime time; };
struct Counter { uint32_t value = 0; uint8_t flags = 0; DNPTime time; };
// Has the same members as Counter but stays a separate type, because the handler's Process
// overloads are chosen by type alone. The same holds for Binary and BinaryOutputStatus.
struct FrozenCounter { uint32_t value = 0; uint8_t flags = 0; DNPTime time; };
struct BinaryOutputStatus { bool value = false; uint8_t flags = 0; DNPTime time; };
struct AnalogOutputStatus { double value = 0; uint8_t flags = 0; DNPTime time; };
// Has neither flags nor time, so a template over the measurement types cannot count on those
// members.
struct OctetString { std::vector<uint8_t> value; };
struct TimeAndInterval { DNPTime time; uint32_t interval = 0; uint8_t units = 0; };
// Command events report a CommandStatus where the point measurements have a quality octet.
struct BinaryCommandEvent { bool value = false; CommandStatus status = CommandStatus::SUCCESS; DNPTime time; };
struct AnalogCommandEvent { double value = 0; CommandStatus status = CommandStatus::SUCCESS; DNPTime time; };
struct SecurityStat { uint16_t assocId = 0; uint32_t value = 0; uint8_t flags = 0; DNPTime time; };

// A read-only sequence visited in order.
template <class T>
class ICollection {
public:
    virtual ~ICollection() = default;
    virtual size_t Count() const = 0;
    // The callback returns nothing, so it cannot end the visit early by its result. It receives a
    // reference; copy an item that must outlast the collection.
    virtual void Foreach(const std::function<void(const T&)>& fn) const = 0;
};

// Presents an existing vector as an ICollection without copying it.
template <class T>
class VectorCollection final : public ICollection<T> {
public:
    explicit VectorCollection(const std::vector<T>& items) : items_(items) {}
    size_t Count() const override { return items_.size(); }
    void Foreach(const std::function<void(const T&)>& fn) const override {
        for (const auto& item : items_) fn(item);
    }

private:
    // A reference, not a copy: the vector must outlive this object, so never construct one from a
    // temporary that is kept past the statement. The vector must not grow while Foreach runs,
    // since reallocation would invalidate the loop's iterators.
    const std::vector<T>& items_;
};

struct GroupVariation {
    uint8_t group = 0;
    uint8_t variation = 0;
    bool operator==(const GroupVariation& o) const { return group == o.group && variation == o.variation; }
};
std::string GroupVariationToString(GroupVariation gv);

// The high digit tells the index prefix and the low digit the range form: 0x17 is a one-octet
// index before each object with an 8-bit count, 0x28 a two-octet index with a 16-bit count.
enum class QualifierCode : uint8_t {
    UINT8_START_STOP = 0x00, UINT16_START_STOP = 0x01, ALL_OBJECTS = 0x06, UINT8_CNT = 0x07,
    UINT16_CNT = 0x08, UINT8_CNT_UINT8_INDEX = 0x17, UINT16_CNT_UINT16_INDEX = 0x28,
    UNDEFINED = 0xFF
};
const char* QualifierCodeToString(QualifierCode q);

enum class TimestampMode : uint8_t { SYNCHRONIZED = 0, UNSYNCHRONIZED = 1, INVALID = 2 };

struct HeaderInfo {
    GroupVariation gv;
    QualifierCode qualifier = QualifierCode::UNDEFINED;
    // The explicit default matters: SYNCHRONIZED is 0, so a zeroed field would claim a
    // synchronized time.
    TimestampMode tsmode = TimestampMode::INVALID;
    uint32_t headerIndex = 0;
};

enum class MasterTaskType : uint8_t {
    CLEAR_RESTART, DISABLE_UNSOLICITED, ASSIGN_CLASS, STARTUP_INTEGRITY_POLL, NON_LAN_TIME_SYNC,
    LAN_TIME_SYNC, ENABLE_UNSOLICITED, AUTO_EVENT_SCAN, USER_TASK
};
const char* MasterTaskTypeToString(MasterTaskType type);

// FAILURE_REFUSED: the outstation answered with a request error (function not supported,
// object unknown, parameter error); it answers, so the link is good, and the task is not retried
// until the channel opens again.
enum class TaskCompletion : uint8_t {
    SUCCESS, FAILURE_BAD_RESPONSE, FAILURE_RESPONSE_TIMEOUT, FAILURE_START_TIMEOUT,
    FAILURE_MESSAGE_FORMAT_ERROR, FAILURE_NO_COMMS, FAILURE_REFUSED
};
const char* TaskCompletionToString(TaskCompletion result);

// Task identity: scans and commands get a number of their own; stack-internal tasks have -1.
struct TaskId {
    int id = -1;
    bool defined = false;
    static TaskId Defined(int id) { return TaskId{id, true}; }
    static TaskId Undefined() { return TaskId{}; }
    int GetId() const { return id; }
    // Compares the flag too, so Defined(-1) differs from Undefined(). Two undefined ids are equal,
    // so equality cannot tell internal tasks apart.
    bool operator==(const TaskId& o) const { return id == o.id && defined == o.defined; }
};

// The type and result fields have no initializers; give both when creating one.
struct TaskInfo {
    MasterTaskType type;
    TaskCompletion result;
    TaskId id;
};

enum class LinkStatus : uint8_t { UNRESET = 0, RESET = 1 };
const char* LinkStatusToString(LinkStatus status);

enum class ChannelState : uint8_t { CLOSED = 0, OPENING = 1, OPEN = 2, SHUTDOWN = 3 };
const char* ChannelStateToString(ChannelState state);

enum class TimeSyncMode : uint8_t { None = 0, NonLAN = 1 };

enum class CommandPointState : uint8_t { INIT, SELECT_SUCCESS, SELECT_MISMATCH, SELECT_FAIL, OPERATE_FAIL, SUCCESS };
const char* CommandPointStateToString(CommandPointState state);

// Starts as INIT with status UNDEFINED, so a point that was never filled in does not read as
// successful, which status 0 would.
struct CommandPointResult {
    uint32_t headerIndex = 0;
    uint16_t index = 0;
    CommandPointState state = CommandPointState::INIT;
    CommandStatus status = CommandStatus::UNDEFINED;
};

class ICommandTaskResult : public ICollection<CommandPointResult> {
public:
    // Starts as a failure, so a result that was never completed does not pass for success.
    TaskCompletion summary = TaskCompletion::FAILURE_NO_COMMS;
};

// The control relay output blocks of one direct operate; each added list is one object header.
class CommandSet {
public:
    CommandSet() = default;
    // The whole braced list becomes a single header: two points in it give one header with two
    // objects. Call Add again to start another header.
    CommandSet(std::initializer_list<Indexed<ControlRelayOutputBlock>> header) { Add(header); }
    // Takes the list by value and moves it in, so a caller passing a temporary avoids a copy.
    // Headers keep the order in which they were added, and an empty list is stored as a header
    // too.
    void Add(std::vector<Indexed<ControlRelayOutputBlock>> header) { headers_.push_back(std::move(header)); }
    const std::vector<std::vector<Indexed<ControlRelayOutputBlock>>>& Headers() const { return headers_; }

private:
    std::vector<std::vector<Indexed<ControlRelayOutputBlock>>> headers_;
};

using CommandCallbackT = std::function<void(const ICommandTaskResult&)>;

// Task options given with a scan or a command (kept for the call shape; no per-task callbacks).
struct TaskConfig {
    static TaskConfig Default() { return TaskConfig{}; }
};

// Reconnect back-off of a channel: first wait minOpenRetry, doubling up to maxOpenRetry.
struct ChannelRetry {
    TimeDuration minOpenRetry = TimeDuration::Seconds(1);
    TimeDuration maxOpenRetry = TimeDuration::Minutes(1);
    static ChannelRetry Default() { return ChannelRetry{}; }
};

enum class Parity : uint8_t { None, Even, Odd };
enum class FlowControl : uint8_t { None, Hardware, XONXOFF };
enum class StopBits : uint8_t { One, OnePointFive, Two };

// The defaults describe 9600 baud, 8 data bits, no parity, one stop bit and no flow control; the
// device name is left for the caller.
struct SerialSettings {
    std::string deviceName;
    uint32_t baud = 9600;     // 0: 9600
    uint32_t dataBits = 8;    // 0: 8
    StopBits stopBits = StopBits::One;
    Parity parity = Parity::None;
    FlowControl flowType = FlowControl::None;
    TimeDuration asyncOpenDelay = TimeDuration::Milliseconds(500);
};

struct MasterParams {
    TimeDuration responseTimeout = TimeDuration::Seconds(5);
    TimeSyncMode timeSyncMode = TimeSyncMode::None;
    bool disableUnsolOnStartup = true;
    bool ignoreRestartIIN = false;
    // Class 0 is left out because unsolicited responses report events.
    ClassField unsolClassMask = ClassField::AllEventClasses();
    ClassField startupIntegrityClassMask = ClassField::AllClasses();
    bool integrityOnEventOverflowIIN = true;
    // An empty mask, for which HasAnyClass is false.
    ClassField eventScanOnEventsAvailableClassMask = ClassField::None();
    TimeDuration taskRetryPeriod = TimeDuration::Seconds(5);
    TimeDuration maxTaskRetryPeriod = TimeDuration::Minutes(1);
    TimeDuration taskStartTimeout = TimeDuration::Seconds(10);
    uint32_t maxTxFragSize = 2048;
    // Equals the default limit of TransportReassembler, which drops a fragment that grows beyond
    // its limit.
    uint32_t maxRxFragSize = 2048;
};

// The two addresses mirror the other station's: its own address is RemoteAddr here, and LocalAddr
// is the one it answers to.
struct LinkConfig {
    bool IsMaster = true;
    bool UseConfirms = false;
    uint32_t NumRetry = 0;
    uint16_t LocalAddr = 1;
    uint16_t RemoteAddr = 1024;
    TimeDuration Timeout = TimeDuration::Seconds(1);
    TimeDuration KeepAliveTimeout = TimeDuration::Minutes(1);
};

struct MasterStackConfig {
    MasterParams master;
    LinkConfig link;
};

// Log levels given to a channel (a bit mask; all bits set is everything).
namespace levels {
// The lowest four bits, a subset of ALL.
constexpr uint32_t NORMAL = 0x0F;
constexpr uint32_t ALL = 0xFFFFFFFF;
}  // namespace levels

}  // namespace Gateway::Dnp3Stack
