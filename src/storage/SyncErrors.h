#pragma once
// Errors of the database synchronisation repeat at every run while their cause lasts (a full
// disk: three runs a second). Each kind is logged once and then counted, with one line a
// minute (runtime's RepeatedLog); the first run that commits again ends them all, telling the
// counts not yet written. SQLite's messages name the system's cause where it has one.
#include "runtime/Logging.h"

#include <cstdint>
#include <functional>
#include <string>

struct sqlite3;

namespace Gw {

enum class SyncError {
    Begin,             // "BEGIN TRANSACTION failed"
    End,               // "END TRANSACTION failed"
    EndRetry,          // "END TRANSACTION retry failed"
    Rollback,          // "ROLLBACK failed"
    RolledBack,        // "Transaction rolled back"
    NotCommitted,      // "Sync db not committed"
    QueueNotCommitted, // "Sync db MemQueue not committed"
    Insert,            // an event buffer's insert
    Delete,            // an event buffer's compound delete
    LatestValue,       // a latest value's row
    Run,               // "WriteDatabaseToFile() - failed"
    Count
};

// Logs one occurrence of the kind at ERROR: in full the first time, then counted.
void LogSyncError(SyncError kind, const LoggerPtr& logger, const std::function<std::string()>& text);
// A run committed: every kind that was logged is over; counts not yet written are written.
void EndSyncErrors(const LoggerPtr& logger);
// How many errors were logged or counted so far: a run without errors leaves it unchanged.
uint64_t SyncErrorCount();

// SQLite's message for the connection's last error; for an I/O error, a file that cannot be
// opened or a full disk it is followed by the system's cause, as in
// "disk I/O error (no space left on device)".
std::string ErrorText(sqlite3* db);
// The same for a message and result code that a call returned (sqlite3_exec).
std::string ErrorText(sqlite3* db, int rc, const std::string& message);

}  // namespace Gw
