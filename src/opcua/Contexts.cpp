/*
 * Implements the node state behind the stack's callbacks: a node context holds flags, a value, its
 * origin and time stamps, and a read turns these into a data value that points at the context's
 * own memory. Setters fill that state first; until flags are set, a property read answers with a
 * status and no value. Loggers, feeder maps and the sun calculator are shared or made late, so
 * thousands of contexts stay small. The periodic part keeps its own locked list of objects and
 * pushes their current values into their event buffers again.
 */
#include "opcua/Contexts.h"
#include "opcua/Sunset.h"

#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"
#include "database/EventInterface.h"
#include "database/HolderAccess.h"
#include "database/Events.h"
#include "database/ObjectTypes.h"
#include "opcua/TypeTables.h"
#include "xmlconfig/XmlExceptions.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace Gateway::Protocol::OpcUa::ServerDetail {

// The calculator is built before the lock is taken, so users of the old one wait only for the
// pointer swap. Whoever copied the shared pointer earlier keeps a valid old calculator.
void SunCalculator::SetPosition(double latitude, double longitude) {
    auto calculator = std::make_shared<Sunset>(latitude, longitude);
    std::lock_guard<std::mutex> lock(sunMutex);
    sunset = std::move(calculator);
}

namespace {

constexpr UA_DateTime kStaleAfter = 100000000;     // 10 s in 100 ns ticks
constexpr int64_t kSpecialElapsed = 2077252342;    // seconds, when a time is a special value
constexpr int64_t kAlarmWindowSeconds = 3;

// A signed decimal integer with an optional sign, nothing else.
int64_t SignedInteger(const std::string& text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // False for an empty text or a lone sign, so "" and "-" throw while "+30" gives 30.
    bool digits = i < text.size();
    for (std::size_t k = i; k < text.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(text[k]));
    // At most 18 digits are let through, leading zeros included, which keeps strtoll inside the
    // 64-bit range.
    if (!digits || text.size() - i > 18) throw XmlConfig::ConversionError(text + ": type conversion failed");
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

baseContext::baseContext(uint32_t id, const std::string& name)
    : id(id), nodeId(UA_NODEID_NUMERIC(0, 0)), loggerName(name) {}

baseContext::~baseContext() = default;

log4cxx::LoggerPtr baseContext::GetLogger() const {
    // Threads that log for the first time together still make one logger. If getLogger throws, the
    // flag stays unspent and the next call tries again.
    std::call_once(loggerMade, [this] { logger = log4cxx::Logger::getLogger(loggerName); });
    return logger;
}

void baseContext::SetLogger(const log4cxx::LoggerPtr& replacement) {
    // Spends the flag without making a logger; otherwise the first GetLogger would overwrite the
    // replacement. The assignment below is outside the flag, so set the replacement before other
    // threads use this context.
    std::call_once(loggerMade, [] {});
    logger = replacement;
}

void baseContext::SetManual(Gateway::Database::DbObject* object, double low, double high) {
    manualObject = object;
    manualLow = low;
    manualHigh = high;
}

const baseContext::FeederStateObjects& baseContext::GetFeederStateObjects() const {
    static const FeederStateObjects none;
    return feederStateObjects ? *feederStateObjects : none;
}

// Copies the whole map for each addition. A reference taken earlier from GetFeederStateObjects may
// dangle afterwards, when no other context shares the old map.
void baseContext::AddFeederStateObject(Gateway::Database::DbObject* object, int feederIndex) {
    // Contexts that share the map keep it as it was.
    auto changed = std::make_shared<FeederStateObjects>(GetFeederStateObjects());
    // emplace refuses a taken index, and the throw comes before the swap, so the context keeps its
    // old map unchanged.
    if (!changed->emplace(feederIndex, object).second)
        throw std::runtime_error("Feeder state object already present for index: " + std::to_string(feederIndex));
    feederStateObjects = std::move(changed);
}

Gateway::Database::DbObject* baseContext::GetFeederStateObject(int feederIndex) const {
    const FeederStateObjects& objects = GetFeederStateObjects();
    const auto it = objects.find(feederIndex);
    if (it == objects.end())
        throw std::runtime_error("No feeder state object present for index: " + std::to_string(feederIndex));
    return it->second;
}

std::vector<baseContext*>& baseContext::GetNodeVarContexts() const {
    if (nodeVarContexts == nullptr) throw std::runtime_error("GetNodeVarContexts. Context array not set.");
    return *nodeVarContexts;
}

UA_StatusCode StatusOf(ValueOrigin origin) {
    switch (origin) {
        case ValueOrigin::Setup: return UA_STATUSCODE_UNCERTAININITIALVALUE;
        case ValueOrigin::Cache: return UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
        default: return UA_STATUSCODE_GOOD;
    }
}

nodeContext::nodeContext(const std::string& name) : baseContext(0, name) {
    // stored is aligned to 64 bytes and origin is the last field of the read line, so new members
    // placed between them can break the build here.
    static_assert(offsetof(nodeContext, origin) < offsetof(nodeContext, stored) + 64,
                  "what a read touches stays in one cache line");
}

nodeContext::~nodeContext() = default;

// Keeps bare pointers to the object and its holder, so the object must outlive the context.
// Without an object the flags count as used.
void nodeContext::Init(Gateway::Database::DbObject* objectOfNode, uint32_t nodeIdNumber) {
    object = objectOfNode;
    holder = objectOfNode != nullptr ? objectOfNode->GetValueHolder() : nullptr;
    useFlags = objectOfNode == nullptr || objectOfNode->UseFlags();
    id = nodeIdNumber;
}

void nodeContext::PrefetchRead(unsigned stage) const {
    if (stage == 0) {
        __builtin_prefetch(&stored);
        return;
    }
    // Both fields lie in the line fetched at stage 0. A stored value makes the holder irrelevant
    // to the read, so nothing more is fetched.
    if (hasValue || holder == nullptr) return;
    if (stage == 1) {
        Gateway::Database::PrefetchHolder(holder);
        return;
    }
    Gateway::Database::VisitHolder(holder, [](const Gateway::Value::EventInterface* event) {
        if (event == nullptr) return;
        __builtin_prefetch(event);
        __builtin_prefetch(reinterpret_cast<const char*>(event) + 64);
    });
}

void nodeContext::SetFlags(UA_UInt32 newFlags, int typeIndex) {
    flags = newFlags;
    // Nothing clears this again: from here on Publish serves a value.
    hasFlags = true;
    if (typeIndex == static_cast<int>(ValueKind::DI) || typeIndex == static_cast<int>(ValueKind::CN) ||
        typeIndex == static_cast<int>(ValueKind::AI))
        stored.flags = newFlags;
}

// Strictly more than 10 s: an update exactly 100000000 ticks old is not yet stale.
bool nodeContext::IsStale(UA_DateTime now) const { return lastUpdate != 0 && now > lastUpdate + kStaleAfter; }

bool nodeContext::IsAlarmValidTimeReached() {
    return IsAlarmValidTimeReached(boost::posix_time::microsec_clock::universal_time());
}

bool nodeContext::IsAlarmValidTimeReached(const boost::posix_time::ptime& now) {
    if (lastTime.is_not_a_date_time() || !feederOn) return false;
    int64_t elapsed = kSpecialElapsed;
    if (!now.is_special() && !lastTime.is_special()) elapsed = std::llabs((now - lastTime).total_seconds());
    // Parsed only once a time is set and the feeder is on, so a malformed text throws only then.
    const int64_t valid = SignedInteger(alarmValidTime);
    // With a valid time of 30, elapsed seconds 27 to 33 pass and 34 does not; fractions were
    // already cut off, so 33.9 s counts as 33.
    if (std::llabs(elapsed - valid) > kAlarmWindowSeconds) return false;
    if (!alarmCheckDone) return true;
    alarmCheckDone = false;
    return false;
}

// The digital and counter forms share one union, so a call for one kind overwrites the other. The
// analog form is the stored structure itself.
void* nodeContext::Published(ValueKind kind) {
    switch (kind) {
        case ValueKind::DI: published.digital = AsDigital(); return &published.digital;
        case ValueKind::CN: published.counter = AsCounter(); return &published.counter;
        default: return &stored;
    }
}

// Fills the union even for analog, leaving the stored value untouched. The number must fit its
// target once truncated, 0 to 255 for DI, because the cast is undefined outside that range.
void* nodeContext::PublishedOf(ValueKind kind, double number, UA_UInt32 valueFlags) {
    switch (kind) {
        case ValueKind::DI: published.digital = DigitalValue{valueFlags, static_cast<UA_Byte>(number)}; return &published.digital;
        case ValueKind::CN: published.counter = CounterValue{valueFlags, static_cast<UA_UInt32>(number)}; return &published.counter;
        default: published.analog = AnalogValue{valueFlags, number}; return &published.analog;
    }
}

UA_StatusCode nodeContext::Publish(const void* scalar, const UA_DataType* type, UA_DataValue* out) const {
    out->hasValue = false;
    if (!hasFlags) {
        // Nothing stored yet: the property has no value to serve, and says so.
        out->hasStatus = true;
        out->status = StatusOf(ValueOrigin::Setup);
        return UA_STATUSCODE_GOOD;
    }
    // A Cache value, for example, still goes out with its value and time stamps, but marked
    // UncertainLastUsableValue.
    if (origin != ValueOrigin::Field) {
        out->hasStatus = true;
        out->status = StatusOf(origin);
    }
    out->sourceTimestamp = sourceTime;
    out->hasSourceTimestamp = hasSourceTime;
    out->serverTimestamp = serverTime;
    out->hasServerTimestamp = true;
    out->hasSourcePicoseconds = false;
    out->hasServerPicoseconds = false;
    // The member itself goes out, without a copy: the stack must not free it.
    UA_Variant_setScalar(&out->value, const_cast<void*>(scalar), type);
    // The variant points into this context, which therefore has to live until the stack is done
    // with the answer.
    out->value.storageType = UA_VARIANT_DATA_NODELETE;
    out->hasValue = true;
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode nodeContext::ReadFlags(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                                     UA_Boolean, const void*, UA_DataValue* value) {
    if (context == nullptr || value == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
    // A void pointer carries no type, so the node must have been registered with a nodeContext
    // pointer.
    const auto* self = static_cast<const nodeContext*>(context);
    return self->Publish(&self->flags, UaType(TypeIndex::UInt32), value);
}

UA_StatusCode nodeContext::ReadValue(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                                     UA_Boolean, const void*, UA_DataValue* value) {
    if (context == nullptr || value == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
    const auto* self = static_cast<const nodeContext*>(context);
    return self->Publish(&self->value, UaType(TypeIndex::Double), value);
}

bool periodicalUpdateContext::Contains(uint32_t nodeId) const {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.count(nodeId) != 0;
}

void periodicalUpdateContext::Add(uint32_t nodeId, Gateway::Database::DbObject* object) {
    std::lock_guard<std::mutex> lock(mutex);
    // An identifier already present keeps its first object; remove it before adding another.
    objects.emplace(nodeId, object);
}

void periodicalUpdateContext::Remove(uint32_t nodeId) {
    std::lock_guard<std::mutex> lock(mutex);
    objects.erase(nodeId);
}

std::size_t periodicalUpdateContext::Size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return objects.size();
}

void periodicalUpdateContext::EmitPeriodicValues() {
    EmitPeriodicValues(boost::posix_time::microsec_clock::universal_time());
}

void periodicalUpdateContext::EmitPeriodicValues(const boost::posix_time::ptime& now) {
    using Gateway::Value::Bitmask;
    // Held for the whole pass, so Remove waits until the pass is over. The mutex is not recursive:
    // nothing reached from Push may call this context's locking methods.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [nodeId, object] : objects) {
        if (object == nullptr) continue;
        const Object::ObjectTypes type = object->GetObjectType();
        if (type != Object::AI && type != Object::CN) continue;
        Gateway::Database::DataEventBufferInterface* buffer = object->GetBuffer();
        // Inside the loop, so one object's failure is logged and the remaining objects still get
        // their events.
        try {
            const boost::shared_ptr<Gateway::Value::EventInterface> current = object->GetValue();
            if (!current || buffer == nullptr) continue;
            const uint32_t bits = current->GetBits().Word() | Bitmask::Periodical;
            if (type == Object::AI)
                buffer->Push(Gateway::Value::MakeAnalogEvent(current->GetValue().GetDouble(), bits, now));
            else
                buffer->Push(Gateway::Value::MakeCounterEvent(current->GetValue().GetInt(), bits, now));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(log4cxx::Logger::getLogger("Gateway.OpcUa.Periodic"),
                          "Periodic value of node " << nodeId << " not republished: " << e.what());
        }
    }
}

bool IsWeekdayInMask(std::map<int, int>& weekdayBits, uint32_t mask, int dayOfWeek) {
    if (weekdayBits.empty()) weekdayBits = {{0, 64}, {1, 32}, {2, 16}, {3, 8}, {4, 4}, {5, 2}, {6, 1}};
    // emplace leaves an existing entry alone and returns it. Mask 34 (Monday 32 plus Friday 2)
    // holds day 5, bit 2, but not day 2, bit 16. As the map may be written here, threads sharing
    // it need a lock.
    const int bit = weekdayBits.emplace(dayOfWeek, 0).first->second;
    return (mask & static_cast<uint32_t>(bit)) != 0;
}

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
