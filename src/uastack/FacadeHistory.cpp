// The history functions of UaHistory.h: the in-memory gathering and the history database that
// reads registered nodes through their backends' index operations.
#include "uastack/FacadeValues.h"
#include "uastack/History.h"
#include "uastack/StatusCodes.h"
#include "uastack/Ua.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

using namespace Gateway::OpcUaStack;

namespace {

// Serves raw history reads from storage backends that are supplied as tables of C functions. A
// gathering maps node ids to settings, and a Database wraps that gathering and travels in the
// configuration as a UA_HistoryDatabase. At start-up ReaderOf hands the Database to the server as
// a HistoryBackend. Each read then looks up the node's settings, turns the time range into index
// bounds and lets the backend copy one page of values, with a cursor leading to the next page.
// Clearing the database also releases the gathering and the backends.
constexpr size_t kDefaultResponseSize = 1000;

// The settings of each registered node. Thousands of nodes are registered with the same
// settings: each distinct record is kept once (the last few are compared), the nodes point at it.
struct Gathering {
    std::deque<UA_HistorizingNodeIdSettings> settings;   // element addresses stay
    std::map<NodeId, const UA_HistorizingNodeIdSettings*> nodes;

    // Compares raw bytes, so records that differ only in padding are kept twice, which costs
    // memory but never mixes settings up. Just the newest eight records are looked at, which keeps
    // registration quick.
    const UA_HistorizingNodeIdSettings* Keep(const UA_HistorizingNodeIdSettings& s) {
        constexpr size_t kCompared = 8;
        for (size_t i = settings.size(), n = 0; i > 0 && n < kCompared; --i, ++n)
            if (std::memcmp(&settings[i - 1], &s, sizeof s) == 0) return &settings[i - 1];
        settings.push_back(s);
        return &settings.back();
    }
};

// Registering a node again replaces its setting. The earlier record stays in the list, so its
// backend still gets its clean-up when the database is destroyed.
UA_StatusCode RegisterNode(UA_Server*, void* context, const UA_NodeId* nodeId, const UA_HistorizingNodeIdSettings setting) {
    if (!context || !nodeId) return UA_STATUSCODE_BADINVALIDARGUMENT;
    auto* g = static_cast<Gathering*>(context);
    g->nodes[Facade::NodeIdFromC(*nodeId)] = g->Keep(setting);
    return UA_STATUSCODE_GOOD;
}

// Null means the node was not registered, which the reader reports as a history operation that is
// not supported.
const UA_HistorizingNodeIdSettings* SettingOf(UA_Server*, void* context, const UA_NodeId* nodeId) {
    if (!context || !nodeId) return nullptr;
    auto& nodes = static_cast<Gathering*>(context)->nodes;
    auto it = nodes.find(Facade::NodeIdFromC(*nodeId));
    return it == nodes.end() ? nullptr : it->second;
}

void DeleteGathering(UA_HistoryDataGathering* g) {
    if (!g) return;
    delete static_cast<Gathering*>(g->context);
    g->context = nullptr;
}

// Reads raw values of registered nodes through their backends.
class Database : public HistoryBackend {
public:
    // Copies the table of function pointers, while the context behind it stays shared with the
    // caller's copy. The destructor here releases that context, so the caller must not release it
    // as well.
    explicit Database(const UA_HistoryDataGathering& g) : gathering_(g) {}
    // The backends are reached through the gathering's records, so they are cleaned up before the
    // gathering itself is deleted.
    ~Database() override {
        // Each backend's clean-up once, however many nodes were registered with it.
        if (gathering_.deleteMembers == &DeleteGathering && gathering_.context) {
            std::set<std::pair<void (*)(UA_HistoryDataBackend*), void*>> done;
            for (auto& s : static_cast<Gathering*>(gathering_.context)->settings) {
                UA_HistoryDataBackend& b = s.historizingBackend;
                // A backend is identified by its clean-up function together with its context: five
                // settings that share both lead to a single call.
                if (b.deleteMembers && done.insert({b.deleteMembers, b.context}).second) b.deleteMembers(&b);
            }
        }
        if (gathering_.deleteMembers) gathering_.deleteMembers(&gathering_);
    }
    void SetServer(UA_Server* server) { server_ = server; }

    // Read has many early returns, so the C form of the node id, which may own memory, is made and
    // freed out here around it.
    uint32_t ReadRaw(HistoryQuery& q, std::vector<DataValue>& out, bool& more) override {
        more = false;
        UA_NodeId id = Facade::NodeIdToC(q.node);
        const uint32_t s = Read(id, q, out, more);
        UA_NodeId_clear(&id);
        return s;
    }

private:
    uint32_t Read(UA_NodeId& id, HistoryQuery& q, std::vector<DataValue>& out, bool& more) {
        const UA_HistorizingNodeIdSettings* setting =
            gathering_.getHistorizingSetting ? gathering_.getHistorizingSetting(server_, gathering_.context, &id) : nullptr;
        if (!setting) return Status::BadHistoryOperationUnsupported;   // not historized
        const UA_HistoryDataBackend& b = setting->historizingBackend;
        // These five operations are required of a backend. getEnd is optional and has a fallback
        // below.
        if (!b.firstIndex || !b.lastIndex || !b.getResultSize || !b.getDateTimeMatch || !b.copyDataValues)
            return Status::BadHistoryOperationUnsupported;
        UA_NodeId session{};
        void* ctx = b.context;
        // The index with which the backend says that nothing was found; without getEnd, SIZE_MAX
        // takes that part.
        const size_t none = b.getEnd ? b.getEnd(server_, ctx, &session, nullptr, &id) : SIZE_MAX;

        // The range as oldest and newest time; an open end takes the first or last value.
        const bool reverse = q.start.ticks == 0 || (q.end.ticks != 0 && q.start.ticks > q.end.ticks);
        int64_t older = 0, newer = 0;
        if (q.start.ticks != 0 && q.end.ticks != 0) {
            older = std::min(q.start.ticks, q.end.ticks);
            newer = std::max(q.start.ticks, q.end.ticks);
        } else if (q.start.ticks != 0) {
            older = q.start.ticks;
        } else {
            newer = q.end.ticks;
        }
        // Both bounds are inclusive. With values at times 10, 20 and 30 at indexes 0 to 2, the
        // range 15 to 30 gives from 1 and to 2.
        const size_t from = older == 0 ? b.firstIndex(server_, ctx, &session, nullptr, &id)
                                       : b.getDateTimeMatch(server_, ctx, &session, nullptr, &id, older, MATCH_EQUAL_OR_AFTER);
        const size_t to = newer == 0 ? b.lastIndex(server_, ctx, &session, nullptr, &id)
                                     : b.getDateTimeMatch(server_, ctx, &session, nullptr, &id, newer, MATCH_EQUAL_OR_BEFORE);
        // A range that falls between two neighbours gives crossed bounds: with values at 10 and
        // 20, the range 12 to 18 finds from 1 and to 0. That is a good answer without values, not
        // an error.
        if (from == none || to == none || from > to) return Status::Good;
        const size_t available = b.getResultSize(server_, ctx, &session, nullptr, &id, from, to);
        if (available == 0) return Status::Good;
        const size_t perResponse = setting->maxHistoryDataResponseSize ? setting->maxHistoryDataResponseSize
                                                                       : kDefaultResponseSize;
        // The smallest of the client's limit, the node's response size and what there is: 5000
        // asked for, 1000 per response and 300 available gives 300. A client limit of 0 means none
        // was set.
        const size_t n = std::min({q.max ? q.max : perResponse, perResponse, available});

        std::vector<UA_DataValue> values(n);
        // Slots the backend leaves unfilled must be zero, because all of them are cleared at the
        // end.
        std::memset(values.data(), 0, n * sizeof(UA_DataValue));
        // Borrows the bytes of the query's cursor, so it is valid only until the cursor is
        // assigned again below and is not freed here.
        UA_ByteString in{q.cursor.size(), q.cursor.empty() ? nullptr : q.cursor.data()};
        UA_ByteString next{0, nullptr};
        size_t provided = 0;
        const uint32_t status = b.copyDataValues(server_, ctx, &session, nullptr, &id, from, to, reverse, n,
                                                 UA_NumericRange{0, nullptr}, false, &in, &next, &provided,
                                                 values.data());
        uint32_t result = status;
        if (!StatusCode{status}.IsBad()) {
            // The backend reports its own count; the cap keeps the loop inside the array.
            provided = std::min(provided, n);
            for (size_t i = 0; i < provided; ++i) {
                DataValue v;
                const uint32_t c = Facade::DataValueFromC(values[i], v);
                if (c != Status::Good) {
                    // Values converted before the failing one stay in the output, and the failure
                    // becomes the result.
                    result = c;
                    break;
                }
                out.push_back(std::move(v));
            }
            // The backend's new cursor replaces the old one; an empty one means that the range is
            // finished.
            q.cursor.assign(next.data, next.data + next.length);
            more = !q.cursor.empty();
        }
        // Runs after a failure too, since the backend may have filled some values before it gave
        // up.
        for (auto& v : values) UA_DataValue_clear(&v);
        UA_String_clear(&next);
        return result;
    }

    UA_HistoryDataGathering gathering_;
    UA_Server* server_ = nullptr;
};

void ClearDatabase(UA_HistoryDatabase* db) {
    if (!db) return;
    delete static_cast<Database*>(db->context);
    db->context = nullptr;
}

// Stores the server that the backend functions will be called with. The cast to the base class
// before the pointer becomes void matters, because UA_Server_run_startup casts it back to exactly
// that type.
void* ReaderOf(UA_HistoryDatabase* db, UA_Server* server) {
    if (!db || !db->context) return nullptr;
    auto* d = static_cast<Database*>(db->context);
    d->SetServer(server);
    return static_cast<HistoryBackend*>(d);
}

}  // namespace

extern "C" {

// The size argument is not used. The new context belongs to the returned record until the record
// is given to UA_HistoryDatabase_default.
UA_HistoryDataGathering UA_HistoryDataGathering_Default(size_t) {
    UA_HistoryDataGathering g{};
    g.context = new Gathering();
    g.deleteMembers = &DeleteGathering;
    g.registerNodeId = &RegisterNode;
    g.getHistorizingSetting = &SettingOf;
    return g;
}

// Takes over the gathering: clearing the returned database deletes its context too. Nodes can
// still be registered through the caller's copy, since both share the context.
UA_HistoryDatabase UA_HistoryDatabase_default(UA_HistoryDataGathering gathering) {
    UA_HistoryDatabase db{};
    db.context = new Database(gathering);
    db.clear = &ClearDatabase;
    db.reader = &ReaderOf;
    return db;
}

}  // extern "C"
