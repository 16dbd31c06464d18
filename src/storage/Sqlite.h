#pragma once
// The two process-wide SQLite connections (main file and outputs file), their set-up, the
// schema with its migrations, and small statement helpers. SQLite's own header stays in the
// .cpp files of this library.
#include "storage/StorageErrors.h"

#include <cstdint>
#include <string>

struct sqlite3;

namespace Gw {

constexpr const char* kInMemoryPath = ":memory:";
// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, and with SQLITE_OPEN_MEMORY.
constexpr int kFileOpenFlags = 0x10006;
constexpr int kMemoryOpenFlags = 0x10086;

sqlite3* GetMainDb();
sqlite3* GetOutputsDb();

bool IsSqliteThreadSafe();

// Examines the database files before opening and deletes them (main, "-wal", "-shm", the
// delete request file, the outputs file and its companions) only when the delete request file
// exists or force is set. True when the files are new (created from nothing or deleted).
bool PrepareDatabaseFiles(const char* path, const char* deletePath, bool force);

// Opens one connection into the slot; DbInitError when it cannot.
void OpenDatabase(const char* name, int flags, sqlite3** slot);
// Main connection on the path, outputs connection on path + "-outputs" (both ":memory:" in
// memory mode).
void OpenDatabases(const char* path, int flags);
// Closes both connections (null slots are skipped) and leaves the slots null.
void CloseDatabases();
void CloseMainDb();

// The connection settings; each runs "PRAGMA ..." + value and returns the report text.
std::string SetSynchronous(const char* value, sqlite3* db = nullptr);
std::string SetPageSize(const char* value, sqlite3* db = nullptr);
std::string SetCacheSize(const char* value, sqlite3* db = nullptr);
std::string SetJournalMode(const char* value, sqlite3* db = nullptr);
std::string SetJournalSizeLimit(int value, sqlite3* db = nullptr);
std::string SetAutoVacuum(const char* value, sqlite3* db = nullptr);
std::string SetWalAutoCheckpoint(const char* value, sqlite3* db = nullptr);
std::string SetMmapSize(const char* value, sqlite3* db = nullptr);

// Checks a setting's text against the forms SQLite accepts for that PRAGMA ("synchronous",
// "page_size", "cache_size", "journal_mode", "auto_vacuum", "wal_autocheckpoint",
// "mmap_size"); the normalised text, or "" when the value is refused.
std::string NormalisePragmaValue(const std::string& pragma, const std::string& value);

// Runs the first statement of the text once; never throws; returns a report text.
std::string RunCommand(const char* sql, sqlite3* db);
std::string RunCommand(const char* sql);
// The first column of the first row; DbRuntimeError otherwise.
int64_t QueryInt64(const char* sql, sqlite3* db);
int64_t QueryInt64(const char* sql);
// QueryInt64 with the statement kept for the connection's next use of the same text (a query
// that runs again and again); it goes when the connection closes.
int64_t QueryInt64Kept(const char* sql, sqlite3* db);
// Runs a script; on failure closes the connection (its slot becomes null) and throws
// DbCreateError.
void ExecOrThrow(const char* sql, sqlite3* db);

// VACUUM, the tables of both files, then the migrations.
void CreateSchema();
// The tables of both files (if missing) and the migrations, without VACUUM.
void EnsureSchema();
void ApplySchemaMigrations();
void EnsureMigrationsTable();

// Report lines of the settings of one connection, one per read-only PRAGMA.
std::string ReportSettings(sqlite3* db);

}  // namespace Gw
