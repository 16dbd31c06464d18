// The input variables: one variable per in-use DI, AI, CN and TX object under its feeder, with
// its properties; the read that publishes a variable's stored {flags, value} structure; storing
// values and evaluating the alarm limits.
#include "opcua/Variables.h"

#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/HistoryBackend.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/ObjectIndex.h"
#include "opcua/OpcUaServer.h"
#include "opcua/Properties.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/TypeTables.h"
#include "database/DataEventBufferInterface.h"
#include "database/DatabaseErrors.h"
#include "database/DbObject.h"
#include "database/EventInterface.h"
#include "database/HolderAccess.h"
#include "database/Events.h"
#include "database/McValue.h"
#include "database/ObjectTypes.h"
#include "xmlconfig/XmlExceptions.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cmath>
#include <unordered_map>
#include <iostream>

namespace Gateway::Protocol::OpcUa {

namespace {

// UA_DateTime counts steps of 100 ns from 1601-01-01 UTC; this is its count at 1970-01-01.
constexpr UA_DateTime kUnixEpochTicks = 116444736000000000LL;

void InvalidType(const std::string& type, const ServerDetail::nodeContext* ctx) {
    ServerDetail::LogDetailError("Invalid type: " + type, ctx);
}

struct InputKind {
    ValueKind kind;
    uint32_t dataType;   // ns=2 data type, 0 for String
};

}  // namespace

namespace ServerDetail {

// Takes whole milliseconds since 1970, each worth 10000 steps, and shifts them to the 1601 base:
// one second past the epoch gives 1000 * 10000 = 10000000 on top of kUnixEpochTicks. Finer
// fractions are dropped. ViewOf calls this only after HasTime, as the difference needs a real
// time.
UA_DateTime OpcUaTicks(const boost::posix_time::ptime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (time - epoch).total_milliseconds() * 10000 + kUnixEpochTicks;
}

// Carries over just the two quality bits. An invalid time is added by ViewOf, and the alarm bits
// come from UpdateAlarmFlags.
UA_UInt32 QualityFlags(uint32_t bits) {
    UA_UInt32 flags = 0;
    if (bits & Gateway::Value::Bitmask::Invalid) flags |= StatusFlags::Invalid;
    if (bits & Gateway::Value::Bitmask::NotTopical) flags |= StatusFlags::NotTopical;
    return flags;
}

// Setup is tested first, so a word with both bits set counts as Setup. With neither bit the value
// is a Field value, the one origin for which the read callback sends no status.
ValueOrigin OriginOf(uint32_t bits) {
    if (bits & Gateway::Value::Bitmask::Setup) return ValueOrigin::Setup;
    if (bits & Gateway::Value::Bitmask::Cache) return ValueOrigin::Cache;
    return ValueOrigin::Field;
}

// Takes the bit word once, so that origin and quality describe the same state of the event. A time
// is passed on only if the event has one that is not marked invalid.
EventView ViewOf(const Gateway::Value::EventInterface& event) {
    const uint32_t bits = event.GetBits().Word();
    EventView view{OriginOf(bits)};
    view.quality = QualityFlags(bits);
    // A start value from the setup was never read from the field, so it gets Invalid and
    // NotTopical (4 + 8 = 12) whatever its own bits say, and no time.
    if (view.origin == ValueOrigin::Setup) {
        view.quality |= StatusFlags::Invalid | StatusFlags::NotTopical;
        return view;
    }
    if (!event.HasTime()) return view;
    // `timed` stays unset here, so the reader gets the flag in place of a source timestamp that
    // can't be relied on.
    if (bits & Gateway::Value::Bitmask::TimeInv) {
        view.quality |= StatusFlags::TimeNotTopical;
        return view;
    }
    view.timed = true;
    view.time = OpcUaTicks(event.GetTime());
    return view;
}

// A CN value keeps its bits: a counter held as -1 comes out as 4294967295, so counts above the
// signed range survive. Any other value is rounded, 12.5 to 13, and becomes 0 if it is negative or
// too large; NaN fails the comparison and gives 0 as well.
UA_UInt32 CountOf(const Gateway::Value::McValue& value) {
    if (value.GetType() == Object::CN) return static_cast<UA_UInt32>(value.GetInt());
    const double number = value.GetDouble();
    return number >= 0 && number < 4294967296.0 ? static_cast<UA_UInt32>(std::llround(number)) : 0;
}

// Stores a new value in the node's context, from where later reads publish it. A null value means
// that only the flags changed: the last number and event stay. An unknown type is logged and
// changes nothing in the context.
UA_StatusCode SetCallbackDataValue(const std::string& type, nodeContext* ctx, const Gateway::Value::McValue* value,
                                   UA_UInt32 flags) {
    ValueKind kind;
    if (type == "DI") kind = ValueKind::DI;
    else if (type == "AI") kind = ValueKind::AI;
    else if (type == "CN") kind = ValueKind::CN;
    else {
        InvalidType(type, ctx);
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    if (value != nullptr) {
        double number = 0.0;
        boost::shared_ptr<Gateway::Value::EventInterface> event;
        const boost::posix_time::ptime noTime(boost::posix_time::not_a_date_time);
        switch (kind) {
            case ValueKind::DI:
                // Cut to the Byte that DigitalValue carries.
                number = static_cast<UA_Byte>(value->GetUnsigned());
                event = boost::make_shared<Gateway::Value::DigitalInputEvent>(value->GetUnsigned());
                break;
            case ValueKind::AI:
                number = value->GetDouble();
                event = Gateway::Value::MakeAnalogEvent(number, 0, noTime);
                break;
            default:
                number = CountOf(*value);
                // The event takes a signed count, so the cast keeps the bits: 3000000000 goes in
                // as -1294967296, and casting back to unsigned gives 3000000000 again.
                event = Gateway::Value::MakeCounterEvent(static_cast<int32_t>(CountOf(*value)), 0, noTime);
                break;
        }
        ctx->GetStoredValueRef() = number;
        ctx->GetValueRef() = number;
        ctx->SetFlags(flags, static_cast<int>(kind));
        // HasValue switches the read callback from the object's live value to the stored one, so
        // it is set after number and flags are in place.
        ctx->SetHasValue(true);
        ctx->SetLastEvent(event);
    } else {
        ctx->SetFlags(flags, static_cast<int>(kind));
    }
    return UA_STATUSCODE_GOOD;
}

namespace {
// Puts the context's stored {flags, value} structure of the kind into `out`.
void PublishStored(nodeContext* ctx, ValueKind kind, UA_DataValue* out);
}  // namespace

// On false, `kind` is left untouched, so the caller must test the result before using it. TX is
// refused like any unknown text, as it has no {flags, value} structure.
bool KindOfType(const std::string& type, ValueKind& kind) {
    if (type == "DI") kind = ValueKind::DI;
    else if (type == "AI") kind = ValueKind::AI;
    else if (type == "CN") kind = ValueKind::CN;
    else return false;
    return true;
}

// A double holds every Byte and every 32-bit count exactly, so one number type serves all three
// kinds. The default branch is meant for CN; a TX kind would be treated as a count.
double NumberOf(ValueKind kind, const Gateway::Value::McValue& value) {
    switch (kind) {
        case ValueKind::DI: return static_cast<UA_Byte>(value.GetUnsigned());
        case ValueKind::AI: return value.GetDouble();
        default: return CountOf(value);
    }
}

// Publishes what the context has stored; the value and flags arguments are ignored. The read
// callback comes here only with a type that ReadKindOf refused, so from there the call ends in the
// log line and the error status.
UA_StatusCode SetCallbackDataValue(const std::string& type, nodeContext* ctx, const Gateway::Value::McValue*,
                                   UA_DataValue* out, UA_UInt32) {
    ValueKind kind;
    if (type == "AI") kind = ValueKind::AI;
    else if (type == "DI") kind = ValueKind::DI;
    else if (type == "CN") kind = ValueKind::CN;
    else {
        InvalidType(type, ctx);
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    PublishStored(ctx, kind, out);
    return UA_STATUSCODE_GOOD;
}

namespace {

// The kind of a read's type text ("AI", "DI", "CN"); false for any other.
bool ReadKindOf(const Gateway::OpcUaStack::SharedText& type, ValueKind& kind) {
    // Asked at every read: equal texts are one handle, so the handles are compared, not the texts.
    static const Gateway::OpcUaStack::SharedText analog("AI"), digital("DI"), counter("CN");
    if (type == analog) kind = ValueKind::AI;
    else if (type == digital) kind = ValueKind::DI;
    else if (type == counter) kind = ValueKind::CN;
    else return false;
    return true;
}

void PublishStored(nodeContext* ctx, ValueKind kind, UA_DataValue* out) {
    // The structure goes out from the context's own memory, without a copy: the stack is done
    // with it before the next read of the node.
    UA_Variant_setScalar(&out->value, ctx->Published(kind), &UaStructure(kind));
    // The memory belongs to the context. Without this mark the stack would free it when it clears
    // the answer.
    out->value.storageType = UA_VARIANT_DATA_NODELETE;
    out->hasValue = true;
}

}  // namespace

// Sets or clears the two alarm bits from the limits and leaves the other bits of `flags` alone. A
// limit of 0 means "not set", and reaching a limit already counts as an alarm. Example for AI with
// low 10, high 50 and value 50: compare(10) is 1, so AlarmLow is cleared; compare(50) is 0, so
// AlarmHigh is set.
void UpdateAlarmFlags(const std::string& type, const Gateway::Value::McValue& value, UA_UInt32& flags, double low,
                      double high) {
    if (low == 0.0 && high == 0.0) {
        flags &= ~(StatusFlags::AlarmLow | StatusFlags::AlarmHigh);
        return;
    }
    // -1: below, 0: equal, 1: above the limit; 2: not comparable.
    auto compare = [&](double limit) -> int {
        // DI and CN are compared as whole numbers and the limit loses its fraction: a limit of
        // 10.7 acts as 10, so a count of 10 is equal to it.
        if (type == "DI" || type == "CN") {
            const uint32_t v = type == "DI" ? value.GetUnsigned() : CountOf(value);
            const uint32_t l = static_cast<uint32_t>(limit);
            return v < l ? -1 : (v == l ? 0 : 1);
        }
        if (type == "AI") {
            // Both sides are narrowed to single precision, so a value that came from a float
            // equals a limit written in decimal: 20.1f widened to double is not 20.1, but both
            // give the same float.
            const float v = static_cast<float>(value.GetDouble());
            const float l = static_cast<float>(limit);
            return v < l ? -1 : (v == l ? 0 : 1);
        }
        return 2;
    };
    // An unset limit gives 2, which matches neither alarm test below, so its bit is cleared even
    // if it was set before.
    const int belowLow = low != 0.0 ? compare(low) : 2;
    if (belowLow == -1 || belowLow == 0) flags |= StatusFlags::AlarmLow;
    else flags &= ~StatusFlags::AlarmLow;
    const int aboveHigh = high != 0.0 ? compare(high) : 2;
    if (aboveHigh == 1 || aboveHigh == 0) flags |= StatusFlags::AlarmHigh;
    else flags &= ~StatusFlags::AlarmHigh;
}

}  // namespace ServerDetail

// Installed beside the read callback in ConfigureInputs. It passes the stage on to the context,
// and a node without a context is left out.
void PrefetchVariableRead(const void* nodeContext, UA_UInt32 stage) {
    if (nodeContext != nullptr) static_cast<const ServerDetail::nodeContext*>(nodeContext)->PrefetchRead(stage);
}

// Answers a read of a DI, AI or CN variable. If the context has a stored value, that is published
// with its source time; otherwise the object's current value is taken from its holder. Both ways
// put a server timestamp on the answer and, unless the value is a Field value, a status. TX
// variables never get this callback, because ConfigureInputs installs it only where there is a
// database object.
UA_StatusCode VariableReadDataSourceCallback(UA_Server*, const UA_NodeId*, void*, const UA_NodeId* nodeId,
                                             void* nodeContext, UA_Boolean, const void*, UA_DataValue* value) {
    return Guarded(CallbackLogger(), "VariableReadDataSourceCallback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR),
                   [&] {
                       auto* ctx = static_cast<ServerDetail::nodeContext*>(nodeContext);
                       if (ctx == nullptr || value == nullptr) return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
                       // Cleared first, so that an early return can't leave the answer marked as
                       // holding a value.
                       value->hasValue = false;
                       // The server's timestamp is the time of the read request (in milliseconds),
                       // as for every other node.
                       constexpr UA_DateTime kTicksPerMs = 10000;
                       // The integer division drops everything below a millisecond: 123456789
                       // ticks become 12345 * 10000 = 123450000.
                       const UA_DateTime readTime = UA_DateTime_readTime() / kTicksPerMs * kTicksPerMs;
                       ValueKind kind;
                       // The text is no readable kind: the call below logs this and returns the
                       // error, and no timestamp is set.
                       if (!ServerDetail::ReadKindOf(ctx->typeText, kind)) {
                           const UA_StatusCode status = ServerDetail::SetCallbackDataValue(
                               ctx->typeText, ctx, nullptr, value, ctx->GetValueFlagsRef());
                           LOG4CXX_TRACE(CallbackLogger(), "open62541: DataValue has value is set to false"
                                                               << " id: " << (nodeId ? nodeId->identifier.numeric : 0));
                           return status;
                       }
                       value->serverTimestamp = readTime;
                       value->hasServerTimestamp = true;
                       ServerDetail::ValueOrigin origin = ctx->GetOrigin();
                       if (ctx->HasValue()) {
                           // A stored value may have no time of its own; the answer then carries
                           // the server timestamp alone.
                           if (ctx->HasSourceTime()) {
                               value->sourceTimestamp = ctx->GetSourceTime();
                               value->hasSourceTimestamp = true;
                           }
                           ServerDetail::PublishStored(ctx, kind, value);
                       } else {
                           // No value stored yet: the object's current one, with its own quality
                           // and time, all three from one look at its value holder (under the
                           // holder's lock, without taking a reference to the value: no count to
                           // raise and drop per read). An object that holds no value, or only
                           // the setup's start value, was never read: it shows as such.
                           double number = 0.0;
                           // The answer if there is no holder or the holder has no event: number
                           // 0, Setup origin, Invalid and NotTopical. The visit below replaces it
                           // only when it finds an event.
                           ServerDetail::EventView view{ServerDetail::ValueOrigin::Setup,
                                                        StatusFlags::Invalid | StatusFlags::NotTopical};
                           if (const auto* holder = ctx->GetValueHolder())
                               Gateway::Database::VisitHolder(holder, [&](const Gateway::Value::EventInterface* event) {
                                   if (event == nullptr) return;
                                   view = ServerDetail::ViewOf(*event);
                                   // Number and view are copied out inside the visit, so the event
                                   // is not touched once VisitHolder has returned.
                                   number = ServerDetail::NumberOf(kind, event->GetValue());
                               });
                           if (view.timed) {
                               value->sourceTimestamp = view.time;
                               value->hasSourceTimestamp = true;
                           }
                           origin = view.origin;
                           ctx->SetServerTime(readTime);
                           // For a context that does not use flags the quality is left out of the
                           // structure; origin and source time still show in the answer.
                           const UA_UInt32 flags = ctx->UsesFlags() ? view.quality : 0;
                           // HasValue is not set on this path, so until a value is stored the next
                           // read looks at the holder again.
                           UA_Variant_setScalar(&value->value, ctx->PublishedOf(kind, number, flags), &UaStructure(kind));
                           value->value.storageType = UA_VARIANT_DATA_NODELETE;
                           value->hasValue = true;
                       }
                       // The status travels with the value while the callback itself returns GOOD:
                       // the client gets the number and can see that it did not come fresh from
                       // the field.
                       if (origin != ServerDetail::ValueOrigin::Field) {
                           value->hasStatus = true;
                           value->status = ServerDetail::StatusOf(origin);
                       }
                       return UA_StatusCode(UA_STATUSCODE_GOOD);
                   });
}

// Collects what a node needs before it can be created: id, names and the feeder to hang it under.
// On false the object has to be skipped, as `place` is then filled only in part. Id and text are
// set first because the log lines use them.
bool OpcUaServer::PlaceObjectNode(uint32_t id, ObjectNodePlace& place) const {
    place.nodeId = UA_NODEID_NUMERIC(NodeIds::kObjectNamespace, id);
    place.nodeText = NodeIdText(place.nodeId);
    if (!xmlParser->IsInUse(id)) {
        LOG4CXX_WARN(GetSetupLogger(), "InUse off for " << place.nodeText);
        return false;
    }
    place.browseName = xmlParser->GetBrowseName(id);
    place.displayName = xmlParser->GetDisplayName(id);
    place.feederIdx = xmlParser->GetFeederIdx(id);
    // The feeder nodes must have been created before this runs; an object whose feeder index has
    // no node is logged and left out.
    const auto feeder = feederNodes.find(place.feederIdx);
    if (feeder == feederNodes.end()) {
        LOG4CXX_ERROR(GetSetupLogger(), "No feeder with index: " << place.feederIdx << " for " << place.nodeText);
        return false;
    }
    place.parent = feeder->second;
    return true;
}

// Creates the input variables one by one: place the node, find the database object, set up its
// context, then add the node in two steps with properties and data source between them. A failure
// is logged and the loop goes on with the next id, so the result is GOOD even if some variables
// are missing; the counts in the last log line tell. The context comes before the node because the
// node is created with a pointer to it.
UA_StatusCode OpcUaServer::ConfigureInputs() {
    const std::vector<uint32_t> ids = xmlParser->GetInputIds();
    // The indexes are built once for the whole loop, so that each id needs a lookup and not a walk
    // through all objects.
    const ObjectIndex digitalInputs = IndexById(Objects().GetDigitalInputs());
    const ObjectIndex analogInputs = IndexById(Objects().GetAnalogInputs());
    const ObjectIndex counters = IndexById(Objects().GetCounters());
    size_t created = 0, withoutValue = 0;
    for (const uint32_t id : ids) {
        ObjectNodePlace place;
        if (!PlaceObjectNode(id, place)) continue;
        const UA_NodeId& nodeId = place.nodeId;
        const std::string& nodeText = place.nodeText;
        const QualifiedNameText& browseName = place.browseName;
        const LocalizedTextValue& displayName = place.displayName;
        const uint16_t feederIdx = place.feederIdx;

        const std::string type = xmlParser->GetType(id);
        Gateway::Database::DbObject* object = nullptr;
        // TX keeps these two start values: a text variable has no database object. From here on
        // `object != nullptr` tells the measured kinds from TX.
        ValueKind kind = ValueKind::TX;
        try {
            // Objects are found by the text of the XML attribute "id", not by the numeric id that
            // names the node.
            const std::string objectId = xmlParser->GetObjectNode(id).GetAttribute("id");
            auto find = [&](const ObjectIndex& index) { return FindById(index, objectId); };
            if (type == "DI") {
                object = find(digitalInputs);
                kind = ValueKind::DI;
            } else if (type == "AI") {
                object = find(analogInputs);
                kind = ValueKind::AI;
            } else if (type == "CN") {
                object = find(counters);
                kind = ValueKind::CN;
            } else if (type != "TX") {
                LOG4CXX_WARN(GetSetupLogger(), type << " invalid type. Skipping object " << nodeText);
                continue;
            }
        } catch (const Gateway::Database::ObjectNotFound&) {
            LOG4CXX_ERROR(GetSetupLogger(),
                          "Object not found in db for XML id attr: " << xmlParser->GetObjectNode(id).GetAttribute("id"));
            continue;
        } catch (const XmlConfig::AttributeNotFound& e) {
            LOG4CXX_ERROR(GetSetupLogger(), "Object XML attr empty (" << e.what() << ")");
            continue;
        }

        ServerDetail::nodeContext* context = nullptr;
        if (object != nullptr) {
            configuredObjects.push_back(object);
            // Maps the node's id to the id of the object's event buffer for history reads; an
            // object without a buffer gets no entry.
            if (Gateway::Database::DataEventBufferInterface* buffer = object->GetBuffer())
                historyCtx->nodeBuffers[id] = buffer->GetId();
            // The context is completed before serverCtx takes ownership of it. The stack keeps
            // just the raw pointer, so serverCtx has to keep the context alive as long as the node
            // can be read.
            auto owned = std::make_unique<ServerDetail::nodeContext>(nodeText);
            owned->Init(object, id);
            owned->setupParser = xmlParser.get();
            owned->sunLock = &serverCtx->sun;
            owned->periodic = periodicCtx.get();
            owned->SetNodeId(nodeId);
            context = serverCtx->AddNodeContext(id, std::move(owned));
            const std::string feederCtx = xmlParser->GetFeederCtx(id);
            try {
                // The FeederCtx text decides the role in the feeder: "DI_MAN" is registered with
                // its alarm limits through SetManual, "DI_FxS" gives the feeder its state object
                // and state node, and the rest become plain members. If this throws, the error is
                // logged and the variable is still created.
                if (feederCtx == "DI_MAN") {
                    serverCtx->SetManual(object, xmlParser->GetAlarmLow(id), xmlParser->GetAlarmHigh(id));
                } else if (feederCtx == "DI_FxS") {
                    serverCtx->AddFeederStateObject(object, feederIdx);
                    serverCtx->AddFeederStateNode(context, feederIdx);
                } else {
                    serverCtx->AddFeederMember(context, feederIdx);
                }
            } catch (const std::runtime_error& e) {
                LOG4CXX_ERROR(GetLogger(), e.what());
            }
        }

        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        attributes.displayName = displayName.View();
        // -1 is the OPC UA value rank for a scalar.
        attributes.valueRank = -1;
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_HISTORYREAD;
        attributes.userAccessLevel = attributes.accessLevel;
        attributes.historizing = object != nullptr;
        if (object != nullptr) {
            // Must be the type of the default value set below, since the stack checks a variable's
            // value against its data type.
            attributes.dataType = UaStructure(kind).typeId;
            boost::shared_ptr<Gateway::Value::EventInterface> current;
            std::string missing = "no value";
            // An object without a value is normal at start. The exception text goes into the debug
            // line, and the variable is created with a zero value.
            try {
                current = object->GetValue();
            } catch (const std::runtime_error& e) {
                missing = e.what();
            }
            // Points into the event, so `current` must stay in scope for as long as `value` is
            // used.
            const Gateway::Value::McValue* value = current ? &current->GetValue() : nullptr;
            if (value == nullptr) {
                ++withoutValue;
                LOG4CXX_DEBUG(GetLogger(), "ERR OPC UA VNS | " << "type: " << static_cast<int>(kind)
                                                               << " value not set. e:" << missing);
            }
            // The value the node is created with; flags start at 0. Once the data source is
            // installed, reads are answered by the callback instead. The copy is needed because
            // `v` ends with its block.
            if (kind == ValueKind::DI) {
                const DigitalValue v{0, static_cast<UA_Byte>(value ? value->GetUnsigned() : 0)};
                UA_Variant_setScalarCopy(&attributes.value, &v, &UaStructure(kind));
            } else if (kind == ValueKind::AI) {
                const AnalogValue v{0, value ? value->GetDouble() : 0.0};
                UA_Variant_setScalarCopy(&attributes.value, &v, &UaStructure(kind));
            } else {
                const CounterValue v{0, value ? ServerDetail::CountOf(*value) : 0u};
                UA_Variant_setScalarCopy(&attributes.value, &v, &UaStructure(kind));
            }
        } else {
            // A TX variable shows its display name as a constant text. It gets no data source, so
            // the stack answers from this attribute, and history access is taken away again.
            attributes.dataType = UaType(TypeIndex::String)->typeId;
            attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
            attributes.userAccessLevel = UA_ACCESSLEVELMASK_READ;
            // Borrows the bytes of displayName, without a terminating zero; the const_cast only
            // satisfies the field's type, and the next call makes the copy.
            const UA_String text{displayName.text.size(),
                                 reinterpret_cast<UA_Byte*>(const_cast<char*>(displayName.text.data()))};
            UA_Variant_setScalarCopy(&attributes.value, &text, UaType(TypeIndex::String));
        }

        UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
        // Begin and finish are separate so that the properties are there before the finish, which
        // adds the type's mandatory children that are still missing. In a single step each
        // property would first appear with its zero value from the type.
        UA_StatusCode status = UA_Server_addNode_begin(
            server, UA_NODECLASS_VARIABLE, nodeId, place.parent, UA_NODEID_NUMERIC(0, Ns0::HasComponent),
            browseName.View(), UA_NODEID_NUMERIC(NodeIds::kNamespace, NodeIds::JqtVariableType), &attributes, nullptr,
            context, &added);
        // The stack has made its own copy of the attributes, so value and id are released here,
        // ahead of the status test, on success and failure alike.
        UA_Variant_clear(&attributes.value);
        UA_NodeId_clear(&added);
        if (status != UA_STATUSCODE_GOOD) {
            LOG4CXX_ERROR(GetSetupLogger(), "Variable begin ERROR: " << UA_StatusCode_name(status) << " NodeId " << nodeText);
            continue;
        }
        LOG4CXX_DEBUG(GetSetupLogger(), "Variable " << displayName.text << " NodeId " << nodeText << " begin OK");

        status = AddProperties(server, nodeId, PropertyValuesFromSetup(*xmlParser, id, VariablePropertyTypes()),
                               VariablePropertyTypes(), false, context);
        // An AI variable that has no periodic entry yet gets one; the Contains test keeps an
        // existing entry.
        if (kind == ValueKind::AI && !periodicCtx->Contains(id)) periodicCtx->Add(id, object);
        // Only nodes with an object have the context that the callback requires. The null in the
        // middle is the write callback: clients can't write these variables.
        if (object != nullptr)
            status |= UA_Server_setVariableNode_dataSource(server, nodeId,
                                                          UA_DataSource{VariableReadDataSourceCallback, nullptr,
                                                                        PrefetchVariableRead});
        status |= UA_Server_addNode_finish(server, nodeId);
        // `status` is the OR of the codes from properties, data source and finish, and GOOD is 0,
        // so one failed step is enough to end up here.
        if (status != UA_STATUSCODE_GOOD) {
            LOG4CXX_ERROR(GetSetupLogger(), "Variable Feeder idx: " << feederIdx << " ERROR: " << UA_StatusCode_name(status)
                                                                    << " NodeId " << nodeText);
        } else {
            ++created;
            LOG4CXX_DEBUG(GetSetupLogger(), "Variable " << displayName.text << " NodeId " << nodeText
                                                        << " Feeder idx: " << feederIdx << " OK");
        }

        // TX is left out, as it has no object whose events could be recorded.
        if (object != nullptr) RegisterHistory(nodeId, displayName.text);
    }
    // Each object's failure is logged above; the variables of the others serve. What went well
    // is one line here (each variable's own lines are at DEBUG: thousands of them at every start).
    LOG4CXX_INFO(GetSetupLogger(), "Input variables: " << created << " of " << ids.size() << " created, "
                                                       << withoutValue << " without a value yet");
    return UA_STATUSCODE_GOOD;
}

}  // namespace Gateway::Protocol::OpcUa
