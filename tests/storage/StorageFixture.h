/*
 * Gives a storage test its own database directory and SQL access to it. StorageDir::Open builds a
 * context from ContextOptions; Query and Exec then work on a connection the caller already has,
 * while QueryFile opens a second one and so sees only what has been committed.
 */
#pragma once
// A database context in a fresh temp directory, and direct reads of what reached the files.
#include "storage/DatabaseContext.h"
#include "support/TempDir.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace lumox::test {

struct ContextOptions {
    uint32_t buffersMaxSize = 300000;
    uint32_t historyMaxSize = 100000;
    uint32_t vacuumHours = 72;
    std::string synchronous = "1";
    std::string pageSize = "512";
    // SQLite reads a negative cache size as KiB instead of pages, so this is 2 MiB whatever the
    // page size.
    std::string cacheSize = "-2048";
    std::string journalMode = "WAL";
    std::string autoVacuum = "0";
    std::string walAutoCheckpoint = "1000";
    std::string mmapSize = "0";
    bool force = false;
};

class StorageDir {
public:
    std::string DbPath() const { return (dir / "db").string(); }
    std::string DeletePath() const { return (dir / "cleardb_1").string(); }

    std::unique_ptr<Gw::DatabaseContext> Open(const ContextOptions& o = {}) const {
        // The strings from DbPath() and DeletePath() are temporaries that live until this full
        // expression ends, so their pointers are good only during the constructor.
        return std::make_unique<Gw::DatabaseContext>(
            DbPath().c_str(), DeletePath().c_str(), o.force, o.buffersMaxSize, o.historyMaxSize, o.vacuumHours, false,
            o.synchronous.c_str(), o.pageSize.c_str(), o.cacheSize.c_str(), o.journalMode.c_str(), 838600,
            o.autoVacuum.c_str(), o.walAutoCheckpoint.c_str(), o.mmapSize.c_str(), 9999, dir.Path());
    }

    TempDir dir;
};

// Rows of a query as text, columns joined by '|'; NULL as "NULL".
inline std::vector<std::string> Query(sqlite3* db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        // A failed prepare leaves stmt null, so nothing needs finalizing. The error becomes the
        // only row and shows up in a failed comparison.
        return {std::string("error: ") + sqlite3_errmsg(db)};
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i) row += '|';
            const unsigned char* text = sqlite3_column_text(stmt, i);
            // Copied at once, because the next step or the finalize invalidates SQLite's text
            // pointer. A REAL 1 reads as "1.0".
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
}

// Reads a file through a connection of its own.
inline std::vector<std::string> QueryFile(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto rows = Query(db, sql);
    // Query has finalized its statement by now; sqlite3_close refuses a connection with open
    // statements.
    sqlite3_close(db);
    return rows;
}

inline void Exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "";
        // SQLite allocated the message, so it is copied first and freed before the throw.
        sqlite3_free(message);
        throw std::runtime_error(text + " in " + sql);
    }
}

}  // namespace lumox::test
