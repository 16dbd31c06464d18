// Buffering: every 50 ms a batch of input variables is visited; their objects' buffered events
// set the variables' values, flags and time stamps and are appended to the history table, and a
// variable without events has its flags refreshed. Clients stop and start it with "BufferingCtrl".
#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/ServerContext.h"
#include "opcua/TypeTables.h"
#include "opcua/ValueStructures.h"
#include "opcua/Variables.h"
#include "database/DataEventBufferInterface.h"
#include "database/DbObject.h"
#include "database/EventInterface.h"
#include "protocol/Clock.h"
#include "runtime/TextPattern.h"
#include "runtime/ValueStore.h"
#include "storage/StatementQueue.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdlib>

namespace Gateway::Protocol::OpcUa {

namespace {

using ServerDetail::nodeContext;
using ServerDetail::serverContext;
using Gateway::Value::Bitmask;

constexpr UA_UInt32 kAlarmBits = StatusFlags::AlarmLow | StatusFlags::AlarmHigh;
// What an object that does not use flags keeps: the alarm bits and PERIODIC.
constexpr UA_UInt32 kNoFlagsMask = 0x43;
constexpr int64_t kAlarmWindowSeconds = 3;
constexpr double kBufferingIntervalMs = 50;

// Whether the alarm limits are to be evaluated now.
bool AlarmCheckDue(nodeContext& ctx, const boost::posix_time::ptime& now) {
    static const libcpp::TextPattern timeOfDay("[0-9][0-9]:[0-9][0-9]:[0-9][0-9]");
    static const libcpp::TextPattern number("[+-]?[0-9]+");
    const std::string& text = ctx.alarmValidTime;
    if (timeOfDay.Matches(text)) {
        const boost::posix_time::ptime at(now.date(), boost::posix_time::duration_from_string(text));
        const int64_t difference = (at - now).total_seconds();
        if (std::llabs(difference) <= kAlarmWindowSeconds) return !ctx.GetAlarmCheckDone();
        ctx.SetAlarmCheckDone(false);
        return false;
    }
    if (number.Matches(text)) return ctx.IsAlarmValidTimeReached(now);
    return !(text == "on" && !ctx.GetFeederOn());
}

// Appends a history row; false (the ERROR logged once per burst) when it could not be queued.
bool AppendHistory(const serverContext& server, nodeContext& ctx, const std::string& bufferId, double value,
                   UA_UInt32 flags, UA_DateTime time) {
    try {
        Gw::AddEntryToHistory(bufferId.c_str(), 0, value, flags, time, 1, "opc_ua_history");
        ctx.historyFailing = false;
        return true;
    } catch (const std::exception& e) {
        if (!ctx.historyFailing)
            LOG4CXX_ERROR(server.GetLogger(), "History row of buffer " << bufferId << " not queued, its events stay "
                                                                       << "buffered: " << e.what());
        ctx.historyFailing = true;
        return false;
    }
}

struct Visit {
    const serverContext& server;
    nodeContext& ctx;
    Gateway::Database::DbObject& object;
    Gateway::Database::DataEventBufferInterface& buffer;
    std::string bufferId;
    std::string type;
    ValueKind kind = ValueKind::AI;
    double low = 0.0, high = 0.0;
    bool limits = false;
    bool feederState = false;
    boost::posix_time::ptime now{};
    UA_DateTime nowTicks = 0;

    // What the node shows before an event is taken: its stored value, or, with none stored yet,
    // its object's current value (what its reads publish meanwhile).
    struct Shown {
        bool any = false;
        ServerDetail::ValueOrigin origin = ServerDetail::ValueOrigin::Setup;
        bool timed = false;
        UA_DateTime time = 0;
    };

    UA_UInt32 Masked(UA_UInt32 flags) const { return object.UseFlags() ? flags : (flags & kNoFlagsMask); }

    // The event's time for its history row: 0 (and TIME_NOT_TOPICAL when its time is invalid)
    // without one.
    static UA_DateTime HistoryTime(const Gateway::Value::EventInterface& event, UA_UInt32& flags) {
        if (!event.HasTime()) return 0;
        if (event.GetBits().Word() & Bitmask::TimeInv) {
            flags |= StatusFlags::TimeNotTopical;
            return 0;
        }
        return ServerDetail::OpcUaTicks(event.GetTime());
    }

    // The node's source time becomes the event's (none for a start value or an invalid time):
    // value, flags and source time change together.
    void TakeTime(const ServerDetail::EventView& view) {
        if (view.timed) ctx.SetSourceTime(view.time);
        else ctx.ClearSourceTime();
    }

    Shown Showing() const {
        Shown shown;
        if (ctx.HasValue()) {
            shown.any = true;
            shown.origin = ctx.GetOrigin();
            shown.timed = ctx.HasSourceTime();
            shown.time = ctx.GetSourceTime();
            return shown;
        }
        try {
            if (const auto current = object.GetValue()) {
                const ServerDetail::EventView view = ServerDetail::ViewOf(*current);
                shown.any = true;
                shown.origin = view.origin;
                shown.timed = view.timed;
                shown.time = view.time;
            }
        } catch (const std::runtime_error&) {
        }
        return shown;
    }

    // An event that would take the node back: a start value after a value that was read, or an
    // event older than the value shown (the start value queued before the first poll, which the
    // node's reads have already shown). It goes to the history only.
    static bool Behind(const ServerDetail::EventView& event, const Shown& shown) {
        if (!shown.any) return false;
        if (event.origin == ServerDetail::ValueOrigin::Setup && shown.origin != ServerDetail::ValueOrigin::Setup)
            return true;
        return event.timed && shown.timed && event.time < shown.time;
    }

    static constexpr UA_UInt32 kQuality = StatusFlags::Invalid | StatusFlags::NotTopical | StatusFlags::TimeNotTopical;

    // Whether the node takes its object's current value while it follows it: its first one, the
    // first one that was read after a start value, and after that a change (of value, quality
    // or origin) newer than what the node shows; a value polled again unchanged leaves the
    // node's source time at the time of the change.
    bool Takes(const Gateway::Value::EventInterface& current) const {
        const ServerDetail::EventView view = ServerDetail::ViewOf(current);
        if (!ctx.HasValue()) return true;
        const ServerDetail::ValueOrigin shown = ctx.GetOrigin();
        if (view.origin == ServerDetail::ValueOrigin::Setup) return false;
        if (shown == ServerDetail::ValueOrigin::Setup) return true;
        const bool newer = view.timed ? (!ctx.HasSourceTime() || view.time > ctx.GetSourceTime()) : false;
        if (!newer) return false;
        const bool changed = view.origin != shown ||
                             ServerDetail::NumberOf(kind, current.GetValue()) != ctx.GetValueRef() ||
                             (Masked(view.quality) & kQuality) != (ctx.GetFlagsRef() & kQuality);
        return changed;
    }

    // No pending events: the flags follow the alarm window, PERIODIC ages out.
    void Refresh() {
        const UA_UInt32 old = ctx.GetFlagsRef();
        UA_UInt32 flags = old;
        UA_DateTime time = 0;
        bool moved = false;   // the node took its first value, or another one
        // Until a valid event came, the node follows its object's current value: the first one,
        // and after that its changes.
        boost::shared_ptr<Gateway::Value::EventInterface> current;
        if (!ctx.HasValue() || !ctx.IsFromEvent()) {
            try {
                current = object.GetValue();
            } catch (const std::runtime_error&) {
            }
        }
        if (!current && !ctx.HasValue()) return;   // no value yet: nothing to refresh
        if (current && !Takes(*current)) current.reset();
        if (!current) {
            time = ctx.HasSourceTime() ? ctx.GetSourceTime() : 0;
            if (ctx.IsStale(nowTicks)) flags &= ~StatusFlags::Periodic;
            const auto last = ctx.GetLastEvent();
            if (AlarmCheckDue(ctx, now) && last) ServerDetail::UpdateAlarmFlags(type, last->GetValue(), flags, low, high);
            flags = Masked(flags);
            if (ctx.GetFlagsRef() != flags && limits) ctx.SetAlarmCheckDone(true);
            ServerDetail::SetCallbackDataValue(type, &ctx, nullptr, flags);
        } else {
            const std::unique_ptr<Gateway::Value::EventInterface> copy(current->Clone());
            const ServerDetail::EventView view = ServerDetail::ViewOf(*copy);
            // The quality is the current value's, whatever the node showed before.
            flags &= ~kQuality;
            if (AlarmCheckDue(ctx, now)) ServerDetail::UpdateAlarmFlags(type, copy->GetValue(), flags, low, high);
            flags |= view.quality;
            UA_UInt32 ignored = 0;
            time = HistoryTime(*copy, ignored);
            TakeTime(view);
            flags = Masked(flags);
            if (limits && (ctx.GetFlagsRef() != flags || flags == 0)) ctx.SetAlarmCheckDone(true);
            const bool first = !ctx.HasValue();
            const UA_Double before = ctx.GetValueRef();
            const bool originMoved = ctx.GetOrigin() != view.origin;
            ServerDetail::SetCallbackDataValue(type, &ctx, &copy->GetValue(), flags);
            ctx.SetOrigin(view.origin);
            moved = first || originMoved || ctx.GetValueRef() != before;
        }
        if (flags != old || moved) AppendHistory(server, ctx, bufferId, ctx.GetValueRef(), flags, time);
    }

    // Every pending event, in order, until one whose history row cannot be queued.
    void Drain() {
        Shown shown = Showing();
        for (auto it = buffer.Begin(); it != buffer.End();) {
            const Gateway::Database::DataEventBufferInterface::EntryPtr entry = *it;
            if (!entry) {
                ++it;
                continue;
            }
            const uint32_t bits = entry->GetBits().Word();
            const ServerDetail::EventView view = ServerDetail::ViewOf(*entry);
            UA_UInt32 flags = (ctx.GetFlagsRef() & kAlarmBits) | view.quality;
            if (Behind(view, shown)) {
                UA_UInt32 ignored = 0;
                const UA_DateTime time = HistoryTime(*entry, ignored);
                if (!AppendHistory(server, ctx, bufferId, entry->GetDoublePoint(), Masked(flags), time)) return;
                object.Log("event", entry.get(),
                           "sent to opc_ua_history, Node ID ns=1;i=" + std::to_string(ctx.GetId()) + ", Buffer ID " +
                               bufferId + ", older than the value shown");
                entry->Acknowledge();
                it = buffer.EraseById(entry->GetSeq());
                continue;
            }
            if (bits & Bitmask::Periodical) {
                flags |= StatusFlags::Periodic;
                ctx.SetLastUpdate(nowTicks);
            }
            if (feederState && !(flags & (StatusFlags::Invalid | StatusFlags::NotTopical))) {
                try {
                    std::vector<ServerDetail::baseContext*>& members = ctx.GetNodeVarContexts();
                    const bool on = entry->GetBool();
                    if (ctx.GetStoredValueRef() == 1.0 && on)
                        for (auto* member : members) member->SetLastTime(now);
                    for (auto* member : members) member->SetFeederOn(on);
                } catch (const std::runtime_error&) {
                }
            }
            if (AlarmCheckDue(ctx, now)) ServerDetail::UpdateAlarmFlags(type, entry->GetValue(), flags, low, high);
            UA_UInt32 ignored = 0;
            const UA_DateTime time = HistoryTime(*entry, ignored);
            flags = Masked(flags);
            // The event the node took from its object already, before the event came: its row
            // is written.
            const bool taken = ctx.HasValue() && !ctx.IsFromEvent() && ctx.GetOrigin() == view.origin && view.timed &&
                               ctx.HasSourceTime() && ctx.GetSourceTime() == view.time &&
                               ServerDetail::NumberOf(kind, entry->GetValue()) == ctx.GetValueRef() &&
                               (ctx.GetFlagsRef() & kQuality) == (flags & kQuality);
            if (ctx.GetFlagsRef() != flags && limits) ctx.SetAlarmCheckDone(true);
            TakeTime(view);
            ServerDetail::SetCallbackDataValue(type, &ctx, &entry->GetValue(), flags);
            ctx.SetOrigin(view.origin);
            ctx.SetFromEvent((flags & (StatusFlags::Invalid | StatusFlags::NotTopical)) == 0);
            shown = Showing();
            if (!taken && !AppendHistory(server, ctx, bufferId, entry->GetDoublePoint(), flags, time)) return;
            object.Log("event", entry.get(),
                       "sent to opc_ua_history, Node ID ns=1;i=" + std::to_string(ctx.GetId()) + ", Buffer ID " + bufferId);
            entry->Acknowledge();
            it = buffer.EraseById(entry->GetSeq());
        }
    }
};

void VisitNode(const serverContext& server, nodeContext& ctx, const boost::posix_time::ptime& now) {
    Gateway::Database::DbObject* object = ctx.GetObject();
    Gateway::Database::DataEventBufferInterface* buffer = object != nullptr ? object->GetBuffer() : nullptr;
    if (buffer == nullptr || ctx.typeText.empty()) return;
    Visit visit{server, ctx, *object, *buffer, buffer->GetId(), ctx.typeText};
    if (ctx.feederCtxText != "DI_MAN") {
        visit.low = ctx.alarmLow;
        visit.high = ctx.alarmHigh;
    }
    visit.limits = visit.low != 0.0 || visit.high != 0.0;
    visit.feederState = ctx.feederCtxText == "DI_FxS";
    visit.now = now;
    visit.nowTicks = ServerDetail::OpcUaTicks(now);
    if (!ServerDetail::KindOfType(visit.type, visit.kind)) return;
    std::lock_guard<std::mutex> lock(buffer->GetMutex());
    // A placeholder still waiting for the value read before the initialisation: the node takes
    // the object's current value.
    if (buffer->IsEmpty() || !buffer->MayHandOut(*buffer->Front())) {
        visit.Refresh();
        return;
    }
    visit.Drain();
    // Only events behind the object's current value: the node takes that one now.
    if (!ctx.HasValue()) visit.Refresh();
}

}  // namespace

void BufferingThread(UA_Server*, void* data) {
    auto* server = static_cast<serverContext*>(data);
    if (server == nullptr) return;
    GuardedVoid(server->GetLogger(), "BufferingThread", [&] {
        if (!System::ValueStore::GetBool("isGatewayInitialized")) return;
        auto& contexts = server->GetNodeContexts();
        if (contexts.empty()) return;
        auto& position = server->bufferingPosition;
        if (position == contexts.end()) {
            position = contexts.begin();
            return;
        }
        if (server->bufferingBatch == 0) return;
        const boost::posix_time::ptime now = protocol::UtcNow();
        for (uint32_t visited = 0; visited < server->bufferingBatch; ++visited) {
            if (position->second != nullptr) {
                nodeContext& ctx = *position->second;
                GuardedVoid(server->GetLogger(), "BufferingThread node", [&] { VisitNode(*server, ctx, now); });
            }
            ++position;
            if (position == contexts.end()) {
                position = contexts.begin();
                return;
            }
        }
    });
}

UA_StatusCode BufferingMethodCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                      const UA_NodeId*, void*, size_t inputSize, const UA_Variant* input,
                                      size_t outputSize, UA_Variant* output) {
    auto* context = static_cast<serverContext*>(methodContext);
    const log4cxx::LoggerPtr logger = context ? context->GetLogger() : log4cxx::LoggerPtr();
    return Guarded(logger, "BufferingCtrl", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        UA_Boolean result = true;
        UA_Byte command = 0;
        if (inputSize > 0 && input != nullptr && input[0].data != nullptr)
            command = *static_cast<const UA_Byte*>(input[0].data);
        if (context != nullptr && command == 1) {
            result = false;
            if (context->bufferingActive) {
                LOG4CXX_INFO(logger, "Stop buffering thread recv");
                if (context->bufferingCallbackId != nullptr) UA_Server_removeCallback(server, *context->bufferingCallbackId);
                context->bufferingActive = false;
            } else {
                LOG4CXX_WARN(logger, "buffering already OFF");
            }
        } else if (context != nullptr && command == 2) {
            if (context->bufferingActive) {
                LOG4CXX_WARN(logger, "buffering already ON");
            } else {
                LOG4CXX_INFO(logger, "Start buffering thread recv");
                UA_UInt64 id = 0;
                const UA_StatusCode status =
                    UA_Server_addRepeatedCallback(server, BufferingThread, context, kBufferingIntervalMs, &id);
                if (status != UA_STATUSCODE_GOOD) {
                    LOG4CXX_ERROR(logger, "Init buffering thread failed: " << UA_StatusCode_name(status));
                } else {
                    if (context->bufferingCallbackId != nullptr) *context->bufferingCallbackId = id;
                    LOG4CXX_INFO(logger, "Init buffering thread OK");
                    context->bufferingActive = true;
                }
            }
        }
        if (outputSize > 0 && output != nullptr) UA_Variant_setScalarCopy(&output[0], &result, &UA_TYPES[0]);
        return UA_StatusCode(UA_STATUSCODE_GOOD);
    });
}

}  // namespace Gateway::Protocol::OpcUa
