/*
 * Holds rows in memory until a synchronisation run writes them to SQLite. The two adding functions
 * check the table name, fill in a missing time or EventId and append a row under the queue mutex;
 * FlushStatementQueue later takes the rows front to back, binds them and keeps the ones that fail.
 * The queue, its mutex and the history numbering are shared by the whole process. The lookups read
 * only the table, so they do not see rows still queued, which is why the numbers given out are
 * remembered separately. The main connection must exist before a lookup or a flush.
 */
#include "storage/StatementQueue.h"

#include "storage/Sqlite.h"
#include "storage/SyncTransaction.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

namespace Gw {
namespace {

using Gateway::Database::DbRuntimeError;

// The last EventId given out per buffer id, for rows added with EventId 0. Read and changed only
// with the queue mutex held.
std::map<std::string, uint64_t>& HistoryIds() {
    static auto* ids = new std::map<std::string, uint64_t>();
    return *ids;
}

// Table names come from the program; anything but a plain identifier is refused.
void CheckTable(const char* table) {
    // The name is pasted into the SQL text because SQLite cannot bind a table name as a parameter.
    // Null becomes the empty name and is refused like it, as is a leading digit such as "1abc".
    const std::string name(table ? table : "");
    const bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                    std::all_of(name.begin(), name.end(),
                                [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
    if (!ok) {
        throw DbRuntimeError("invalid table name '" + name + "'");
    }
}

struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

Statement PrepareLookup(const std::string& sql) {
    sqlite3* db = GetMainDb();
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        throw DbRuntimeError("Failed to prepare result size statement. Result: " + std::to_string(rc) +
                             " extended result: " + std::to_string(sqlite3_extended_errcode(db)) +
                             " errStr: " + sqlite3_errmsg(db));
    }
    return Statement(stmt);
}

// The caller holds the queue mutex. Rows leave from the front, so with 10001 queued the one
// waiting longest is lost.
void DropOldest() {
    auto& queue = GetStatementQueue();
    while (queue.size() > kStatementQueueLimit) {
        queue.pop_front();
    }
}

// The text depends only on kind and table, so rows that share both can share one prepared
// statement. The upsert needs a unique index or primary key on ValueId for its conflict clause.
std::string SqlText(const QueuedStatement& s) {
    if (s.kind == QueuedStatement::LatestValue) {
        return "INSERT INTO " + s.table +
               "(ValueId, Value, Bitmask, TimestampMicrosec) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(ValueId) DO "
               "UPDATE SET Value=excluded.Value, Bitmask=excluded.Bitmask, "
               "TimestampMicrosec=excluded.TimestampMicrosec;";
    }
    return "INSERT INTO " + s.table +
           "(BufferId, EventId, Value, Bitmask, TimestampMicrosec, Ack) VALUES(?1, ?2, ?3, ?4, ?5, ?6);";
}

// Reports failure by result code instead of throwing, so that the flush can go on with the next
// row. The cache is keyed by the SQL text; a statement that fails to prepare is not cached and is
// tried again for the next such row.
int Execute(sqlite3* db, std::map<std::string, Statement>& cache, const QueuedStatement& s) {
    const std::string sql = SqlText(s);
    auto found = cache.find(sql);
    if (found == cache.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK || stmt == nullptr) {
            sqlite3_finalize(stmt);
            // A missing statement must not come back as SQLITE_OK, or the flush would count the
            // row as written.
            return rc == SQLITE_OK ? SQLITE_ERROR : rc;
        }
        found = cache.emplace(sql, Statement(stmt)).first;
    }
    sqlite3_stmt* stmt = found->second.get();
    sqlite3_bind_text(stmt, 1, s.id.c_str(), static_cast<int>(s.id.size()), SQLITE_TRANSIENT);
    if (s.kind == QueuedStatement::LatestValue) {
        sqlite3_bind_double(stmt, 2, s.value);
        sqlite3_bind_int64(stmt, 3, s.bits);
        sqlite3_bind_int64(stmt, 4, s.time);
    } else {
        sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(s.eventId));
        sqlite3_bind_double(stmt, 3, s.value);
        // Bound as 64 bits because a mask with its top bit set would turn negative as a 32-bit
        // int.
        sqlite3_bind_int64(stmt, 4, s.bits);
        sqlite3_bind_int64(stmt, 5, s.time);
        sqlite3_bind_int(stmt, 6, s.ack);
    }
    // The step's result is kept before the reset, and the reset must follow on failure too: SQLite
    // refuses new bindings on a statement that has been stepped and not reset.
    const int rc = sqlite3_step(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

std::string QueuedStatement::ToString() const {
    std::ostringstream out;
    // 17 significant digits tell any two doubles apart; 0.1 shows as 0.10000000000000001.
    out.precision(17);
    if (kind == LatestValue) {
        out << "UPSERT " << table << " ValueId='" << id << "' Value=" << value << " Bitmask=" << bits
            << " TimestampMicrosec=" << time;
    } else {
        out << "INSERT " << table << " BufferId='" << id << "' EventId=" << eventId << " Value=" << value
            << " Bitmask=" << bits << " TimestampMicrosec=" << time << " Ack=" << ack;
    }
    return out.str();
}

// Both never destroyed: a writer still alive at exit queues and drains after the statics are gone.
std::deque<QueuedStatement>& GetStatementQueue() {
    static auto* queue = new std::deque<QueuedStatement>();
    return *queue;
}

std::mutex& GetStatementQueueMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

int64_t OpcUaNow() {
    // 1601-01-01 to 1970-01-01 in 100 ns ticks.
    constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // One millisecond is 10000 ticks, so one second after the 1970 epoch gives 116444736010000000.
    return kUnixEpochTicks + static_cast<int64_t>(ms) * 10000;
}

void EnqueueStatement(const QueuedStatement& statement) {
    GetStatementQueue().push_back(statement);
    DropOldest();
}

int UpsertLatestValue(const char* valueId, uint32_t bits, int64_t timeMicrosec, double value, const char* table) {
    // Checked before the lock and before the name is copied into a std::string, which must not be
    // built from null.
    CheckTable(table);
    std::lock_guard<std::mutex> lock(GetStatementQueueMutex());
    DropOldest();
    if (timeMicrosec == 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        timeMicrosec = static_cast<int64_t>(seconds) * 1000000LL;
    }
    QueuedStatement s;
    s.kind = QueuedStatement::LatestValue;
    s.table = table;
    s.id = valueId ? valueId : "";
    s.value = value;
    s.bits = bits;
    s.time = timeMicrosec;
    // EnqueueStatement relies on the lock taken above and must not take it itself, as a std::mutex
    // cannot be locked twice by one thread.
    EnqueueStatement(s);
    return 0;
}

int AddEntryToHistory(const char* bufferId, uint64_t eventId, double value, uint32_t bits, int64_t time, int ack,
                      const char* table) {
    CheckTable(table);
    const std::string id(bufferId ? bufferId : "");
    // Held from the EventId lookup until the row is queued, so two callers adding to the same
    // buffer cannot draw the same number.
    std::lock_guard<std::mutex> lock(GetStatementQueueMutex());
    DropOldest();
    if (time == 0) {
        time = OpcUaNow();
    }
    if (eventId == 0) {
        const uint64_t candidate = static_cast<uint64_t>(GetLastEventId(id.c_str(), table)) + 1;
        auto& ids = HistoryIds();
        auto found = ids.find(id);
        // The table lags behind the queue. With 41 stored, the first call gives 42; the second
        // still finds 41 and the candidate 42, sees 42 remembered and gives 43.
        eventId = (found != ids.end() && found->second >= candidate) ? found->second + 1 : candidate;
        ids[id] = eventId;
    }
    QueuedStatement s;
    s.kind = QueuedStatement::HistoryEntry;
    s.table = table;
    s.id = id;
    s.eventId = eventId;
    s.value = value;
    s.bits = bits;
    s.time = time;
    s.ack = ack;
    EnqueueStatement(s);
    return 0;
}

int64_t GetLastEventId(const char* bufferId, const char* table) {
    CheckTable(table);
    const std::string sql =
        std::string("SELECT EventId FROM ") + table + " WHERE BufferId=? ORDER BY EventId DESC LIMIT 1";
    Statement stmt = PrepareLookup(sql);
    sqlite3_bind_text(stmt.get(), 1, bufferId ? bufferId : "", -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt.get());
    int64_t result = 0;
    if (rc == SQLITE_ROW) {
        result = sqlite3_column_int64(stmt.get(), 0);
    }
    sqlite3_clear_bindings(stmt.get());
    sqlite3_reset(stmt.get());
    // Finding no row ends in SQLITE_DONE, which is no error and leaves the result 0.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw DbRuntimeError(sql + " query failed with " + sqlite3_errstr(rc));
    }
    return result;
}

bool IsValuesInLatest(const char* valueId, const char* table) {
    CheckTable(table);
    const std::string sql = std::string("SELECT Count(ValueId) FROM ") + table + " WHERE ValueId=? LIMIT 1";
    Statement stmt = PrepareLookup(sql);
    sqlite3_bind_text(stmt.get(), 1, valueId ? valueId : "", -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt.get());
    bool result = false;
    if (rc == SQLITE_ROW) {
        // Count yields a row even when nothing matches, so the answer lies in its value and not in
        // whether a row came back.
        result = sqlite3_column_int64(stmt.get(), 0) != 0;
    }
    sqlite3_clear_bindings(stmt.get());
    sqlite3_reset(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        throw DbRuntimeError("IsValuesInLatest " + sql + " query failed with " + sqlite3_errstr(rc));
    }
    return result;
}

std::size_t GetQueuedStatementCount() {
    std::lock_guard<std::mutex> lock(GetStatementQueueMutex());
    return GetStatementQueue().size();
}

// Holds the mutex for the whole run, so callers that add rows wait until it ends. A failing row
// does not stop the ones behind it.
int FlushStatementQueue() {
    std::lock_guard<std::mutex> lock(GetStatementQueueMutex());
    auto& queue = GetStatementQueue();
    if (queue.empty()) {
        return 0;
    }
    sqlite3* db = GetMainDb();
    std::map<std::string, Statement> cache;
    std::deque<QueuedStatement> failed;
    auto written = std::make_shared<std::deque<QueuedStatement>>();
    int lastError = 0;
    for (auto& statement : queue) {
        const int rc = Execute(db, cache, statement);
        if (rc != SQLITE_OK) {
            lastError = rc;
            failed.push_back(std::move(statement));
        } else {
            written->push_back(std::move(statement));
        }
    }
    // The queue keeps the failed rows; the emptied, moved-from entries go away with the local
    // deque.
    queue.swap(failed);
    if (SyncTransaction* tx = SyncTransaction::Current(); tx != nullptr && !written->empty()) {
        // Keep what was written until the commit is known; a rolled back run puts it back.
        tx->Enlist(written.get(), [written](bool committed) {
            if (committed) return;
            std::lock_guard<std::mutex> relock(GetStatementQueueMutex());
            auto& q = GetStatementQueue();
            // Returned rows go ahead of those queued since, and are thus the first to be dropped
            // when the limit is passed.
            q.insert(q.begin(), written->begin(), written->end());
            DropOldest();
        });
    }
    return lastError;
}

void ResetStatementQueue() {
    std::lock_guard<std::mutex> lock(GetStatementQueueMutex());
    GetStatementQueue().clear();
    // Cleared with the queue, since otherwise a remembered 43 would make an empty new table start
    // at 44.
    HistoryIds().clear();
}

}  // namespace Gw
