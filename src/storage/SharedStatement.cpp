/*
 * Keeps one prepared statement for each pair of connection and SQL text, and lends it to one user
 * at a time. A SharedStatement finds or creates the entry under the registry's mutex, then waits
 * for the entry's own mutex and holds it for its lifetime. A thread must not nest two uses of the
 * same text on one connection, as the second would wait for the first forever.
 * FinalizeSharedStatements has to run before the connection is closed.
 */
#include "storage/SharedStatement.h"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace Gw {
namespace {

struct Entry {
    std::mutex mutex;
    sqlite3_stmt* stmt = nullptr;
    int prepareResult = SQLITE_OK;
    bool closed = false;  // its connection closes: never prepared again
};

struct Registry {
    std::mutex mutex;
    std::map<std::pair<sqlite3*, std::string>, std::shared_ptr<Entry>> entries;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();  // used until the last connection closes
    return *registry;
}

}  // namespace

SharedStatement::SharedStatement(sqlite3* db, const char* sql) {
    if (db == nullptr || sql == nullptr) {
        prepareResult_ = SQLITE_MISUSE;
        return;
    }
    Registry& registry = TheRegistry();
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto& slot = registry.entries[{db, sql}];
        if (!slot) slot = std::make_shared<Entry>();
        entry = slot;
    }
    // FinalizeSharedStatements may erase the entry from the registry while this use still waits
    // for its lock; this reference keeps the mutex alive.
    entry_ = entry;
    lock_ = std::unique_lock<std::mutex>(entry->mutex);
    // Reached when the entry was found before the connection's statements were finalised but
    // locked after it.
    if (entry->closed) {
        prepareResult_ = SQLITE_MISUSE;
        return;
    }
    // A failed prepare leaves the statement null, so the next use tries again instead of repeating
    // the old error.
    if (entry->stmt == nullptr) {
        entry->prepareResult = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &entry->stmt, nullptr);
        if (entry->prepareResult != SQLITE_OK) {
            sqlite3_finalize(entry->stmt);
            entry->stmt = nullptr;
        }
    }
    stmt_ = entry->stmt;
    prepareResult_ = entry->prepareResult;
}

SharedStatement::~SharedStatement() {
    // This runs before the members are destroyed, so the lock is still held; lock_ then goes
    // before entry_, and the mutex outlives its unlocking.
    if (stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

void FinalizeSharedStatements(sqlite3* db) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (auto it = registry.entries.begin(); it != registry.entries.end();) {
        if (it->first.first != db) {
            ++it;
            continue;
        }
        {
            // Waits until a current user is done with the statement.
            std::lock_guard<std::mutex> inUse(it->second->mutex);
            sqlite3_finalize(it->second->stmt);
            it->second->stmt = nullptr;
            it->second->closed = true;
        }
        it = registry.entries.erase(it);
    }
}

std::size_t SharedStatementCount() {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::size_t count = 0;
    for (const auto& entry : registry.entries) {
        if (entry.second->stmt != nullptr) ++count;
    }
    return count;
}

}  // namespace Gw
