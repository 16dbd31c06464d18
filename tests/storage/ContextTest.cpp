/*
 * Exercises synchronisation runs of the storage context on temporary directories. A run writes
 * queued statements and pending source events in a transaction, trims tables over their limit,
 * vacuums on schedule or on request, and updates metrics. FakeSource takes the place of the event
 * buffers: it reports a settable pending count and records how it was called. Results are read
 * from the main database, from files and from captured log lines. A context has to be opened
 * before the database is filled and stay alive while it is inspected.
 */
#include "support/LogCapture.h"
#include "StorageFixture.h"
#include "runtime/Metrics.h"
#include "storage/SharedStatement.h"
#include "storage/StatementQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace lumox::test;

namespace {

// The work hook runs inside Serialize, which lets a test inspect or write the database in the
// middle of a run. An unset hook is skipped.
struct FakeSource : Gw::SyncSource {
    std::size_t GetPendingCount() const override { return pending; }
    void Serialize(bool latestOnly, uint32_t budget) override {
        calls.emplace_back(latestOnly, budget);
        if (work) work();
    }
    std::size_t pending = 0;
    std::vector<std::pair<bool, uint32_t>> calls;
    std::function<void()> work;
};

// Replaces the table's content with EventIds 1 to rows, so the lowest id left tells which rows a
// trim removed. The recursion starts with one row unconditionally, so rows must be at least 1.
void FillBuffers(int rows) {
    Exec(Gw::GetMainDb(), "DELETE FROM buffers");
    Exec(Gw::GetMainDb(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
             ") INSERT INTO buffers SELECT 'DI_a', i, 1.0, 0, 0, 0 FROM n");
}

int64_t Count(const char* table) { return Gw::QueryInt64((std::string("SELECT COUNT(*) FROM ") + table).c_str()); }

// SQLite turns a COMMIT into a ROLLBACK when its commit hook returns non-zero.
int RefuseCommit(void*) { return 1; }

struct TrimCase {
    int rows;
    int64_t left;
    int64_t lowestLeft;
};

TEST(ContextSync, TrimsBuffersByTheirLimit) {
    StorageDir s;
    ContextOptions options;
    options.buffersMaxSize = 100;
    options.vacuumHours = 0;
    auto context = s.Open(options);
    FakeSource source;
    // With a limit of 100, 100 rows stay. 101 lose the 6 oldest and 200 lose 105, both ending at
    // 95, which is 5 percent below the limit. 201 is more than twice the limit, and the table is
    // emptied.
    const TrimCase cases[] = {{100, 100, 1}, {101, 95, 7}, {200, 95, 106}, {201, 0, 0}};
    for (const auto& c : cases) {
        FillBuffers(c.rows);
        context->SyncDatabase(&source, false, "periodic");
        EXPECT_EQ(Count("buffers"), c.left) << c.rows;
        // MIN over an empty table is NULL, so there is no lowest id to compare.
        if (c.left != 0) {
            EXPECT_EQ(Gw::QueryInt64("SELECT MIN(EventId) FROM buffers"), c.lowestLeft) << c.rows;
        }
        // The metric holds the count from before the trim: 201 in the last case, although no row
        // is left.
        EXPECT_EQ(MetricsRegistry::Get("db_buffers_entries"), static_cast<unsigned>(c.rows));
    }
    EXPECT_GT(MetricsRegistry::Get("db_total_size_bytes"), 0u);
}

TEST(ContextSync, PartialTrimIsCappedAt1024Rows) {
    StorageDir s;
    ContextOptions options;
    options.buffersMaxSize = 30000;
    options.vacuumHours = 0;
    auto context = s.Open(options);
    FillBuffers(30001);
    FakeSource source;
    context->SyncDatabase(&source, false, "periodic");
    // Going 5 percent below 30000 would mean 28500 rows and 1501 deletions. The cap stops at 1024,
    // which leaves 28977 for later runs to reduce.
    EXPECT_EQ(Count("buffers"), 30001 - 1024);
}

TEST(ContextSync, TrimsHistoryToFivePercentBelowItsLimit) {
    StorageDir s;
    ContextOptions options;
    options.historyMaxSize = 100;
    options.vacuumHours = 0;
    auto context = s.Open(options);
    Exec(Gw::GetMainDb(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<101) INSERT INTO opc_ua_history "
         "SELECT 'H', i, 1.0, 0, 0, 1 FROM n");
    LogCapture log("Gw.Db.Sync");
    FakeSource source;
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(Count("opc_ua_history"), 95);
    // The target is 95, so 101 rows need 6 deletions.
    EXPECT_EQ(log.Count("OPC UA history entries max size (100) exceeded. Current count: 101, will delete 6 entries"),
              1u);
}

TEST(ContextSync, VacuumFollowsItsScheduleAndRequestFile) {
    StorageDir s;
    auto context = s.Open();
    LogCapture log("Gw.Db.Sync");
    FakeSource source;
    const fs::path timeFile = s.dir / "vacuum_time_file";
    // No time file exists yet, so the first run vacuums and creates it; the run after it finds a
    // fresh file and does not.
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(log.Count("Enable VACUUM"), 1u);
    EXPECT_TRUE(fs::exists(timeFile));
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(log.Count("Enable VACUUM"), 1u);
    // The mere presence of this file requests a vacuum, even an empty one. The run removes it, so
    // one request causes one vacuum.
    std::ofstream(s.dir / "vacuum") << "";
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(log.Count("Enable VACUUM"), 2u);
    EXPECT_FALSE(fs::exists(s.dir / "vacuum"));
    // The schedule goes by the file's modification time, so setting it back 73 hours makes the
    // next vacuum due without waiting.
    fs::last_write_time(timeFile, fs::file_time_type::clock::now() - std::chrono::hours(73));
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(log.Count("Enable VACUUM"), 3u);
}

TEST(ContextSync, NoScheduledVacuumWithIntervalZeroOrIncrementalAutoVacuum) {
    // Either an interval of 0 or an autoVacuum of 1 or 2 is enough to switch the schedule off, and
    // then no time file is written either.
    for (const auto& [hours, autoVacuum] : {std::pair<uint32_t, const char*>{0, "0"}, {72, "2"}, {72, "1"}}) {
        StorageDir s;
        ContextOptions options;
        options.vacuumHours = hours;
        options.autoVacuum = autoVacuum;
        auto context = s.Open(options);
        LogCapture log("Gw.Db.Sync");
        FakeSource source;
        context->SyncDatabase(&source, false, "periodic");
        EXPECT_EQ(log.Count("Enable VACUUM"), 0u) << hours << " " << autoVacuum;
        EXPECT_FALSE(fs::exists(s.dir / "vacuum_time_file"));
    }
}

TEST(ContextSync, SerializesPendingWorkWithItsBudgetInsideATransaction) {
    StorageDir s;
    auto context = s.Open();
    FakeSource source;
    bool inTransaction = false;
    // SQLite reports autocommit 0 while a transaction is open.
    source.work = [&] { inTransaction = sqlite3_get_autocommit(Gw::GetMainDb()) == 0; };
    context->SyncDatabase(&source, false, "periodic");
    // With nothing pending the source is not called at all.
    EXPECT_TRUE(source.calls.empty());
    source.pending = 3;
    context->SyncDatabase(&source, false, "periodic");
    ASSERT_EQ(source.calls.size(), 1u);
    EXPECT_EQ(source.calls[0], std::make_pair(false, 9999u));
    EXPECT_TRUE(inTransaction);
    EXPECT_NE(sqlite3_get_autocommit(Gw::GetMainDb()), 0);
}

TEST(ContextSync, AFailedCommitKeepsQueuedRowsForTheNextRun) {
    StorageDir s;
    auto context = s.Open();
    FakeSource source;
    // Both calls only queue a statement; the rows reach their tables when a run commits.
    Gw::UpsertLatestValue("AI_1", 0, 5, 1.25, "latest_values");
    Gw::AddEntryToHistory("H", 0, 2.0, 0, 0, 1, "opc_ua_history");
    LogCapture log("Gw.Db.Sync");
    sqlite3_commit_hook(Gw::GetMainDb(), RefuseCommit, nullptr);
    context->SyncDatabase(&source, false, "periodic");
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_EQ(Count("latest_values"), 0);
    EXPECT_EQ(Count("opc_ua_history"), 0);
    // The statements must stay queued until the commit has succeeded. If they were dropped on
    // execution, the rollback would lose both rows for good.
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 2u);
    EXPECT_GE(log.Count("rolled back"), 1u);
    // Autocommit is back on, so the failed run left no transaction open that would block the next
    // one.
    EXPECT_NE(sqlite3_get_autocommit(Gw::GetMainDb()), 0);
    context->SyncDatabase(&source, false, "periodic");
    // The retry writes each row exactly once.
    EXPECT_EQ(Count("latest_values"), 1);
    EXPECT_EQ(Count("opc_ua_history"), 1);
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 0u);
}

TEST(ContextSync, ClearBuffersAsksForNewFilesAtTheNextStart) {
    StorageDir s;
    {
        auto context = s.Open();
        Exec(Gw::GetMainDb(), "INSERT INTO buffers VALUES('DI_a',1,2.0,0,0,0)");
        FakeSource source;
        // The true argument asks for the clearing. The run leaves a marker at DeletePath, and the
        // context opened after this scope starts with an empty table.
        context->SyncDatabase(&source, true, "clear");
        EXPECT_TRUE(fs::exists(s.DeletePath()));
    }
    auto context = s.Open();
    EXPECT_EQ(Count("buffers"), 0);
}

// A run prepares its transaction and count statements once per connection: they go with the
// connection, and the files opened next (other files, or the same again) get their own.
TEST(ContextSync, KeptStatementsGoWithTheirConnection) {
    StorageDir first;
    StorageDir second;
    FakeSource source;
    source.pending = 1;
    int written = 0;
    // The counter is shared by all three rounds, so EventIds do not repeat when the first
    // directory is opened again: it receives 1 and 2, then 5 and 6.
    source.work = [&] {
        Exec(Gw::GetMainDb(), "INSERT INTO buffers VALUES('DI_a'," + std::to_string(++written) + ",2.0,0,0,0)");
    };
    // Opening the first directory again checks that nothing prepared for its earlier connection is
    // reused.
    for (const StorageDir* dir : {&first, &second, &first}) {
        auto context = dir->Open();
        const int64_t before = Count("buffers");
        for (int run = 1; run <= 2; ++run) {
            context->SyncDatabase(&source, false, "periodic");
            EXPECT_EQ(Gw::GetMainDb() != nullptr && sqlite3_get_autocommit(Gw::GetMainDb()), 1);
            // The row inserted during this run is already included, so counting comes after
            // Serialize.
            EXPECT_EQ(MetricsRegistry::Get("db_buffers_entries"), static_cast<uint64_t>(before + run));
            EXPECT_EQ(MetricsRegistry::Get("db_opc_ua_history_entries"), 0u);
        }
        EXPECT_GE(Gw::SharedStatementCount(), 4u);
        // Closing the context must release the kept statements, since a prepared statement is
        // bound to the connection it was made on.
        context.reset();
        EXPECT_EQ(Gw::SharedStatementCount(), 0u);
        EXPECT_EQ(QueryFile(dir->DbPath(), "SELECT COUNT(*) FROM buffers"),
                  std::vector<std::string>{std::to_string(before + 2)});
    }
}

TEST(ContextSync, ManualCheckpointWhenAutoCheckpointIsOff) {
    StorageDir s;
    ContextOptions options;
    // A value of 0 turns off SQLite's own checkpoints.
    options.walAutoCheckpoint = "0";
    options.vacuumHours = 0;
    auto context = s.Open(options);
    LogCapture log("Gw.Db.Sync");
    FakeSource source;
    context->SyncDatabase(&source, false, "periodic");
    // Idle, but the idle time must pass first.
    EXPECT_EQ(log.Count("WAL TRUNCATE"), 0u);
}

}  // namespace
