#include "storage/StoredEventCounters.h"

#include <sqlite3.h>

namespace Gw {
namespace {

thread_local const StoredEventCounters* tCurrentCounters = nullptr;

// Steps from one buffer id to the next through the index and takes each one's highest EventId
// from the primary key (BufferId, EventId): one seek per buffer id, however many rows each has
// (a GROUP BY would read every row, 300 000 at the most).
const char* const kLastEventIdsSql =
    "WITH RECURSIVE ids(id) AS (SELECT MIN(BufferId) FROM buffers UNION ALL "
    "SELECT (SELECT MIN(BufferId) FROM buffers WHERE BufferId > ids.id) FROM ids WHERE ids.id IS NOT NULL) "
    "SELECT id, (SELECT MAX(EventId) FROM buffers WHERE BufferId = ids.id) FROM ids WHERE id IS NOT NULL;";

}  // namespace

StoredEventCounters::StoredEventCounters(sqlite3* db) : db_(db), previous_(tCurrentCounters) {
    tCurrentCounters = this;
    if (db == nullptr) return;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kLastEventIdsSql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return;
    }
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (id == nullptr) continue;
        last_[std::string(id, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))] =
            static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
    }
    sqlite3_finalize(stmt);
    loaded_ = rc == SQLITE_DONE;
    if (!loaded_) last_.clear();
}

StoredEventCounters::~StoredEventCounters() { tCurrentCounters = previous_; }

const StoredEventCounters* StoredEventCounters::Current(sqlite3* db) {
    for (const StoredEventCounters* c = tCurrentCounters; c != nullptr; c = c->previous_) {
        if (c->db_ == db && c->loaded_) return c;
    }
    return nullptr;
}

bool StoredEventCounters::Last(const std::string& bufferId, uint64_t& last) const {
    auto it = last_.find(bufferId);
    if (it == last_.end()) return false;
    last = it->second;
    return true;
}

}  // namespace Gw
