#include "storage/StoredEventCounters.h"

#include <sqlite3.h>

namespace Gw {
namespace {

thread_local const StoredEventCounters* tCurrent = nullptr;

// The primary key (BufferId, EventId) gives the rows of each id in order: one pass over it.
const char* const kLastEventIdsSql = "SELECT BufferId, MAX(EventId) FROM buffers GROUP BY BufferId;";

}  // namespace

StoredEventCounters::StoredEventCounters(sqlite3* db) : db_(db), previous_(tCurrent) {
    tCurrent = this;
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

StoredEventCounters::~StoredEventCounters() { tCurrent = previous_; }

const StoredEventCounters* StoredEventCounters::Current(sqlite3* db) {
    for (const StoredEventCounters* c = tCurrent; c != nullptr; c = c->previous_) {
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
