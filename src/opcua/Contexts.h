#pragma once
// The contexts the stack hands back to the server's callbacks: what every context has
// (baseContext), what a published data point or structural node needs (nodeContext), and the
// objects whose values are republished periodically (periodicalUpdateContext). The server
// context is in ServerContext.h.
#include "opcua/ValueStructures.h"
#include "uastack/NodeNames.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <log4cxx/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Sunset;

namespace Gateway::Database {
class DbObject;
}
namespace Gateway::Value {
class EventInterface;
}

namespace Gateway::Protocol::OpcUa {

class QnvOpcUaXmlParser;
using Sunset = ::Sunset;

namespace ServerDetail {

class periodicalUpdateContext;

// Where the value a node shows comes from: the field (read since the start), the setup (a start
// value: nothing read yet) or the values the unit kept from its last run.
enum class ValueOrigin : uint8_t { Field, Setup, Cache };
// The status a value of that origin is served with: Good from the field, else Uncertain
// (UncertainInitialValue, UncertainLastUsableValue).
UA_StatusCode StatusOf(ValueOrigin origin);

// The sunrise and sunset calculator of a server with the lock that guards it.
struct SunCalculator {
    std::mutex sunMutex;
    std::shared_ptr<Sunset> sunset;
    // Replaces the calculator, under the lock, by one for the position (computed for now).
    void SetPosition(double latitude, double longitude);
};

class baseContext {
public:
    // The logger is the root's child named `name`.
    baseContext(uint32_t id, const std::string& name);
    virtual ~baseContext();
    baseContext(const baseContext&) = delete;
    baseContext& operator=(const baseContext&) = delete;

    uint32_t GetId() const { return id; }

    void SetManual(Gateway::Database::DbObject* object, double low, double high);
    Gateway::Database::DbObject* GetManualObject() const { return manualObject; }
    double GetManualLow() const { return manualLow; }
    double GetManualHigh() const { return manualHigh; }

    // std::runtime_error "Feeder state object already present for index: <i>" when taken.
    void AddFeederStateObject(Gateway::Database::DbObject* object, int feederIndex);
    // std::runtime_error "No feeder state object present for index: <i>" when absent.
    Gateway::Database::DbObject* GetFeederStateObject(int feederIndex) const;
    using FeederStateObjects = std::map<int, Gateway::Database::DbObject*>;
    const FeederStateObjects& GetFeederStateObjects() const;
    void SetFeederStateObjects(const FeederStateObjects& objects) {
        feederStateObjects = std::make_shared<const FeederStateObjects>(objects);
    }
    // Takes the other context's feeder state objects as they are now (one map for every node
    // context of a server, not a copy each).
    void ShareFeederStateObjects(const baseContext& from) { feederStateObjects = from.feederStateObjects; }

    // Numeric identifiers only (the model makes no others).
    void SetNodeId(const UA_NodeId& id) { nodeId = id; }
    UA_NodeId GetNodeId() const { return nodeId; }

    void SetNodeVarContexts(std::vector<baseContext*>* contexts) { nodeVarContexts = contexts; }
    // std::runtime_error "GetNodeVarContexts. Context array not set." without one.
    std::vector<baseContext*>& GetNodeVarContexts() const;

    void SetLastTime(const boost::posix_time::ptime& time) { lastTime = time; }
    const boost::posix_time::ptime& GetLastTime() const { return lastTime; }
    void SetFeederOn(bool on) { feederOn = on; }
    bool GetFeederOn() const { return feederOn; }

    // Made on first use: thousands of node contexts, few of which ever log.
    log4cxx::LoggerPtr GetLogger() const;
    void SetLogger(const log4cxx::LoggerPtr& replacement);

protected:
    uint32_t id;
    bool feederOn = false;
    Gateway::Database::DbObject* manualObject = nullptr;
    double manualLow = 0.0;
    double manualHigh = 0.0;
    std::shared_ptr<const FeederStateObjects> feederStateObjects;   // null: none
    UA_NodeId nodeId{};
    std::vector<baseContext*>* nodeVarContexts = nullptr;
    boost::posix_time::ptime lastTime;

private:
    std::string loggerName;
    mutable log4cxx::LoggerPtr logger;
    mutable std::once_flag loggerMade;
};

// One published data point, cabinet or feeder.
class nodeContext : public baseContext {
public:
    explicit nodeContext(const std::string& name);
    ~nodeContext() override;

    void Init(Gateway::Database::DbObject* object, uint32_t nodeId);
    Gateway::Database::DbObject* GetObject() const { return object; }
    // The object's value holder (null without an object or holder): a read that has no stored
    // value yet takes the object's current value from it.
    using ValueHolder = boost::shared_ptr<Gateway::Value::EventInterface>;
    const ValueHolder* GetValueHolder() const { return holder; }

    void SetLastEvent(const boost::shared_ptr<Gateway::Value::EventInterface>& event) { lastEvent = event; }
    boost::shared_ptr<Gateway::Value::EventInterface> GetLastEvent() const { return lastEvent; }

    // flags = value; with the type index of a structure's value (2 digital, 6 counter, 9
    // analog) the structure's flags too.
    void SetFlags(UA_UInt32 value, int typeIndex);
    bool HasFlags() const { return hasFlags; }
    UA_UInt32& GetFlagsRef() { return flags; }
    UA_Double& GetValueRef() { return value; }

    // The structure the node's own value publishes: its flags and the value it stores.
    UA_UInt32& GetValueFlagsRef() { return stored.flags; }
    UA_Double& GetStoredValueRef() { return stored.value; }
    DigitalValue AsDigital() const { return DigitalValue{stored.flags, static_cast<UA_Byte>(stored.value)}; }
    CounterValue AsCounter() const { return CounterValue{stored.flags, static_cast<UA_UInt32>(stored.value)}; }
    AnalogValue AsAnalog() const { return stored; }
    // The structure of the kind (DI, AI or CN) as it stands now, in memory of the context's own
    // that holds it until the next call: what a read publishes without a copy.
    void* Published(ValueKind kind);
    // Asks the memory for what a read of the node's value touches, without waiting for it: at
    // stage 0 the context's read line, at 1 (that line in the cache by then) the value holder a
    // read without a stored value consults and its lock, at 2 the value it holds.
    void PrefetchRead(unsigned stage) const;
    void SetHasValue(bool has) { hasValue = has; }
    bool HasValue() const { return hasValue; }
    // Where the stored value comes from (a node that stores none shows its object's).
    void SetOrigin(ValueOrigin o) { origin = o; }
    ValueOrigin GetOrigin() const { return origin; }
    // Whether the object's quality flags are published (else the alarm and periodic bits only).
    bool UsesFlags() const { return useFlags; }
    // The structure of the kind made of a value the context does not store (its object's current
    // one, read before the node stored a value), in memory of the context's own held until the
    // next call.
    void* PublishedOf(ValueKind kind, double number, UA_UInt32 flags);
    // Until its buffer brings a valid event, a node shows its object's current value and quality:
    // the invalid start value every buffer gets is followed by the polled value, also when that
    // one came before the gateway was initialised (and so as no event).
    void SetFromEvent(bool valid) { fromEvent = valid; }
    bool IsFromEvent() const { return fromEvent; }

    void SetSourceTime(UA_DateTime time) {
        sourceTime = time;
        hasSourceTime = true;
    }
    void ClearSourceTime() { hasSourceTime = false; }
    bool HasSourceTime() const { return hasSourceTime; }
    UA_DateTime GetSourceTime() const { return sourceTime; }
    void SetServerTime(UA_DateTime time) { serverTime = time; }
    UA_DateTime GetServerTime() const { return serverTime; }
    void SetLastUpdate(UA_DateTime time) { lastUpdate = time; }
    UA_DateTime GetLastUpdate() const { return lastUpdate; }

    // False before any periodic update; else whether `now` is more than 10 s after the last one.
    bool IsStale(UA_DateTime now = UA_DateTime_now()) const;
    // Whether the followed feeder state has been on for about (±3 s) the alarm valid time; inside
    // that window a set alarmCheckDone is cleared once instead. The alarm valid time must be a
    // signed decimal integer (XmlConfig::ConversionError otherwise).
    bool IsAlarmValidTimeReached(const boost::posix_time::ptime& now);
    bool IsAlarmValidTimeReached();
    void SetAlarmCheckDone(bool done) { alarmCheckDone = done; }
    bool GetAlarmCheckDone() const { return alarmCheckDone; }

    // Cached property values (the same few texts in thousands of contexts: shared); the type's
    // is with what a read touches, below.
    Gateway::OpcUaStack::SharedText feederCtxText, alarmValidTime;
    double alarmLow = 0.0, alarmHigh = 0.0;

private:
    Gateway::Database::DbObject* object = nullptr;

public:

    // Data-source reads of the `Flags` and `Value` properties (the node context is the
    // callback's): Good without a value until flags were set; else the flags as UInt32 or the
    // value as Double with the node's time stamps.
    static UA_StatusCode ReadFlags(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                   const UA_NodeId* nodeId, void* nodeContext, UA_Boolean includeSourceTimeStamp,
                                   const void* range, UA_DataValue* value);
    static UA_StatusCode ReadValue(UA_Server* server, const UA_NodeId* sessionId, void* sessionContext,
                                   const UA_NodeId* nodeId, void* nodeContext, UA_Boolean includeSourceTimeStamp,
                                   const void* range, UA_DataValue* value);

private:
    UA_StatusCode Publish(const void* scalar, const UA_DataType* type, UA_DataValue* out) const;

    // What a read of the node's value touches, in one cache line of its own: thousands of nodes
    // read in one request each cost one line.
    alignas(64) AnalogValue stored{0, 0.0};   // the flags and the stored value (an analog one as it is published)
    union {
        CounterValue counter;
        DigitalValue digital;
        AnalogValue analog;
    } published{};                            // a structure made at a read (not the stored analog one)
    const ValueHolder* holder = nullptr;      // the object's
    UA_DateTime sourceTime = 0;

public:
    Gateway::OpcUaStack::SharedText typeText;

private:
    bool hasValue = false;
    bool hasSourceTime = false;
    bool hasFlags = false;
    bool fromEvent = false;
    bool alarmCheckDone = false;
    bool useFlags = true;
    ValueOrigin origin = ValueOrigin::Setup;
    UA_DateTime serverTime = 0;

public:
    // Set while appending this node's history rows fails (the ERROR is logged once per burst).
    bool historyFailing = false;
    SunCalculator* sunLock = nullptr;
    QnvOpcUaXmlParser* setupParser = nullptr;
    periodicalUpdateContext* periodic = nullptr;

private:
    UA_UInt32 flags = 0;
    UA_Double value = 0.0;
    UA_DateTime lastUpdate = 0;
    boost::shared_ptr<Gateway::Value::EventInterface> lastEvent;
};

// The objects whose values are republished every interval.
class periodicalUpdateContext {
public:
    static constexpr uint32_t kInitialIntervalMs = 1800000;

    void SetIntervalSeconds(uint32_t seconds) { intervalMs = seconds * 1000; }
    uint32_t GetIntervalMs() const { return intervalMs; }
    void SetCallbackId(uint64_t id) { callbackId = id; }
    uint64_t GetCallbackId() const { return callbackId; }

    bool Contains(uint32_t nodeId) const;
    void Add(uint32_t nodeId, Gateway::Database::DbObject* object);
    void Remove(uint32_t nodeId);
    std::size_t Size() const;

    // Under the lock, in node order: each "AI" and "CN" object gets a new event of its current
    // value and quality bits plus the Periodical bit, at `now`, through its event buffer.
    // Objects of other types and objects without a value or buffer are left alone.
    void EmitPeriodicValues(const boost::posix_time::ptime& now);
    void EmitPeriodicValues();

private:
    mutable std::mutex mutex;
    std::map<uint32_t, Gateway::Database::DbObject*> objects;
    uint32_t intervalMs = kInitialIntervalMs;
    uint64_t callbackId = 0;
};

// Whether the weekday (0 Sunday .. 6 Saturday) has its bit in the mask: Sunday 64, Monday 32,
// ... Saturday 1. The bits are entered into `weekdayBits` on first use; a day outside the table
// is entered with bit 0.
bool IsWeekdayInMask(std::map<int, int>& weekdayBits, uint32_t mask, int dayOfWeek);

}  // namespace ServerDetail
}  // namespace Gateway::Protocol::OpcUa
