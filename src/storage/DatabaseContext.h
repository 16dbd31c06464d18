#pragma once
// The life of the SQLite storage of the main program: set-up of both files at start, the
// periodic synchronisation ("Sync Database") with trimming, VACUUM and WAL checkpoints, and the
// reset of the files after a database failure at start-up.
#include "storage/Sqlite.h"

#include <log4cxx/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

struct sqlite3_stmt;

namespace Gateway::System {
class Settings;
}

namespace Gw {

// Name of the periodic task that runs SyncDatabase.
constexpr const char* kSyncDatabaseTaskName = "Sync Database";

struct WalCheckpointPolicy {
    int32_t restartMinFrames = 4096;   // WAL frames from which a RESTART is due
    int64_t truncateIdleMs = 10000;    // idle time before a TRUNCATE
    int64_t truncateIntervalMin = 5;   // least time between two TRUNCATEs
    int64_t restartIntervalMs = 60000; // least time between two RESTARTs
};

// What a synchronisation run writes: the object database's pending buffer events and latest
// values.
class SyncSource {
public:
    virtual ~SyncSource() = default;
    virtual std::size_t GetPendingCount() const = 0;
    virtual void Serialize(bool latestOnly, uint32_t budget) = 0;
    // Everything that is pending, whatever a run's budget of buffers and processor time: the
    // last run before the program stops.
    virtual void SerializeAll() { Serialize(false, UINT32_MAX); }
};

// Adapts any object database with GetPendingCount() and Serialize(bool, uint32_t).
template <class Db>
class SyncSourceFor final : public SyncSource {
public:
    explicit SyncSourceFor(Db* db) : db_(db) {}
    std::size_t GetPendingCount() const override { return db_ ? db_->GetPendingCount() : 0; }
    void Serialize(bool latestOnly, uint32_t budget) override {
        if (db_) db_->Serialize(latestOnly, budget);
    }
    // A database whose Serialize says whether it wrote every buffer is called until it has.
    void SerializeAll() override {
        if (!db_) return;
        if constexpr (std::is_same_v<decltype(db_->Serialize(false, UINT32_MAX)), bool>) {
            while (!db_->Serialize(false, UINT32_MAX)) {
            }
        } else {
            db_->Serialize(false, UINT32_MAX);
        }
    }

private:
    Db* db_;
};

struct DatabaseSetupData {
    std::filesystem::path walPath;
    std::filesystem::path shmPath;
    std::string path;
    std::string deletePath;
    uint32_t buffersMaxSize = 300000;
    uint32_t opcUaHistoryMaxSize = 100000;
    uint32_t vacuumIntervalHrs = 72;
    int autoVacuum = 0;
    uint32_t maxSerializePerRun = 9999;
    int walAutoCheckpoint = 1000;
    bool runOnce = false;
    bool inMemory = false;
    std::filesystem::path stateDir;  // where the "vacuum" and "vacuum_time_file" files live
};

class DatabaseContext {
public:
    static constexpr const char* kDefaultStateDir = "/var/local/lumox";

    DatabaseContext(const char* path, const char* deletePath, bool force, uint32_t buffersMaxSize,
                    uint32_t opcUaHistoryMaxSize, uint32_t vacuumIntervalHrs, bool runOnce, const char* synchronous,
                    const char* pageSize, const char* cacheSize, const char* journalMode, uint32_t journalSizeLimit,
                    const char* autoVacuum, const char* walAutoCheckpoint, const char* mmapSize,
                    uint32_t maxSerializePerRun, const std::filesystem::path& stateDir = kDefaultStateDir);
    // From the "db.sqlite.*" settings and "var.lumox.path".
    static std::unique_ptr<DatabaseContext> FromSettings(const Gateway::System::Settings& settings,
                                                         bool force = false);
    // FromSettings for the program's start. When SQLite reports the files damaged (corrupt or
    // not a database) they are deleted, so the next start begins anew, and the error propagates.
    // Any other failure (a full disk, an I/O error, a file that cannot be opened) keeps the
    // files and ends as DbInitError.
    static std::unique_ptr<DatabaseContext> OpenAtStart(const Gateway::System::Settings& settings);
    // Whether a SQLite result code says the files are damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
    static bool IsDamagedDatabaseCode(int sqliteCode);
    ~DatabaseContext();
    DatabaseContext(const DatabaseContext&) = delete;
    DatabaseContext& operator=(const DatabaseContext&) = delete;

    void SetupDatabase(const char* path, const char* deletePath, bool force, uint32_t buffersMaxSize,
                       uint32_t opcUaHistoryMaxSize, uint32_t vacuumIntervalHrs, bool runOnce, const char* synchronous,
                       const char* pageSize, const char* cacheSize, const char* journalMode,
                       uint32_t journalSizeLimit, const char* autoVacuum, const char* walAutoCheckpoint,
                       const char* mmapSize, uint32_t maxSerializePerRun, const std::filesystem::path& stateDir);

    // One synchronisation run. With clearBuffers the run only asks for new files at the next
    // start. Failures are logged; work of a run whose commit failed stays pending.
    void SyncDatabase(SyncSource* db, bool clearBuffers, const char* cause);
    template <class Db>
    void SyncDatabase(Db* db, bool clearBuffers, const char* cause) {
        SyncSourceFor<Db> source(db);
        SyncDatabase(static_cast<SyncSource*>(&source), clearBuffers, cause);
    }

    // The last run before the program stops, after whatever feeds the buffers has stopped:
    // every pending event and latest value is written in one transaction, then the queued
    // statements. Returns the pending count it started with.
    std::size_t FinalSync(SyncSource* db);
    template <class Db>
    std::size_t FinalSync(Db* db) {
        SyncSourceFor<Db> source(db);
        return FinalSync(static_cast<SyncSource*>(&source));
    }

    // Deletes the database files now (the connections stay open).
    void ResetDatabaseFiles();

    // Held for the whole of each synchronisation run.
    std::mutex& GetMutex() { return mutex_; }
    const DatabaseSetupData* GetSetupData() const { return setup_.get(); }

private:
    void Trim(uint64_t buffersCount, uint64_t historyCount);
    void VacuumAndCheckpoint();
    void ScheduledVacuum();

    std::mutex mutex_;
    std::unique_ptr<DatabaseSetupData> setup_;
    log4cxx::LoggerPtr logger_;
    log4cxx::LoggerPtr syncLogger_;
    sqlite3_stmt* deleteBuffersStmt_ = nullptr;
};

// Deletes the database files of that path without a context (a failed set-up).
void ResetDatabaseFiles(const char* path, const char* deletePath);

// "BEGIN IMMEDIATE TRANSACTION" on the main connection; true on success.
bool beginImmediateTx(const log4cxx::LoggerPtr& logger);
// "END TRANSACTION" with one retry; after a second failure the transaction is rolled back.
// True when the work reached the file.
bool endTx(const log4cxx::LoggerPtr& logger);
// Runs the work inside one write transaction of the main connection; enlisted writers learn
// the outcome. False when the transaction could not start or its commit failed; an exception
// of the work rolls back and propagates.
bool RunInTransaction(const std::function<void()>& work, const log4cxx::LoggerPtr& logger);

void ManualWalCheckpoint(sqlite3* db, const log4cxx::LoggerPtr& logger, bool idle, const WalCheckpointPolicy& policy);

}  // namespace Gw
