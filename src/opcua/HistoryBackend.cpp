// The history backend over the main database's "opc_ua_history" rows: eight statements prepared
// once, the index operations the stack asks for, and the copy of a range of rows into values of
// the variables' structures with a continuation point (the number of rows already delivered).
#include "opcua/HistoryBackend.h"

#include "opcua/CallbackGuard.h"
#include "opcua/Properties.h"
#include "opcua/ValueStructures.h"
#include "storage/Sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Gateway::Protocol::OpcUa {

// The slots start null and are filled by Prepare from the table in
// UA_HistoryDataBackend_lumoxSqlite. A slot that is still null means its query could not be
// prepared, and the callbacks test for that before binding. The callbacks share these statements,
// so two calls must not use the same one at the same time.
struct HistoryStatements {
    sqlite3_stmt* resultSize = nullptr;
    sqlite3_stmt* firstIndex = nullptr;
    sqlite3_stmt* lastIndex = nullptr;
    sqlite3_stmt* matchEqualOrAfter = nullptr;
    sqlite3_stmt* matchAfter = nullptr;
    sqlite3_stmt* matchEqualOrBefore = nullptr;
    sqlite3_stmt* matchBefore = nullptr;
    sqlite3_stmt* values = nullptr;

    // Finalizing has to come before the main connection is closed, since sqlite3_close refuses a
    // connection that still has statements on it. The context must therefore go first.
    ~HistoryStatements() {
        for (sqlite3_stmt* s : {resultSize, firstIndex, lastIndex, matchEqualOrAfter, matchAfter, matchEqualOrBefore,
                                matchBefore, values})
            sqlite3_finalize(s);   // null is allowed
    }
};

// Both are defined here, where HistoryStatements is a complete type: the header only declares it,
// and unique_ptr needs the full type to delete it.
HistoryBackendContext::HistoryBackendContext() : statements(std::make_unique<HistoryStatements>()) {}
HistoryBackendContext::~HistoryBackendContext() = default;

namespace {

// Serves both as the answer of End and as the "no such row" answer of DateTimeMatch, so a miss
// compares equal to the end. It stays distinct from 0, which the index operations give for an
// unknown node or a failed query.
constexpr size_t kNothing = std::numeric_limits<size_t>::max();
constexpr UA_StatusCode kBadContinuationPointInvalid = 0x804A0000u;
constexpr const char* kTable = "opc_ua_history";

HistoryBackendContext* Context(void* context) { return static_cast<HistoryBackendContext*>(context); }

// Reads the numeric member of the identifier, so the text is right for numeric node ids only.
// Namespace 2 with identifier 15 gives "ns=2;i=15".
std::string NodeText(const UA_NodeId* id) {
    return "ns=" + std::to_string(id->namespaceIndex) + ";i=" + std::to_string(id->identifier.numeric);
}

// The buffer id of the node, or null with the "not found by" ERROR.
const std::string* BufferOf(HistoryBackendContext* ctx, const UA_NodeId* id, const char* operation) {
    // The namespace takes no part in the key: ns=1;i=7 and ns=2;i=7 lead to the same buffer. The
    // returned pointer goes into the map itself, so it holds only until that entry is erased.
    const auto it = ctx->nodeBuffers.find(id->identifier.numeric);
    if (it != ctx->nodeBuffers.end()) return &it->second;
    LOG4CXX_ERROR(ctx->logger, NodeText(id) << " not found by " << operation);
    return nullptr;
}

// Clears the bindings and resets the statement when it goes.
struct StatementUse {
    sqlite3_stmt* statement;
    // Runs on early returns and exceptions too, so the next user of the shared statement finds it
    // ready to bind. Without the reset, a SELECT left standing on a row would keep its read
    // transaction open, and later binds on it would fail with SQLITE_MISUSE.
    ~StatementUse() {
        if (statement != nullptr) {
            sqlite3_clear_bindings(statement);
            sqlite3_reset(statement);
        }
    }
};

// Must be called after the binds, as the text carries the bound values. SQLite gives null when
// memory runs out or the text grows too long, which becomes an empty string here. The buffer
// belongs to the caller and goes back through sqlite3_free, which accepts null.
std::string ExpandedSql(sqlite3_stmt* statement) {
    char* text = sqlite3_expanded_sql(statement);
    std::string out = text != nullptr ? text : "";
    sqlite3_free(text);
    return out;
}

// The rc field tells three outcomes apart: SQLITE_ROW with the other fields filled, SQLITE_DONE
// with both still 0 because no row matched, and other codes for a failure. It starts as
// SQLITE_ERROR so that a statement that was never run counts as failed, not as an empty result.
struct IndexRow {
    size_t eventId = 0;
    int64_t time = 0;
    int rc = SQLITE_ERROR;
};

// One step of an index statement bound to the buffer (and the time when given); a failure logged.
IndexRow StepIndex(HistoryBackendContext* ctx, sqlite3_stmt* statement, const UA_NodeId* id, const std::string& buffer,
                   const char* name, const int64_t* time) {
    IndexRow row;
    if (statement == nullptr) {
        LOG4CXX_ERROR(ctx->logger, NodeText(id) << " " << name << " query failed with statement not prepared");
        return row;
    }
    StatementUse use{statement};
    // Parameter 1 is the buffer id in the first, last and match statements; parameter 2 exists
    // only in the match ones. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
    sqlite3_bind_text(statement, 1, buffer.c_str(), -1, SQLITE_TRANSIENT);
    if (time != nullptr) sqlite3_bind_int64(statement, 2, *time);
    LOG4CXX_TRACE(ctx->logger, NodeText(id) << " " << name << " SQL query: " << ExpandedSql(statement));
    // One step is enough, as these queries end in LIMIT 1. The column numbers below follow the
    // SELECT order: EventId, then the time.
    row.rc = sqlite3_step(statement);
    if (row.rc == SQLITE_ROW) {
        row.eventId = static_cast<size_t>(sqlite3_column_int64(statement, 0));
        row.time = sqlite3_column_int64(statement, 1);
    } else if (row.rc != SQLITE_DONE) {
        LOG4CXX_ERROR(ctx->logger, NodeText(id) << " " << name << " query failed with " << sqlite3_errstr(row.rc));
    }
    return row;
}

// An unknown node, an empty buffer and a failed or unprepared query all give 0; only the log tells
// them apart. The null time at the end makes StepIndex leave parameter 2 alone.
size_t Index(HistoryBackendContext* ctx, const UA_NodeId* id, bool last) {
    const char* name = last ? "lastIndex" : "firstIndex";
    const std::string* buffer = BufferOf(ctx, id, name);
    if (buffer == nullptr) return 0;
    const IndexRow row =
        StepIndex(ctx, last ? ctx->statements->lastIndex : ctx->statements->firstIndex, id, *buffer, name, nullptr);
    LOG4CXX_TRACE(ctx->logger, NodeText(id) << " " << *buffer << " " << name << " query results: EventId: "
                                            << row.eventId << " uatimestamp: " << row.time
                                            << " sqlite result: " << sqlite3_errstr(row.rc));
    return row.rc == SQLITE_ROW ? row.eventId : 0;
}

size_t LastIndex(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId* nodeId) {
    HistoryBackendContext* ctx = Context(context);
    return Guarded(ctx->logger, "lastIndex", size_t{0}, [&] { return Index(ctx, nodeId, true); });
}

size_t FirstIndex(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId* nodeId) {
    HistoryBackendContext* ctx = Context(context);
    return Guarded(ctx->logger, "firstIndex", size_t{0}, [&] { return Index(ctx, nodeId, false); });
}

// A fixed marker that needs no query and is the same for every node. No row lookup is involved, so
// it is not the EventId of the last row; LastIndex gives that.
size_t End(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return kNothing; }

// Counts stored rows between two EventIds, both included, instead of subtracting the bounds. If
// the buffer holds EventIds 3, 5 and 9, the range 3 to 9 gives 3.
size_t ResultSize(UA_Server*, void* context, const UA_NodeId*, void*, const UA_NodeId* nodeId, size_t startIndex,
                  size_t endIndex) {
    HistoryBackendContext* ctx = Context(context);
    return Guarded(ctx->logger, "resultSize", size_t{0}, [&]() -> size_t {
        const std::string* buffer = BufferOf(ctx, nodeId, "resultSize");
        sqlite3_stmt* statement = ctx->statements->resultSize;
        if (buffer == nullptr) return 0;
        if (statement == nullptr) {
            LOG4CXX_ERROR(ctx->logger, NodeText(nodeId) << " resultSize query failed with statement not prepared");
            return 0;
        }
        StatementUse use{statement};
        // The order differs from the other statements: here the two bounds come first and the
        // buffer id is parameter 3.
        sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(startIndex));
        sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(endIndex));
        sqlite3_bind_text(statement, 3, buffer->c_str(), -1, SQLITE_TRANSIENT);
        LOG4CXX_TRACE(ctx->logger, NodeText(nodeId) << " resultSize SQL query: " << ExpandedSql(statement));
        const int rc = sqlite3_step(statement);
        // COUNT(*) yields one row even when nothing matches, so an empty range arrives as
        // SQLITE_ROW with 0 and is not an error.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            LOG4CXX_ERROR(ctx->logger, NodeText(nodeId) << " resultSize query failed with " << sqlite3_errstr(rc));
            return 0;
        }
        const size_t count = rc == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(statement, 0)) : 0;
        LOG4CXX_TRACE(ctx->logger, NodeText(nodeId) << " " << *buffer << " Result size start index: " << startIndex
                                                    << " end index: " << endIndex << " resultSize query result "
                                                    << count << " sqlite result: " << sqlite3_errstr(rc));
        return count;
    });
}

// Turns a time into the EventId of the nearest row on the side the strategy asks for. With
// EventIds 1, 2 and 3 at times 100, 200 and 300, time 200 gives 3 for MATCH_AFTER, 2 for either
// "equal" strategy and 1 for MATCH_BEFORE. Time 300 with MATCH_AFTER gives kNothing.
size_t DateTimeMatch(UA_Server* server, void* context, const UA_NodeId* sessionId, void* sessionContext,
                     const UA_NodeId* nodeId, const UA_DateTime timestamp, const MatchStrategy strategy) {
    HistoryBackendContext* ctx = Context(context);
    return Guarded(ctx->logger, "getDateTimeMatch", size_t{0}, [&]() -> size_t {
        const std::string* buffer = BufferOf(ctx, nodeId, "getDateTimeMatch");
        if (buffer == nullptr) return 0;
        // The arithmetic on the timestamp, here and in the later trace, serves the log only. The
        // query compares the raw value with the stored column, so rows must hold the same unit and
        // epoch as the stack's UA_DateTime.
        LOG4CXX_TRACE(ctx->logger, "raw ts: " << timestamp << " unix ts: " << (timestamp - 116444736000000000LL) / 10000000);
        sqlite3_stmt* statement = nullptr;
        const char* name = nullptr;
        switch (strategy) {
            case MATCH_AFTER: statement = ctx->statements->matchAfter; name = "MATCH_AFTER"; break;
            case MATCH_EQUAL_OR_AFTER: statement = ctx->statements->matchEqualOrAfter; name = "MATCH_EQUAL_OR_AFTER"; break;
            case MATCH_BEFORE: statement = ctx->statements->matchBefore; name = "MATCH_BEFORE"; break;
            case MATCH_EQUAL_OR_BEFORE: statement = ctx->statements->matchEqualOrBefore; name = "MATCH_EQUAL_OR_BEFORE"; break;
            default: return 0;
        }
        // Passing a non-null time is what makes StepIndex bind parameter 2, which the four match
        // statements need.
        const int64_t time = timestamp;
        const IndexRow row = StepIndex(ctx, statement, nodeId, *buffer, name, &time);
        // A failure, including a statement that was not prepared, gives 0. SQLITE_DONE goes on,
        // because finding no row is a valid answer with its own marker.
        if (row.rc != SQLITE_ROW && row.rc != SQLITE_DONE) return 0;
        // No row on that side of the time: nothing (not the nearest row at the other end).
        const size_t result = row.eventId != 0 ? row.eventId : kNothing;
        LOG4CXX_TRACE(ctx->logger, NodeText(nodeId) << " " << *buffer << " " << name << " query result " << row.eventId
                                                    << " sqlite result: " << sqlite3_errstr(row.rc) << " ts: "
                                                    << (timestamp == 0 ? 0 : (timestamp - 116444736000000000LL) / 10)
                                                    << " opcuats: " << timestamp << " evt ts: " << row.time);
        (void)server;
        (void)sessionId;
        (void)sessionContext;
        return result;
    });
}

// Fills values with the rows from startIndex to endIndex, both included, in ascending time. The
// two UA_Boolean flags and the UA_NumericRange are left unnamed and do not affect the result. One
// call delivers at most valueSize rows; the four bytes in out let the next call go on from there.
UA_StatusCode CopyDataValues(UA_Server* server, void* context, const UA_NodeId*, void*, const UA_NodeId* nodeId,
                             size_t startIndex, size_t endIndex, UA_Boolean, size_t valueSize, UA_NumericRange,
                             UA_Boolean, const UA_ByteString* in, UA_ByteString* out, size_t* providedValues,
                             UA_DataValue* values) {
    HistoryBackendContext* ctx = Context(context);
    return Guarded(ctx->logger, "copyDataValues", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&]() -> UA_StatusCode {
        // Set before the first return, so the early exits below report no values.
        if (providedValues != nullptr) *providedValues = 0;
        uint32_t skip = 0;
        // A continuation point is a uint32_t in host byte order, copied with memcpy because the
        // bytes need not be aligned. A null or empty one means start at the first row, and one of
        // another length is refused.
        if (in != nullptr && in->length == sizeof skip) std::memcpy(&skip, in->data, sizeof skip);
        else if (in != nullptr && in->length != 0) return kBadContinuationPointInvalid;
        const std::string* buffer = BufferOf(ctx, nodeId, "copyDataValues");
        if (buffer == nullptr) return UA_STATUSCODE_BADNODEIDUNKNOWN;
        sqlite3_stmt* statement = ctx->statements->values;
        if (statement == nullptr) {
            LOG4CXX_ERROR(ctx->logger, NodeText(nodeId) << " " << *buffer << " query error: statement not prepared");
            return UA_STATUSCODE_GOOD;
        }

        std::string kind;
        UA_Variant type{};
        // The node's "Type" property picks the structure for all rows of this call. If it is
        // missing or is not a String, kind stays empty and the rows become CounterValue, the last
        // branch below.
        if (ServerDetail::GetPropertyValueVariant(server, "Type", nodeId, &type, nullptr) == UA_STATUSCODE_GOOD &&
            type.data != nullptr && type.type == UaType(TypeIndex::String)) {
            const auto* text = static_cast<const UA_String*>(type.data);
            kind.assign(reinterpret_cast<const char*>(text->data), text->length);
        }
        // The text was copied into kind by length, since a UA_String has no terminating zero, so
        // the variant can be released now. Clearing is also valid when the read failed, as the
        // variant began zeroed.
        UA_Variant_clear(&type);
        LOG4CXX_TRACE(ctx->logger, NodeText(nodeId) << " " << *buffer << " Copy data values args: start index: "
                                                    << startIndex << " end index: " << endIndex << " skip: " << skip
                                                    << " max values: " << valueSize << " type: " << kind);

        size_t i = 0;
        {
            // The inner block ends this object right after the loop, so the statement is reset
            // before the continuation point is built.
            StatementUse use{statement};
            sqlite3_bind_text(statement, 1, buffer->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(startIndex));
            sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(endIndex));
            // SQLite reads LIMIT ?,? as offset, then count. With skip 4 and valueSize 4 the query
            // passes over four rows and gives the fifth to the eighth.
            sqlite3_bind_int64(statement, 4, skip);
            sqlite3_bind_int64(statement, 5, static_cast<sqlite3_int64>(valueSize));
            LOG4CXX_TRACE(ctx->logger, NodeText(nodeId) << " copyDataValues SQL query: " << ExpandedSql(statement));
            while (i < valueSize) {
                const int rc = sqlite3_step(statement);
                if (rc == SQLITE_DONE) break;
                // Rows copied before the failure are kept: i already counts them, and they are
                // reported as provided.
                if (rc != SQLITE_ROW) {
                    LOG4CXX_ERROR(ctx->logger, NodeText(nodeId) << " " << *buffer << " query error: " << sqlite3_errstr(rc));
                    break;
                }
                const double value = sqlite3_column_double(statement, 0);
                const UA_UInt32 flags = static_cast<UA_UInt32>(sqlite3_column_int64(statement, 1));
                const UA_DateTime time = sqlite3_column_int64(statement, 2);
                UA_DataValue& v = values[i];
                if (kind == "DI") {
                    // The stored double loses its fraction, then keeps its low eight bits: 1.0
                    // gives 1 and 257.0 also gives 1. The variant takes a deep copy, so the local
                    // structure may go out of scope.
                    const DigitalValue d{flags, static_cast<UA_Byte>(static_cast<int64_t>(value) & 0xFF)};
                    UA_Variant_setScalarCopy(&v.value, &d, &UaStructure(ValueKind::DI));
                } else if (kind == "AI") {
                    const AnalogValue a{flags, value};
                    UA_Variant_setScalarCopy(&v.value, &a, &UaStructure(ValueKind::AI));
                } else {
                    // Going through int64_t makes the narrowing to 32 bits well defined, where a
                    // direct cast from an out-of-range double would not be: 4294967297.0 wraps to
                    // 1.
                    const CounterValue c{flags, static_cast<UA_UInt32>(static_cast<int64_t>(value))};
                    UA_Variant_setScalarCopy(&v.value, &c, &UaStructure(ValueKind::CN));
                }
                v.hasValue = true;
                v.status = UA_STATUSCODE_GOOD;
                v.hasStatus = true;
                // Rows carry a single time, so source and server timestamps are equal, and the
                // stored number is passed on without conversion.
                v.sourceTimestamp = v.serverTimestamp = time;
                v.hasSourceTimestamp = v.hasServerTimestamp = true;
                LOG4CXX_TRACE(ctx->logger, "sourceTimestamp: " << time << " " << NodeText(nodeId) << " " << *buffer
                                                               << " set value " << value << " flags " << flags
                                                               << " time: " << time << " at count: " << i);
                ++i;
            }
        }
        if (providedValues != nullptr) *providedValues = i;
        // The right side is the size of the index range less what earlier calls delivered. For
        // consecutive EventIds 10 to 19 and valueSize 4, the first call has 4 < 10 and hands out
        // 4, the second 4 < 6 and hands out 8, and the third delivers 2, where 2 < 2 is false and
        // the read ends.
        if (out != nullptr && i < endIndex + 1 - startIndex - skip) {
            const uint32_t next = skip + static_cast<uint32_t>(i);
            // The receiver of out owns these bytes and releases them as C memory, hence malloc and
            // not new. The length is set only after the allocation has worked, so out never claims
            // bytes it does not have.
            out->data = static_cast<UA_Byte*>(std::malloc(sizeof next));
            if (out->data == nullptr) return UA_STATUSCODE_BADOUTOFMEMORY;
            std::memcpy(out->data, &next, sizeof next);
            out->length = sizeof next;
        }
        return UA_STATUSCODE_GOOD;
    });
}

// Reports success without writing a row: a value handed over through this operation is dropped,
// and this backend only reads the table.
UA_StatusCode StoreNothing(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*, UA_Boolean,
                           const UA_DataValue*) {
    return UA_STATUSCODE_GOOD;
}

// Also true for nodes that have no entry in nodeBuffers; those are turned away later, when
// BufferOf finds nothing.
UA_Boolean Supported(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*) { return true; }
UA_Boolean TimestampsSupported(UA_Server*, void*, const UA_NodeId*, void*, const UA_NodeId*,
                               const UA_TimestampsToReturn) {
    return true;
}

// Expects an empty slot, because a successful prepare overwrites the pointer without finalizing
// what was there. A null connection takes the same path as bad SQL: the failure text is logged and
// the slot ends up null.
void Prepare(HistoryBackendContext* ctx, sqlite3* db, const char* sql, sqlite3_stmt** slot, const char* failure) {
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, slot, nullptr) != SQLITE_OK) {
        // SQLite sets the slot to null itself when preparing fails, so this matters when db is
        // null and the slot already held a statement.
        if (*slot != nullptr) sqlite3_finalize(*slot);
        *slot = nullptr;
        LOG4CXX_ERROR(ctx->logger, failure);
    }
}

}  // namespace
}  // namespace Gateway::Protocol::OpcUa

// The returned record keeps the raw context pointer and does not own it, so the context must
// outlive every use of the backend. Its logger has to be set before this call, which logs at once;
// nodeBuffers is read only when an operation runs. Call it once per context, as Prepare expects
// empty slots.
UA_HistoryDataBackend UA_HistoryDataBackend_lumoxSqlite(void* context) {
    using namespace Gateway::Protocol::OpcUa;
    auto* ctx = static_cast<HistoryBackendContext*>(context);
    LOG4CXX_TRACE(ctx->logger, "init HistoryDataBackend");
    HistoryStatements& s = *ctx->statements;
    struct Row {
        sqlite3_stmt** slot;
        const char* sql;
        const char* failure;
    };
    // The callbacks bind and read by bare position, so a change to the order of the question marks
    // or of the selected columns here needs the same change there.
    const Row rows[] = {
        {&s.resultSize, "SELECT COUNT(*) FROM opc_ua_history WHERE (EventId>=?) AND (EventId<=?) AND (BufferId=?)",
         "Failed to prepare result size statement"},
        {&s.firstIndex, "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE BufferId=? ORDER BY EventId LIMIT 1",
         "Failed to prepare first index statement"},
        {&s.lastIndex,
         "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE BufferId=? ORDER BY EventId DESC LIMIT 1",
         "Failed to prepare last index statement"},
        {&s.matchEqualOrAfter,
         "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE bufferId=? AND TimestampMicrosec>=? ORDER BY "
         "TimestampMicrosec LIMIT 1",
         "Failed to prepare get date time match equal or after statement"},
        {&s.matchAfter,
         "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE bufferId=? AND TimestampMicrosec>? ORDER BY "
         "TimestampMicrosec LIMIT 1",
         "Failed to prepare get date time match after statement"},
        {&s.matchEqualOrBefore,
         "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE bufferId=? AND TimestampMicrosec<=? ORDER BY "
         "TimestampMicrosec DESC LIMIT 1",
         "Failed to prepare get date time match equal or before statement"},
        {&s.matchBefore,
         "SELECT EventId, TimestampMicrosec FROM opc_ua_history WHERE bufferId=? AND TimestampMicrosec<? ORDER BY "
         "TimestampMicrosec DESC LIMIT 1",
         "Failed to prepare get date time match before statement"},
        {&s.values,
         "SELECT Value, Bitmask, TimestampMicrosec FROM opc_ua_history WHERE BufferId=? AND EventId>=? AND "
         "EventId<=? ORDER BY TimestampMicrosec LIMIT ?,?",
         "Failed to prepare get values statement"},
    };
    // One failed statement does not stop the others: only the operations that depend on it are
    // affected.
    for (const Row& row : rows) Prepare(ctx, Gw::GetMainDb(), row.sql, row.slot, row.failure);

    // Zeroed first, so the operations that are not assigned below stay null.
    UA_HistoryDataBackend backend{};
    backend.context = ctx;
    backend.serverSetHistoryData = StoreNothing;
    backend.getDateTimeMatch = DateTimeMatch;
    backend.getEnd = End;
    backend.lastIndex = LastIndex;
    backend.firstIndex = FirstIndex;
    backend.getResultSize = ResultSize;
    backend.copyDataValues = CopyDataValues;
    backend.boundSupported = Supported;
    backend.timestampsToReturnSupported = TimestampsSupported;   // no insert, replace, update or remove
    return backend;
}
