#include "storage/Sqlite.h"

#include "storage/SharedStatement.h"
#include "storage/SyncErrors.h"
#include "storage/WalWriteVfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace Gw {
namespace {

// Null until OpenDatabases has run and again after closing. They are plain pointers without a
// lock.
sqlite3* gMainDb = nullptr;
sqlite3* gOutputsDb = nullptr;

// The key covers BufferId and EventId together, so two buffers may both hold an event 1.
const char* const kBuffersAndLatest =
    "CREATE TABLE IF NOT EXISTS buffers(BufferId TEXT NOT NULL,EventId INTEGER NOT NULL,Value REAL,Bitmask "
    "INTEGER,TimestampMicrosec INTEGER,Ack INTEGER,PRIMARY KEY(BufferId, EventId));CREATE INDEX IF NOT EXISTS "
    "idx_buffers_bufid_ts ON buffers(BufferId, TimestampMicrosec);CREATE TABLE IF NOT EXISTS "
    "latest_values(ValueId VARCHAR(50), Value DOUBLE, Bitmask INT, TimestampMicrosec INTEGER,PRIMARY KEY "
    "(ValueId));";
const char* const kLatestOnly =
    "CREATE TABLE IF NOT EXISTS latest_values(ValueId VARCHAR(50), Value DOUBLE, Bitmask INT, TimestampMicrosec "
    "INTEGER,PRIMARY KEY (ValueId));";

struct Migration {
    const char* name;
    const char* text;
};
// Applied in this order and recorded by name. The second indexes the table the first creates, so a
// new step belongs at the end, and a renamed one would run again.
const std::array<Migration, 2> kMigrations{{
    {"opc_ua_history_new_table",
     "CREATE TABLE IF NOT EXISTS opc_ua_history(BufferId VARCHAR(50), EventId INT, Value DOUBLE, Bitmask INT, "
     "TimestampMicrosec INTEGER, Ack TINYINT,PRIMARY KEY (BufferId, EventId));CREATE INDEX IF NOT EXISTS "
     "timestamp_index_opcua ON opc_ua_history (TimestampMicrosec);"},
    {"index_event_id",
     "CREATE INDEX IF NOT EXISTS eventid_index_buffers ON buffers (EventId);CREATE INDEX IF NOT EXISTS "
     "eventid_index_opcua ON opc_ua_history (EventId);"},
}};

bool Exists(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return false;
        }
        // Other errors, such as a denied access, must not pass for a missing file:
        // PrepareDatabaseFiles would then decide on a wrong state.
        throw fs::filesystem_error("status", path, ec);
    }
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none &&
           status.type() != fs::file_type::unknown;
}

void RemoveIfPresent(const fs::path& path) {
    if (Exists(path)) {
        fs::remove(path);
    }
}

std::string Pragma(const char* text, const std::string& value, sqlite3* db) {
    const std::string sql = std::string(text) + value;
    return RunCommand(sql.c_str(), db ? db : gMainDb);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool IsInteger(const std::string& text, bool allowSign) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    std::size_t start = 0;
    if (allowSign && (text[0] == '-' || text[0] == '+')) {
        start = 1;
    }
    // Without this a lone "-" would pass, since all_of is true for an empty range.
    if (start == text.size()) {
        return false;
    }
    return std::all_of(text.begin() + static_cast<long>(start), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The schema steps of the set-up convert a failed lookup into a set-up failure.
int64_t SetupQuery(const std::string& sql) {
    try {
        return QueryInt64(sql.c_str(), gMainDb);
    } catch (const Gateway::Database::DbRuntimeError& error) {
        // Unlike a failure in ExecOrThrow, this leaves the main connection open.
        throw Gateway::Database::DbCreateError(error.what(), error.SqliteCode());
    }
}

}  // namespace

sqlite3* GetMainDb() { return gMainDb; }
sqlite3* GetOutputsDb() { return gOutputsDb; }

bool IsSqliteThreadSafe() { return sqlite3_threadsafe() != 0; }

// Returns true when at least one of the two database files is absent afterwards, and false when
// both were there and are kept.
bool PrepareDatabaseFiles(const char* path, const char* deletePath, bool force) {
    const std::string main(path);
    const std::string outputs = main + "-outputs";
    const bool outputsExists = Exists(outputs);
    const bool mainExists = Exists(main);
    // The path counts as a request only while something exists there. It is removed along with the
    // databases, so the next start does not wipe them again.
    const bool deleteRequested = deletePath != nullptr && *deletePath != '\0' && Exists(deletePath);
    if (!mainExists && !deleteRequested && !force) {
        return true;
    }
    if (!deleteRequested && !force) {
        // Existing files are kept; a missing outputs file is created anew by the schema step.
        return !outputsExists;
    }
    RemoveIfPresent(main);
    // The write-ahead log can hold pages not yet copied into the main file; it belongs to the old
    // database and must not meet a new one.
    RemoveIfPresent(main + "-wal");
    RemoveIfPresent(main + "-shm");
    if (deletePath != nullptr && *deletePath != '\0') {
        RemoveIfPresent(deletePath);
    }
    RemoveIfPresent(outputs);
    RemoveIfPresent(outputs + "-wal");
    RemoveIfPresent(outputs + "-shm");
    return true;
}

void OpenDatabase(const char* name, int flags, sqlite3** slot) {
    int rc = OpenWithWalWrites(name, slot, flags);
    if (rc != SQLITE_OK) {
        const char* text = sqlite3_errstr(rc);
        // SQLite usually hands back a connection even when opening fails. The error text is read
        // from it first, then it is closed and the slot set to null.
        std::string message = ErrorText(*slot, rc, text ? text : "sqlite3_open_v2 failed");
        if (*slot != nullptr) {
            sqlite3_close(*slot);
            *slot = nullptr;
        }
        throw Gateway::Database::DbInitError(message, rc);
    }
}

void OpenDatabases(const char* path, int flags) {
    const bool memory = std::string(path) == kInMemoryPath;
    OpenDatabase(path, flags, &gMainDb);
    // The in-memory name stays unchanged, as a suffix would turn it into a different name. If the
    // second opening throws, the main connection stays open until CloseDatabases.
    const std::string outputs = memory ? std::string(kInMemoryPath) : std::string(path) + "-outputs";
    OpenDatabase(outputs.c_str(), flags, &gOutputsDb);
}

void CloseMainDb() {
    if (gMainDb != nullptr) {
        // With statements left unfinalised, sqlite3_close_v2 would only mark the connection and
        // put off the real closing.
        FinalizeSharedStatements(gMainDb);
        sqlite3_close_v2(gMainDb);
        gMainDb = nullptr;
    }
}

void CloseDatabases() {
    CloseMainDb();
    if (gOutputsDb != nullptr) {
        FinalizeSharedStatements(gOutputsDb);
        sqlite3_close_v2(gOutputsDb);
        gOutputsDb = nullptr;
    }
}

std::string SetSynchronous(const char* value, sqlite3* db) { return Pragma("PRAGMA main.synchronous=", value, db); }
std::string SetPageSize(const char* value, sqlite3* db) { return Pragma("PRAGMA page_size=", value, db); }
std::string SetCacheSize(const char* value, sqlite3* db) { return Pragma("PRAGMA main.cache_size=", value, db); }
std::string SetJournalMode(const char* value, sqlite3* db) { return Pragma("PRAGMA main.journal_mode=", value, db); }
std::string SetJournalSizeLimit(int value, sqlite3* db) {
    return Pragma("PRAGMA main.journal_size_limit=", std::to_string(value), db);
}
std::string SetAutoVacuum(const char* value, sqlite3* db) { return Pragma("PRAGMA main.auto_vacuum=", value, db); }
std::string SetWalAutoCheckpoint(const char* value, sqlite3* db) {
    return Pragma("PRAGMA wal_autocheckpoint=", value, db);
}
std::string SetMmapSize(const char* value, sqlite3* db) { return Pragma("PRAGMA mmap_size=", value, db); }

std::string NormalisePragmaValue(const std::string& pragma, const std::string& value) {
    const std::string lower = Lower(value);
    if (pragma == "synchronous") {
        // The position in the list is SQLite's own number for the setting, so the order must stay.
        static const std::array<const char*, 4> names{"off", "normal", "full", "extra"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (lower == names[i] || lower == std::to_string(i)) {
                return std::to_string(i);
            }
        }
        return "";
    }
    if (pragma == "page_size") {
        if (!IsInteger(value, false)) return "";
        const long size = std::stol(value);
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 5000 & 4999
        // is 4992, so 5000 is refused.
        const bool powerOfTwo = size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
        return powerOfTwo ? std::to_string(size) : "";
    }
    if (pragma == "cache_size" || pragma == "wal_autocheckpoint") {
        // A sign is allowed because SQLite reads a negative cache_size as KiB, and a
        // wal_autocheckpoint of zero or less turns the automatic checkpoint off. The conversion
        // also tidies the text: "+0200" becomes "200".
        return IsInteger(value, true) ? std::to_string(std::stoll(value)) : "";
    }
    if (pragma == "mmap_size") {
        return IsInteger(value, false) ? std::to_string(std::stoll(value)) : "";
    }
    if (pragma == "journal_mode") {
        static const std::array<const char*, 6> modes{"delete", "truncate", "persist", "memory", "wal", "off"};
        for (const char* mode : modes) {
            if (lower == mode) {
                std::string upper = mode;
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](unsigned char c) { return std::toupper(c); });
                return upper;
            }
        }
        return "";
    }
    if (pragma == "auto_vacuum") {
        // As with synchronous, the index is the number SQLite uses.
        static const std::array<const char*, 3> names{"none", "full", "incremental"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (lower == names[i] || lower == std::to_string(i)) {
                return std::to_string(i);
            }
        }
        return "";
    }
    return "";
}

std::string RunCommand(const char* sql, sqlite3* db) {
    const std::string text(sql);
    sqlite3_stmt* stmt = nullptr;
    // SQLite returns SQLITE_OK with a null statement for text that holds no command, hence the
    // second test.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
        std::string report = "Failed to prepare statement '" + text + "' e: " + ErrorText(db);
        sqlite3_finalize(stmt);
        return report;
    }
    const int rc = sqlite3_step(stmt);
    std::string report = "DB Query '" + text + "' result: ";
    if (rc == SQLITE_ROW) {
        const unsigned char* column = sqlite3_column_text(stmt, 0);
        if (column != nullptr) {
            report += reinterpret_cast<const char*>(column);
        }
    } else if (rc == SQLITE_DONE) {
        report += "SQLITE_DONE";
    } else {
        report += std::to_string(rc);
    }
    sqlite3_finalize(stmt);
    return report;
}

std::string RunCommand(const char* sql) { return RunCommand(sql, gMainDb); }

namespace {

[[noreturn]] void ThrowNotPrepared(const char* sql, sqlite3* db) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_MISUSE;
    throw Gateway::Database::DbRuntimeError("Failed to prepare statement '" + std::string(sql) + "' e: " + ErrorText(db),
                                            code);
}

// Steps the prepared statement once: its first column of the first row.
int64_t StepInt64(sqlite3_stmt* stmt, const char* sql) {
    // A query without a row is an error here: SQLITE_DONE throws with code 101. A NULL in the
    // column reads as 0.
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        return sqlite3_column_int64(stmt, 0);
    }
    throw Gateway::Database::DbRuntimeError("DB Query '" + std::string(sql) + "' result: " + std::to_string(rc), rc);
}

}  // namespace

int64_t QueryInt64(const char* sql, sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        ThrowNotPrepared(sql, db);
    }
    // Finalises the statement on the throwing path of StepInt64 as well.
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(stmt, &sqlite3_finalize);
    return StepInt64(stmt, sql);
}

int64_t QueryInt64(const char* sql) { return QueryInt64(sql, gMainDb); }

// For queries that run often: the statement stays prepared after the call. Its lock is held until
// the return, so calls with the same text and connection run one after the other.
int64_t QueryInt64Kept(const char* sql, sqlite3* db) {
    SharedStatement statement(db, sql);
    if (!statement) ThrowNotPrepared(sql, db);
    return StepInt64(statement.Get(), sql);
}

// Runs every command in the text in turn and stops at the first that fails; those before it stay
// done unless a transaction encloses them.
void ExecOrThrow(const char* sql, sqlite3* db) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc == SQLITE_OK) {
        return;
    }
    std::string message;
    if (error != nullptr) {
        // The message is copied before SQLite's text is freed and the connection closed, as both
        // are gone by the throw.
        message = ErrorText(db, rc, error);
        sqlite3_free(error);
    } else {
        message = "no err_msg status: " + std::to_string(rc);
    }
    // The set-up has failed; the connection is not used again.
    FinalizeSharedStatements(db);
    sqlite3_close_v2(db);
    // Clearing the matching global keeps CloseDatabases from closing the same connection twice.
    if (db == gMainDb) gMainDb = nullptr;
    if (db == gOutputsDb) gOutputsDb = nullptr;
    throw Gateway::Database::DbCreateError(message, rc);
}

void EnsureMigrationsTable() {
    // COUNT gives a row even when nothing matches, so a missing table reads as 0 rather than as a
    // failed query.
    if (SetupQuery("SELECT COUNT(type) FROM sqlite_master WHERE type='table' AND name='migrations';") == 0) {
        ExecOrThrow("CREATE TABLE migrations(name VARCHAR(50), PRIMARY KEY (name));", gMainDb);
    }
}

void ApplySchemaMigrations() {
    EnsureMigrationsTable();
    for (const Migration& migration : kMigrations) {
        const std::string name(migration.name);
        if (SetupQuery("SELECT COUNT(1) FROM migrations where name='" + name + "';") != 0) {
            continue;
        }
        // The step runs before its name is recorded. If the process stops in between, the step
        // runs again at the next start, so its text must bear repeating, as IF NOT EXISTS lets it.
        ExecOrThrow(migration.text, gMainDb);
        ExecOrThrow(("INSERT INTO migrations VALUES('" + name + "');").c_str(), gMainDb);
    }
}

void EnsureSchema() {
    // The buffers table has to exist before the migrations, one of which puts an index on it.
    ExecOrThrow(kBuffersAndLatest, gMainDb);
    ExecOrThrow(kLatestOnly, gOutputsDb);
    ApplySchemaMigrations();
}

void CreateSchema() {
    // VACUUM rebuilds the file, which is when a changed auto_vacuum mode, or a page_size outside
    // WAL mode, takes effect. Its report is dropped, so a failure does not stop the schema from
    // being created.
    RunCommand("VACUUM", gMainDb);
    EnsureSchema();
}

std::string ReportSettings(sqlite3* db) {
    static const std::array<const char*, 9> pragmas{
        "PRAGMA page_count",           "PRAGMA freelist_count",   "PRAGMA main.journal_mode",
        "PRAGMA main.journal_size_limit", "PRAGMA main.synchronous", "PRAGMA main.auto_vacuum",
        "PRAGMA main.cache_size",      "PRAGMA wal_autocheckpoint", "PRAGMA page_size"};
    std::string report;
    for (const char* pragma : pragmas) {
        if (!report.empty()) report += '\n';
        report += RunCommand(pragma, db);
    }
    return report;
}

}  // namespace Gw
