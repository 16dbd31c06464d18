/*
 * Exercises the queue that collects history and latest-value writes until FlushStatementQueue runs
 * them against the main database. Each test opens a fresh context, queues entries through the Gw
 * functions, flushes, and then reads the tables with plain SQL. The queue is reached through free
 * functions, so an open context is needed before the first call.
 */
#include "StorageFixture.h"
#include "storage/StatementQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

using namespace lumox::test;

namespace {

class StatementQueue : public ::testing::Test {
protected:
    void SetUp() override { context = s.Open(); }
    std::vector<std::string> Rows(const std::string& sql) { return Query(Gw::GetMainDb(), sql); }

    // Declared before context, so the context is destroyed first, while its directory object still
    // exists.
    StorageDir s;
    std::unique_ptr<Gw::DatabaseContext> context;
};

TEST_F(StatementQueue, HistoryEventIdsFollowTheTableAndWhatIsQueued) {
    Gw::AddEntryToHistory("H1", 0, 1.0, 0, 5, 1, "opc_ua_history");
    Gw::AddEntryToHistory("H1", 0, 2.0, 0, 5, 1, "opc_ua_history");
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 2u);
    EXPECT_EQ(Gw::FlushStatementQueue(), 0);
    // Ids 1 and 2 are stored by now, so the zeros here and in the last call become 3 and 4; the
    // given 2 in between does not shift the numbering.
    Gw::AddEntryToHistory("H1", 0, 3.0, 0, 5, 1, "opc_ua_history");
    Gw::AddEntryToHistory("H1", 2, 4.0, 0, 5, 1, "opc_ua_history");  // given: kept as it is
    Gw::AddEntryToHistory("H1", 0, 5.0, 0, 5, 1, "opc_ua_history");
    // The result is not compared with 0 as above, because the given id 2 collides with a stored
    // row.
    Gw::FlushStatementQueue();
    EXPECT_EQ(Rows("SELECT EventId, Value FROM opc_ua_history ORDER BY EventId"),
              (std::vector<std::string>{"1|1.0", "2|2.0", "3|3.0", "4|5.0"}));
    // The duplicate EventId 2 stays queued.
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 1u);
}

TEST_F(StatementQueue, AfterARestartHistoryContinuesAfterTheHighestStoredEventId) {
    Exec(Gw::GetMainDb(), "INSERT INTO opc_ua_history VALUES('H2',7,1.0,0,1,1)");
    // The old context must be gone before Open runs: a plain assignment would build the new one
    // while the old one still had the files open.
    context.reset();
    context = s.Open();
    Gw::AddEntryToHistory("H2", 0, 1.0, 0, 5, 1, "opc_ua_history");
    Gw::FlushStatementQueue();
    EXPECT_EQ(Rows("SELECT MAX(EventId) FROM opc_ua_history WHERE BufferId='H2'"), (std::vector<std::string>{"8"}));
}

TEST_F(StatementQueue, HistoryTimeZeroIsTheCurrentOpcUaDateTime) {
    const auto before = std::chrono::system_clock::now();
    Gw::AddEntryToHistory("H3", 0, 1.0, 0, 0, 1, "opc_ua_history");
    const auto after = std::chrono::system_clock::now();
    Gw::FlushStatementQueue();
    const int64_t ticks = Gw::QueryInt64("SELECT TimestampMicrosec FROM opc_ua_history WHERE BufferId='H3'");
    auto toTicks = [](std::chrono::system_clock::time_point t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        // OPC UA DateTime counts 100 ns ticks from 1601. The constant is the Unix epoch on that
        // scale and a millisecond is 10000 ticks, so 2 ms after the epoch gives
        // 116444736000020000.
        return 116444736000000000LL + static_cast<int64_t>(ms) * 10000;
    };
    // The bounds are cut to whole milliseconds like the stored time, so the checks hold even if
    // all three fall within one millisecond.
    EXPECT_GE(ticks, toTicks(before));
    EXPECT_LE(ticks, toTicks(after));
    EXPECT_EQ(ticks % 10000, 0);
}

TEST_F(StatementQueue, ValuesKeepFullPrecisionAndIdsStayData) {
    // The quote would end an SQL literal if the id were pasted into the statement unescaped.
    Gw::UpsertLatestValue("AI_it's", 3, 17, 1234567.891234567, "latest_values");
    Gw::UpsertLatestValue("AI_nan", 0, 17, std::numeric_limits<double>::quiet_NaN(), "latest_values");
    EXPECT_EQ(Gw::FlushStatementQueue(), 0);
    // Reads the column as a double, since the text that Rows returns may round a number of 16
    // significant digits.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(Gw::GetMainDb(), "SELECT Value FROM latest_values WHERE ValueId='AI_it''s'", -1, &stmt,
                       nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_double(stmt, 0), 1234567.891234567);
    sqlite3_finalize(stmt);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM latest_values"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 0u);
}

TEST_F(StatementQueue, TwoUpsertsBeforeAFlushLeaveTheNewestValue) {
    Gw::UpsertLatestValue("AI_1", 0, 17, 1.5, "latest_values");
    Gw::UpsertLatestValue("AI_1", 0, 18, 2.5, "latest_values");
    EXPECT_EQ(Gw::FlushStatementQueue(), 0);
    EXPECT_EQ(Rows("SELECT Value, TimestampMicrosec FROM latest_values"), (std::vector<std::string>{"2.5|18"}));
    EXPECT_TRUE(Gw::IsValuesInLatest("AI_1", "latest_values"));
    EXPECT_FALSE(Gw::IsValuesInLatest("AI_2", "latest_values"));
}

TEST_F(StatementQueue, UpsertTimeZeroIsWholeSecondsInMicroseconds) {
    Gw::UpsertLatestValue("AI_t", 0, 0, 1.0, "latest_values");
    Gw::FlushStatementQueue();
    const int64_t time = Gw::QueryInt64("SELECT TimestampMicrosec FROM latest_values");
    // A time cut to a signed 32-bit integer could not exceed 2^31 - 1 and would fail here.
    EXPECT_GT(time, int64_t{1} << 31);
    EXPECT_EQ(time % 1000000, 0);
}

TEST_F(StatementQueue, KeepsTheNewestTenThousand) {
    // One more than the limit: AI_0 to AI_10000 go in without a flush, AI_0 is dropped, and AI_1
    // moves to the front.
    for (int i = 0; i < 10001; ++i) {
        Gw::UpsertLatestValue(("AI_" + std::to_string(i)).c_str(), 0, 1, i, "latest_values");
    }
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 10000u);
    EXPECT_EQ(Gw::GetStatementQueue().front().id, "AI_1");
}

TEST_F(StatementQueue, RefusesATableNameThatIsNotAnIdentifier) {
    // SQL cannot bind a table name as a parameter. The name is refused when the entry is queued,
    // not at the flush, so the queue stays empty.
    EXPECT_THROW(Gw::UpsertLatestValue("x", 0, 1, 1, "latest_values; DROP TABLE buffers"),
                 Gateway::Database::DbRuntimeError);
    EXPECT_EQ(Gw::GetQueuedStatementCount(), 0u);
}

}  // namespace
