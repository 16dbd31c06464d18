#include "storage/DatabaseContext.h"

#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/SharedStatement.h"
#include "storage/StatementQueue.h"
#include "storage/SyncErrors.h"
#include "storage/SyncTransaction.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace Gw {
namespace {

struct PragmaSetting {
    const char* pragma;
    const char* key;
    const char* fallback;
};

// Checks a PRAGMA text from the options; a refused one falls back to its default.
std::string Checked(const log4cxx::LoggerPtr& logger, const PragmaSetting& setting, const char* value) {
    // A std::string cannot be built from a null pointer, so an option without a value is checked
    // as empty text.
    const std::string text = value ? value : "";
    std::string normal = NormalisePragmaValue(setting.pragma, text);
    // An empty result is how the normaliser signals a refused value.
    if (normal.empty()) {
        LOG4CXX_ERROR(logger, "Refused value '" << text << "' of " << setting.key << " (PRAGMA " << setting.pragma
                                                << "), using the default '" << setting.fallback << "'");
        // The default passes through the same normaliser, so callers get one form of text. It must
        // be accepted there: an empty result would be returned as it is, and SetupDatabase gives
        // two of these texts to std::stoi, which throws on empty text.
        normal = NormalisePragmaValue(setting.pragma, setting.fallback);
    }
    return normal;
}

// Takes over an error text allocated by sqlite3_exec: copies it, then frees it with SQLite's own
// allocator. Null, the usual case after success, gives an empty string.
std::string TakeMessage(char* message) {
    std::string text = message ? message : "";
    sqlite3_free(message);
    return text;
}

// What ManualWalCheckpoint remembers between calls. Just the flag is atomic; the time points are
// plain, so calls must not overlap. SyncDatabase makes its call while holding mutex_.
struct CheckpointState {
    std::atomic<bool> initialised{false};
    std::chrono::steady_clock::time_point lastRestart;
    std::chrono::steady_clock::time_point lastTruncate;
    // Start of the wait before a TRUNCATE; it has a meaning only once idleStampSet is true.
    std::chrono::steady_clock::time_point idleStamp;
    bool idleStampSet = false;
};

// One state for the whole process, made on first use. It is not kept per connection, so
// checkpointing a second database through ManualWalCheckpoint would share these intervals.
CheckpointState& Checkpoints() {
    static CheckpointState state;
    return state;
}

// Runs a statement that returns no rows, prepared once per connection (every synchronisation
// runs the same few). SQLITE_OK when it ran, else its code with SQLite's text in message.
int RunKept(sqlite3* db, const char* sql, std::string& message) {
    SharedStatement statement(db, sql);
    if (!statement) {
        // For a null handle SQLite would answer with an out-of-memory text, which would mislead in
        // the log, so the message stays empty.
        message = db != nullptr ? sqlite3_errmsg(db) : "";
        return statement.PrepareResult();
    }
    const int rc = sqlite3_step(statement.Get());
    // A row counts as success too: the statement ran, and its result is not needed.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        return SQLITE_OK;
    }
    message = sqlite3_errmsg(db);
    return rc;
}

// Ends a transaction that is still open and logs that its work stays pending. Called when a commit
// fails for good and when the work inside a transaction throws.
void RollBack(const log4cxx::LoggerPtr& logger) {
    sqlite3* db = GetMainDb();
    // Autocommit is 0 while a transaction is open. Some errors, such as a full disk, can make
    // SQLite roll back by itself; a ROLLBACK after that would fail for lack of a transaction.
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db, "ROLLBACK TRANSACTION", nullptr, nullptr, &message);
        const std::string text = TakeMessage(message);
        if (rc != SQLITE_OK) {
            LogSyncError(SyncError::Rollback, logger, [&] {
                return "ROLLBACK failed: code " + std::to_string(rc) + " err: " + ErrorText(db, rc, text);
            });
        }
    }
    // This notice is also due when SQLite had already ended the transaction, because the work is
    // equally absent from the file.
    LogSyncError(SyncError::RolledBack, logger, [] {
        return "Transaction rolled back; its work stays pending for the next run" +
               Gateway::Database::DataEventBufferSqlite::PendingWorkNote();
    });
}

}  // namespace

// IMMEDIATE takes the write lock at once, so a competing writer shows up here, before any work has
// been done, and not at the first write. After false no transaction was opened and there is
// nothing to roll back.
bool beginImmediateTx(const log4cxx::LoggerPtr& logger) {
    LOG4CXX_TRACE(logger, "Begin Tx");
    std::string text;
    const int rc = RunKept(GetMainDb(), "BEGIN IMMEDIATE TRANSACTION", text);
    if (rc != SQLITE_OK) {
        LogSyncError(SyncError::Begin, logger, [&] {
            return "BEGIN TRANSACTION failed: code " + std::to_string(rc) + " err: " + ErrorText(GetMainDb(), rc, text);
        });
        return false;
    }
    return true;
}

// Commits, with one retry. True means the work is committed; on false the failure has been logged
// and RollBack has run, so the caller must keep its work for a later run.
bool endTx(const log4cxx::LoggerPtr& logger) {
    std::string message;
    int rc = RunKept(GetMainDb(), "END TRANSACTION", message);
    if (rc != SQLITE_OK) {
        const std::string text = ErrorText(GetMainDb(), rc, message);
        LogSyncError(SyncError::End, logger,
                     [&] { return "END TRANSACTION failed: code " + std::to_string(rc) + " err: " + text; });
        if (sqlite3_get_autocommit(GetMainDb()) != 0) {
            // The commit already ended in a rollback: nothing of this transaction is on file.
            RollBack(logger);
            return false;
        }
        // The transaction is still open, as after a busy database, so END may be tried again.
        // RunKept fills the message on failure alone, hence the text of the first attempt is
        // cleared.
        message.clear();
        rc = RunKept(GetMainDb(), "END TRANSACTION", message);
        if (rc != SQLITE_OK) {
            const std::string text = ErrorText(GetMainDb(), rc, message);
            LogSyncError(SyncError::EndRetry, logger,
                         [&] { return "END TRANSACTION retry failed: code " + std::to_string(rc) + " err: " + text; });
            // An open transaction left behind would make the next BEGIN fail, since SQLite does
            // not nest them.
            RollBack(logger);
            return false;
        }
    }
    LOG4CXX_TRACE(logger, "End Tx");
    return true;
}

// Runs the work between BEGIN and END. False means either that BEGIN failed and the work did not
// run, or that the commit failed; an exception from the work is passed on after the rollback. The
// work must not begin or end a transaction itself.
bool RunInTransaction(const std::function<void()>& work, const log4cxx::LoggerPtr& logger) {
    if (!beginImmediateTx(logger)) {
        return false;
    }
    // Created after BEGIN succeeded, so a refused BEGIN leaves no transaction outcome to report.
    SyncTransaction tx;
    try {
        work();
    } catch (...) {
        // The database is rolled back first and the failure reported second, so that work is not
        // handed back while its rows are still in an open transaction.
        RollBack(logger);
        tx.Finish(false);
        throw;
    }
    const bool committed = endTx(logger);
    // Work that ran without an error can still be lost in the commit, so the outcome comes from
    // endTx and not from the work having returned.
    tx.Finish(committed);
    return committed;
}

// Moves WAL content into the database file in up to three steps: a PASSIVE checkpoint at each
// call, a RESTART when the log is long and its interval has passed, and a TRUNCATE when the caller
// is idle, its interval has passed and a further wait is over.
void ManualWalCheckpoint(sqlite3* db, const log4cxx::LoggerPtr& logger, bool idle, const WalCheckpointPolicy& policy) {
    using namespace std::chrono;
    CheckpointState& state = Checkpoints();
    // The first call dates both stamps one full interval back, so neither step has to wait out an
    // interval after the start. The exchange lets this happen once.
    if (!state.initialised.exchange(true)) {
        const auto now = steady_clock::now();
        state.lastTruncate = now - minutes(policy.truncateIntervalMin);
        state.lastRestart = now - milliseconds(policy.restartIntervalMs);
    }
    int log = 0;
    int ckpt = 0;
    // PASSIVE does not wait for readers or writers. It also fills log with the number of frames in
    // the WAL, which the RESTART test below reads; that number is -1 when the database is not in
    // WAL mode.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &ckpt);
    const auto now = steady_clock::now();
    if (log >= policy.restartMinFrames && now - state.lastRestart >= milliseconds(policy.restartIntervalMs)) {
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &ckpt);
        // A busy RESTART keeps the old stamp and is tried again at the next call. Any other
        // result, an error included, starts a new interval.
        if (rc != SQLITE_BUSY) {
            state.lastRestart = now;
            LOG4CXX_INFO(logger, "WAL RESTART rc=" << rc << " log=" << log << " ckpt=" << ckpt);
        }
    }
    if (idle && now - state.lastTruncate >= minutes(policy.truncateIntervalMin)) {
        // The first idle call with a TRUNCATE due sets the stamp from which the wait runs.
        if (!state.idleStampSet) {
            state.idleStamp = now;
            state.idleStampSet = true;
        }
        // The stamp stays as it is here, so the wait adds up over calls. With truncateIdleMs at
        // 5000, a first call at 0 s sets the stamp, one at 3 s returns, and one at 6 s truncates.
        if (now - state.idleStamp < milliseconds(policy.truncateIdleMs)) {
            return;
        }
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &ckpt);
        if (rc != SQLITE_BUSY) {
            state.lastTruncate = now;
            LOG4CXX_INFO(logger, "WAL TRUNCATE rc=" << rc << " log=" << log << " ckpt=" << ckpt);
        }
        // Moved on after a busy attempt as well: lastTruncate is then unchanged, so the TRUNCATE
        // remains due, but the next try waits truncateIdleMs again.
        state.idleStamp = now;
    }
}

void ResetDatabaseFiles(const char* path, const char* deletePath) {
    // Without a path, or with a database in memory, there are no files to reset.
    if (path == nullptr || std::string(path) == kInMemoryPath) {
        return;
    }
    PrepareDatabaseFiles(path, deletePath, true);
}

DatabaseContext::DatabaseContext(const char* path, const char* deletePath, bool force, uint32_t buffersMaxSize,
                                 uint32_t opcUaHistoryMaxSize, uint32_t vacuumIntervalHrs, bool runOnce,
                                 const char* synchronous, const char* pageSize, const char* cacheSize,
                                 const char* journalMode, uint32_t journalSizeLimit, const char* autoVacuum,
                                 const char* walAutoCheckpoint, const char* mmapSize, uint32_t maxSerializePerRun,
                                 const fs::path& stateDir)
    : logger_(log4cxx::Logger::getLogger("Gw.Db")), syncLogger_(log4cxx::Logger::getLogger("Gw.Db.Sync")) {
    // Set-up comes first, because the statement below needs the open main handle and the buffers
    // table. If it throws, the destructor does not run, which is why OpenAtStart closes the
    // connections itself.
    SetupDatabase(path, deletePath, force, buffersMaxSize, opcUaHistoryMaxSize, vacuumIntervalHrs, runOnce,
                  synchronous, pageSize, cacheSize, journalMode, journalSizeLimit, autoVacuum, walAutoCheckpoint,
                  mmapSize, maxSerializePerRun, stateDir);
    // Removes the rows with the lowest rowids, their number bound by Trim. The subquery is needed
    // because a LIMIT directly on DELETE depends on how SQLite was built.
    const char* sql = "DELETE FROM buffers WHERE rowid IN (SELECT rowid FROM buffers ORDER BY rowid ASC LIMIT ?);";
    const int rc = sqlite3_prepare_v2(GetMainDb(), sql, -1, &deleteBuffersStmt_, nullptr);
    if (rc != SQLITE_OK) {
        LOG4CXX_ERROR(syncLogger_,
                      "Failed to prepare deleteBuffersStmt_: " << rc << " msg: " << sqlite3_errmsg(GetMainDb()));
        sqlite3_finalize(deleteBuffersStmt_);
        deleteBuffersStmt_ = nullptr;
    }
}

// Translates the settings into constructor arguments. The keys must match the settings letter for
// letter, and runOnce is passed as false, so a sync of this context does not end the process.
std::unique_ptr<DatabaseContext> DatabaseContext::FromSettings(const Gateway::System::Settings& s, bool force) {
    // This directory holds the two marker files that ScheduledVacuum looks at.
    fs::path stateDir = kDefaultStateDir;
    if (s.HasValue("var.lumox.path")) {
        stateDir = s.GetPath("var.lumox.path");
    }
    return std::make_unique<DatabaseContext>(
        s.GetPathCStr("db.sqlite.path"), s.GetPathCStr("db.sqlite.delete.path"), force,
        s.GetUInt("db.sqlite.buffers.maxsize"), s.GetUInt("db.sqlite.opc-ua-history.maxsize"),
        s.GetUInt("db.sqlite.vacuum.inerval-hrs"), false, s.GetCStr("db.sqlite.synchronous"),
        s.GetCStr("db.sqlite.pagesize"), s.GetCStr("db.sqlite.cachesize"), s.GetCStr("db.sqlite.journalmode"),
        s.GetUInt("db.sqlite.journalsizelimit"), s.GetCStr("db.sqlite.autovacuum"),
        s.GetCStr("db.sqlite.walautocheckpoint"), s.GetCStr("db.sqlite.mmapsize"),
        s.GetUInt("db.sqlite.maxserializeperrun"), stateDir);
}

// Opens the databases without force. Every StorageError ends in an exception: for a damaged file
// the files are deleted and the original error is rethrown, otherwise they are kept and a
// DbInitError carries text and code on. Exceptions of other types pass through untouched.
std::unique_ptr<DatabaseContext> DatabaseContext::OpenAtStart(const Gateway::System::Settings& s) {
    try {
        return FromSettings(s, false);
    } catch (const Gateway::Database::StorageError& error) {
        const auto logger = log4cxx::Logger::getLogger("Gw.Db");
        const int code = error.SqliteCode();
        if (IsDamagedDatabaseCode(code)) {
            LOG4CXX_ERROR(logger, "Database set-up failed: " << error.what() << " (code " << code
                                                             << "); deleting the database files");
            // The failed constructor ran no destructor, so handles may still be open; they are
            // closed before the files beneath them are deleted.
            CloseDatabases();
            Gw::ResetDatabaseFiles(s.GetPathCStr("db.sqlite.path"), s.GetPathCStr("db.sqlite.delete.path"));
            throw;
        }
        // A full disk, an I/O error or a file that cannot be opened says nothing about the stored
        // events: the files stay as they are for the next start.
        LOG4CXX_ERROR(logger, "Database set-up failed: " << error.what() << " (code " << code
                                                         << "); the database files are kept");
        CloseDatabases();
        throw Gateway::Database::DbInitError(error.what(), code);
    }
}

bool DatabaseContext::IsDamagedDatabaseCode(int sqliteCode) {
    // Extended codes carry the primary code in their low byte. SQLITE_CORRUPT_VTAB is 267, and 267
    // & 0xff is 11, SQLITE_CORRUPT; SQLITE_IOERR_READ is 266 and gives 10, an I/O error, which
    // does not count as damage.
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Pending work is not written here; FinalSync has to run before. The statement is finalised ahead
// of the close because SQLite does not fully close a connection that still has statements.
DatabaseContext::~DatabaseContext() {
    if (deleteBuffersStmt_ != nullptr) {
        sqlite3_finalize(deleteBuffersStmt_);
        deleteBuffersStmt_ = nullptr;
    }
    LOG4CXX_INFO(logger_, "Close connection to impl");
    CloseDatabases();
}

void DatabaseContext::SetupDatabase(const char* path, const char* deletePath, bool force, uint32_t buffersMaxSize,
                                    uint32_t opcUaHistoryMaxSize, uint32_t vacuumIntervalHrs, bool runOnce,
                                    const char* synchronous, const char* pageSize, const char* cacheSize,
                                    const char* journalMode, uint32_t journalSizeLimit, const char* autoVacuum,
                                    const char* walAutoCheckpoint, const char* mmapSize,
                                    uint32_t maxSerializePerRun, const fs::path& stateDir) {
    LOG4CXX_INFO(logger_, "SetupDatabase");
    if (!IsSqliteThreadSafe()) {
        LOG4CXX_ERROR(logger_, "sqlite is compiled without mutexes");
    }
    // The option texts are all checked before any connection is touched; a refused one costs an
    // error line and does not stop the set-up.
    const std::string syncText = Checked(logger_, {"synchronous", "db.sqlite.synchronous", "1"}, synchronous);
    const std::string pageText = Checked(logger_, {"page_size", "db.sqlite.pagesize", "512"}, pageSize);
    const std::string cacheText = Checked(logger_, {"cache_size", "db.sqlite.cachesize", "-2048"}, cacheSize);
    const std::string journalText = Checked(logger_, {"journal_mode", "db.sqlite.journalmode", "WAL"}, journalMode);
    const std::string vacuumText = Checked(logger_, {"auto_vacuum", "db.sqlite.autovacuum", "0"}, autoVacuum);
    const std::string checkpointText =
        Checked(logger_, {"wal_autocheckpoint", "db.sqlite.walautocheckpoint", "1000"}, walAutoCheckpoint);
    const std::string mmapText = Checked(logger_, {"mmap_size", "db.sqlite.mmapsize", "0"}, mmapSize);

    auto setup = std::make_unique<DatabaseSetupData>();
    setup->path = path ? path : "";
    setup->deletePath = deletePath ? deletePath : "";
    // SQLite derives the names of the log and shared-memory files from the database path with
    // these fixed suffixes; SyncDatabase needs them for the size metric.
    setup->walPath = setup->path + "-wal";
    setup->shmPath = setup->path + "-shm";
    setup->buffersMaxSize = buffersMaxSize;
    setup->opcUaHistoryMaxSize = opcUaHistoryMaxSize;
    setup->vacuumIntervalHrs = vacuumIntervalHrs;
    // Kept as a number because VacuumAndCheckpoint chooses by it; std::stoi needs the normalised
    // text to begin with a number.
    setup->autoVacuum = std::stoi(vacuumText);
    setup->maxSerializePerRun = maxSerializePerRun;
    setup->walAutoCheckpoint = std::stoi(checkpointText);
    setup->runOnce = runOnce;
    setup->inMemory = setup->path == kInMemoryPath;
    setup->stateDir = stateDir;
    setup_ = std::move(setup);
    const DatabaseSetupData& data = *setup_;

    // The handles and the statement queue belong to the process and not to this object, so what an
    // earlier set-up left is cleared before opening.
    CloseDatabases();
    ResetStatementQueue();
    if (!data.inMemory) {
        LOG4CXX_INFO(logger_, "DB location: " << data.path);
        // The result decides further down whether the schema is created from nothing or an
        // existing one is completed.
        const bool fresh = PrepareDatabaseFiles(data.path.c_str(), data.deletePath.c_str(), force);
        OpenDatabases(data.path.c_str(), kFileOpenFlags);
        const int journalLimit = static_cast<int>(journalSizeLimit);
        // Each setting runs whatever the log level; only its report goes to the log.
        const auto report = [this](const std::string& text) { LOG4CXX_INFO(logger_, text); };
        LOG4CXX_INFO(logger_, "main:");
        sqlite3* main = GetMainDb();
        report(SetSynchronous(syncText.c_str(), main));
        // Has to come before the journal mode: SQLite does not change the page size of a database
        // that is already in WAL mode.
        report(SetPageSize(pageText.c_str(), main));
        report(SetCacheSize(cacheText.c_str(), main));
        report(SetJournalMode(journalText.c_str(), main));
        report(SetJournalSizeLimit(journalLimit, main));
        report(SetAutoVacuum(vacuumText.c_str(), main));
        report(SetWalAutoCheckpoint(checkpointText.c_str(), main));
        report(SetMmapSize(mmapText.c_str(), main));
        LOG4CXX_INFO(logger_, "outputs handle:");
        sqlite3* outputs = GetOutputsDb();
        // The outputs handle gets synchronous 3, EXTRA, whatever the option says, so its commits
        // are synced to disk even if the main handle is set to a laxer level.
        report(SetSynchronous("3", outputs));
        report(SetPageSize(pageText.c_str(), outputs));
        report(SetCacheSize("0", outputs));
        report(SetJournalMode(journalText.c_str(), outputs));
        report(SetJournalSizeLimit(journalLimit, outputs));
        report(SetAutoVacuum(vacuumText.c_str(), outputs));
        report(SetWalAutoCheckpoint(checkpointText.c_str(), outputs));
        if (fresh) {
            CreateSchema();
            LOG4CXX_INFO(logger_, "DB tables created");
        } else {
            // Existing files get the tables they lack and every migration not yet applied.
            EnsureSchema();
        }
    } else {
        LOG4CXX_INFO(logger_, "RAM DB");
        OpenDatabases(kInMemoryPath, kMemoryOpenFlags);
        CreateSchema();
        LOG4CXX_INFO(logger_, "DB tables created");
    }
    EnsureMigrationsTable();
    // Tested up front because building the report queries both connections, which would be wasted
    // when the level is off.
    if (logger_->isInfoEnabled()) {
        // One log line for each setting: no line of the report goes out without the log's prefix.
        for (const auto& [handle, db] : {std::pair{"main handle: ", GetMainDb()}, {"outputs handle: ", GetOutputsDb()}}) {
            std::istringstream report(ReportSettings(db));
            for (std::string line; std::getline(report, line);) LOG4CXX_INFO(logger_, handle << line);
        }
    }
}

// One periodic run. With clearBuffers it writes no data and just stamps the file at deletePath, a
// path that set-up hands to PrepareDatabaseFiles. Errors derived from std::exception in the sync
// steps are logged and not passed on, so a failed run leaves its work to the next one.
void DatabaseContext::SyncDatabase(SyncSource* db, bool clearBuffers, const char* cause) {
    (void)cause;
    // Held for the whole run and shared with FinalSync, so two runs cannot mix their transactions
    // on the one main handle. The mutex is not recursive: a source must not call back into either
    // method while serialising.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!setup_) {
        LOG4CXX_ERROR(syncLogger_, "Database sync attempt without prior Setup. nop");
        return;
    }
    const DatabaseSetupData& data = *setup_;
    if (clearBuffers) {
        // Without O_TRUNC an existing file keeps its content. Opening it does not change its time,
        // hence the explicit futimens with null, which sets the current time.
        const int fd = ::open(data.deletePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            LOG4CXX_ERROR(syncLogger_, "WriteDatabaseToFile() - Clear buffers failed");
        } else {
            ::futimens(fd, nullptr);
            ::close(fd);
        }
    } else {
        bool failed = false;
        // Some steps log their errors without throwing, so the counter is compared at the end to
        // find out whether the run was clean.
        const uint64_t errorsBefore = SyncErrorCount();
        try {
            const std::size_t pending = db ? db->GetPendingCount() : 0;
            if (pending != 0) {
                const bool done = RunInTransaction(
                    [&] {
                        LOG4CXX_TRACE(syncLogger_, "Sync db begin. count: " << pending);
                        // The limit for one run is passed along, unlike in FinalSync, which calls
                        // SerializeAll.
                        db->Serialize(false, data.maxSerializePerRun);
                        LOG4CXX_TRACE(syncLogger_, "Sync db end fn");
                    },
                    syncLogger_);
                // A failed commit does not end the run: the statement queue and the housekeeping
                // still get their turn.
                if (!done) {
                    LogSyncError(SyncError::NotCommitted, syncLogger_, [] {
                        return "Sync db not committed; pending work kept for the next run" +
                               Gateway::Database::DataEventBufferSqlite::PendingWorkNote();
                    });
                }
                failed = !done;
            }
            const std::size_t queued = GetQueuedStatementCount();
            if (queued != 0) {
                // A transaction of its own, so a failed commit here does not undo the entries
                // stored above. An exception from the first transaction skips this step.
                const bool done = RunInTransaction(
                    [&] {
                        LOG4CXX_TRACE(syncLogger_, "Sync db MemQueue begin: " << queued);
                        FlushStatementQueue();
                        LOG4CXX_TRACE(syncLogger_, "Sync db MemQueue End fn");
                    },
                    syncLogger_);
                if (!done) {
                    LogSyncError(SyncError::QueueNotCommitted, syncLogger_,
                                 [] { return std::string("Sync db MemQueue not committed; rows kept for the next run"); });
                }
                failed = failed || !done;
            }
            if (!data.inMemory) {
                uint64_t size = 0;
                try {
                    size = fs::file_size(data.path) + fs::file_size(data.walPath) + fs::file_size(data.shmPath);
                } catch (const fs::filesystem_error&) {
                    // The log or shared-memory file may not exist, in which case the main file
                    // counts alone. If that fails too, the exception reaches the outer handler and
                    // the rest of the housekeeping is skipped.
                    size = fs::file_size(data.path);
                }
                MetricsRegistry::Set("db_total_size_bytes", size);
                LOG4CXX_TRACE(syncLogger_, "db size in bytes: " << size);
            }
            const int64_t buffersCount = QueryInt64Kept("SELECT COUNT(*) FROM buffers", GetMainDb());
            MetricsRegistry::Set("db_buffers_entries", static_cast<uint64_t>(buffersCount));
            const int64_t historyCount = QueryInt64Kept("SELECT COUNT(*) FROM opc_ua_history", GetMainDb());
            MetricsRegistry::Set("db_opc_ua_history_entries", static_cast<uint64_t>(historyCount));
            // Runs after both transactions have ended: Trim opens one itself, VACUUM is refused
            // inside one, and the counts include the rows just written.
            Trim(static_cast<uint64_t>(buffersCount), static_cast<uint64_t>(historyCount));
            VacuumAndCheckpoint();
            LOG4CXX_TRACE(syncLogger_, "WriteDatabaseToFile() - done");
        } catch (const std::exception& error) {
            // The remaining steps of this run are lost, but the checkpoint part below still runs.
            failed = true;
            const std::string text = error.what();
            LogSyncError(SyncError::Run, syncLogger_, [&] { return "WriteDatabaseToFile() - failed, " + text; });
        }
        // A run without any error ends the conditions logged before.
        if (!failed && SyncErrorCount() == errorsBefore) EndSyncErrors(syncLogger_);
    }
    if (data.runOnce) {
        LOG4CXX_INFO(syncLogger_, "database set to exit after one run of sync");
        std::exit(0);
    }
    if (data.walAutoCheckpoint == 0) {
        // Counted afresh, since a limited or uncommitted run can leave work behind; a TRUNCATE is
        // considered only when nothing waits.
        const bool idle = (db ? db->GetPendingCount() : 0) == 0 && GetQueuedStatementCount() == 0;
        ManualWalCheckpoint(GetMainDb(), syncLogger_, idle, WalCheckpointPolicy{});
        // The outputs file runs without automatic checkpoints too; keep its log from growing.
        if (GetOutputsDb() != nullptr) {
            sqlite3_wal_checkpoint_v2(GetOutputsDb(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
    }
}

// Writes the remaining work before the stop, without trimming, vacuum or checkpoint. The result is
// the number of entries that were pending at the start, even if storing them failed, and 0 without
// a set-up.
std::size_t DatabaseContext::FinalSync(SyncSource* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!setup_) {
        LOG4CXX_ERROR(syncLogger_, "Database sync attempt without prior Setup. nop");
        return 0;
    }
    // Declared outside the try block so that the count is still there for the log and the result
    // after an exception.
    std::size_t pending = 0;
    try {
        pending = db ? db->GetPendingCount() : 0;
        if (pending != 0) {
            const bool done = RunInTransaction([&] { db->SerializeAll(); }, syncLogger_);
            if (!done) {
                LOG4CXX_ERROR(syncLogger_, "Last sync before the stop not committed; " << pending
                                                                                    << " pending entries are not stored");
            }
        }
        const std::size_t queued = GetQueuedStatementCount();
        if (queued != 0 && !RunInTransaction([] { FlushStatementQueue(); }, syncLogger_)) {
            LOG4CXX_ERROR(syncLogger_, "Last sync before the stop: " << queued << " queued rows not committed");
        }
    } catch (const std::exception& error) {
        LOG4CXX_ERROR(syncLogger_, "Last sync before the stop failed, " << error.what());
    }
    LOG4CXX_INFO(syncLogger_, "Last sync before the stop: " << pending << " pending entries");
    return pending;
}

// Keeps both tables near their limits by deleting the lowest rowids, going five percent below the
// limit so that not every following run has to delete again.
void DatabaseContext::Trim(uint64_t buffersCount, uint64_t historyCount) {
    const DatabaseSetupData& data = *setup_;
    auto fivePercent = [](uint32_t limit) { return static_cast<uint32_t>(limit * 0.05); };
    std::string script;
    if (historyCount > data.opcUaHistoryMaxSize) {
        // With a limit of 1000 and 1010 rows, k is 50 + 1010 - 1000 = 60, which leaves 950. Adding
        // before subtracting keeps the unsigned value from wrapping.
        const uint64_t k = fivePercent(data.opcUaHistoryMaxSize) + historyCount - data.opcUaHistoryMaxSize;
        LOG4CXX_INFO(syncLogger_, "OPC UA history entries max size (" << data.opcUaHistoryMaxSize
                                                                      << ") exceeded. Current count: " << historyCount
                                                                      << ", will delete " << k << " entries");
        script += "DELETE FROM opc_ua_history WHERE rowid IN (SELECT rowid FROM opc_ua_history ORDER BY rowid ASC "
                  "LIMIT " +
                  std::to_string(k) + ");";
    }
    // ULL makes the product 64 bits wide, so a large limit does not overflow. With a limit of
    // 1000, 2001 rows empty the table, while 2000 rows go to the branch below, which deletes 1024
    // and leaves 976.
    if (buffersCount > 2ULL * data.buffersMaxSize) {
        LOG4CXX_INFO(syncLogger_, "Buffer entries max size (" << data.buffersMaxSize
                                                              << ") exceeded by 2. Current count: " << buffersCount
                                                              << ", drop table");
        // The rows go and the table itself stays, so prepared statements on it remain usable.
        script += "DELETE FROM buffers;";
    } else if (buffersCount > data.buffersMaxSize) {
        uint64_t k = buffersCount - data.buffersMaxSize + fivePercent(data.buffersMaxSize);
        // Bounds the deletion in one run; a larger excess is worked off over several. With a limit
        // of 10000 and 13000 rows, k would be 3000 + 500 = 3500, is cut to 1024, and 11976 rows
        // remain.
        if (k > 1024) k = 1024;
        LOG4CXX_DEBUG(syncLogger_, "Buffer entries max size (" << data.buffersMaxSize
                                                               << ") exceeded. Current count: " << buffersCount
                                                               << ", will delete " << k << " entries");
        sqlite3_bind_int64(deleteBuffersStmt_, 1, static_cast<sqlite3_int64>(k));
        const int rc = sqlite3_step(deleteBuffersStmt_);
        if (rc != SQLITE_DONE) {
            LOG4CXX_ERROR(syncLogger_, "Prepared DELETE FROM buffers failed: " << rc << " msg: " << ErrorText(GetMainDb()));
        }
        // Needed after success and failure alike: a statement that was stepped takes no new
        // binding until it is reset.
        sqlite3_reset(deleteBuffersStmt_);
        sqlite3_clear_bindings(deleteBuffersStmt_);
    }
    if (!script.empty()) {
        const std::string wrapped = "BEGIN IMMEDIATE TRANSACTION;" + script + "END TRANSACTION;";
        LOG4CXX_TRACE(syncLogger_, "Executed cleanup SQL: " << wrapped);
        char* message = nullptr;
        const int rc = sqlite3_exec(GetMainDb(), wrapped.c_str(), nullptr, nullptr, &message);
        const std::string text = TakeMessage(message);
        if (rc != SQLITE_OK) {
            LOG4CXX_ERROR(syncLogger_, " SQL failure. Error code: " << rc << " e: " << ErrorText(GetMainDb(), rc, text)
                                                                     << " sql: " << wrapped);
            // sqlite3_exec stops at the first failing statement, so END may not have run. The open
            // transaction must go, or the next BEGIN on this handle fails.
            if (sqlite3_get_autocommit(GetMainDb()) == 0) {
                sqlite3_exec(GetMainDb(), "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
            }
        }
    }
}

// Chooses by the auto_vacuum mode: 2, incremental, gets a full checkpoint each run; 0, none, gets
// the scheduled VACUUM unless the interval is 0; for 1 SQLite itself releases free pages at commit
// and nothing is done here.
void DatabaseContext::VacuumAndCheckpoint() {
    const DatabaseSetupData& data = *setup_;
    if (data.autoVacuum == 2) {
        sqlite3_wal_checkpoint_v2(GetMainDb(), nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
    } else if (data.autoVacuum == 0 && data.vacuumIntervalHrs != 0) {
        ScheduledVacuum();
    }
}

// Runs VACUUM when the time file cannot be read, when a file named vacuum exists in the state
// directory as a request, or when the time file is at least vacuumIntervalHrs old.
void DatabaseContext::ScheduledVacuum() {
    const DatabaseSetupData& data = *setup_;
    const fs::path request = data.stateDir / "vacuum";
    const fs::path timeFile = data.stateDir / "vacuum_time_file";
    std::error_code ec;
    // One look at the time file gives both whether it is there and its age.
    struct stat written {};
    bool due = ::stat(timeFile.c_str(), &written) != 0 || fs::exists(request, ec);
    if (!due) {
        // Reached only after stat succeeded, so the modification time is filled in. With an
        // interval of 24 hours, a file written 25 hours ago makes the vacuum due and one written
        // 23 hours ago does not.
        const auto since = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(written.st_mtim.tv_sec) + std::chrono::nanoseconds(written.st_mtim.tv_nsec)));
        due = std::chrono::system_clock::now() - since >= std::chrono::hours(data.vacuumIntervalHrs);
    }
    if (!due) {
        return;
    }
    LOG4CXX_INFO(syncLogger_, "Enable VACUUM");
    char* message = nullptr;
    const int rc = sqlite3_exec(GetMainDb(), "VACUUM;PRAGMA optimize;", nullptr, nullptr, &message);
    const std::string text = TakeMessage(message);
    if (rc != SQLITE_OK) {
        // Both marker files are left alone, so the vacuum is still due and the next run tries
        // again.
        LOG4CXX_INFO(syncLogger_, "VACUUM delay. code: " << rc << " message: " << text);
        return;
    }
    // Removed after success alone, so one request leads to one completed vacuum.
    fs::remove(request, ec);
    fs::remove(timeFile, ec);
    // The new file stays empty; its modification time is what counts. If it cannot be written, the
    // next run finds the vacuum due again.
    std::ofstream created(timeFile);
    if (!created) {
        LOG4CXX_ERROR(syncLogger_, "Cannot write " << timeFile.string());
    }
}

void DatabaseContext::ResetDatabaseFiles() {
    if (!setup_) {
        return;
    }
    // The qualifier is needed because inside the class the member's name hides the free function.
    // Closing the connections is left to the caller.
    Gw::ResetDatabaseFiles(setup_->path.c_str(), setup_->deletePath.c_str());
}

}  // namespace Gw
