/*
 * Tests SqliteLatestValues against a database opened through StorageDir. A value is registered
 * with InitialValue, which returns a holder; the tests put new events into the holder and check
 * which rows Serialize writes to latest_values and what IsChanged says. Transactions are made to
 * fail with SQLite's commit hook, to show that rolled-back rows are written by a later run. Other
 * tests pass snapshot messages through ToJson and FromJson and check which local values they
 * replace. ObjectLocator is shared by the whole process, so it is cleared around each test.
 */
#include "support/LogCapture.h"
#include "StorageFixture.h"
#include "database/Events.h"
#include "storage/SqliteLatestValues.h"

#include "database/HolderAccess.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

using namespace lumox::test;
using Gateway::Value::SqliteLatestValues;

namespace {

// The event carries no time. FromJson and MarkNotTopical treat such a value differently from a
// timed one, so tests that depend on a time build their event themselves.
SqliteLatestValues::ValueSharedPtrType Analog(double value, uint32_t flags = 0) {
    return Gateway::Value::MakeAnalogEvent(value, flags, boost::posix_time::not_a_date_time);
}

// The zero padding makes text order equal number order up to 999, which the checks on front() and
// back() rely on: AI_099 sorts before AI_101. From 1000 on this no longer holds (AI_1000 sorts
// before AI_101), and the test that goes that far only counts rows.
std::string Id(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "AI_%03d", i);
    return text;
}

class LatestValues : public ::testing::Test {
protected:
    void SetUp() override {
        Gateway::ObjectLocator::Clear();
        context = s.Open();
    }
    void TearDown() override { Gateway::ObjectLocator::Clear(); }
    // The old context is released before the new one is opened; a plain assignment would call Open
    // while the old one still existed. A store built on the old database handle must be gone
    // before this is called.
    void Reopen() {
        context.reset();
        Gateway::ObjectLocator::Clear();
        context = s.Open();
    }
    // Values 1..n stored and then changed in memory to -1, so a written row shows -1.
    std::vector<SqliteLatestValues::ValueSharedPtrType*> Register(SqliteLatestValues& store, int n) {
        std::vector<SqliteLatestValues::ValueSharedPtrType*> holders;
        for (int i = 1; i <= n; ++i) holders.push_back(store.InitialValue(Id(i), Analog(i)));
        // Changed only after all are registered. The holders come back in id order, so holders[0]
        // belongs to AI_001.
        for (auto* holder : holders) Gateway::Database::StoreHolder(holder, Analog(-1));
        return holders;
    }
    std::vector<std::string> Written() {
        return Query(Gw::GetMainDb(), "SELECT ValueId FROM latest_values WHERE Value=-1 ORDER BY ValueId");
    }

    StorageDir s;
    // Declared after s and so destroyed before it: the database context goes before the directory
    // object it was opened from.
    std::unique_ptr<Gw::DatabaseContext> context;
};

// Neighbouring chunks share one value. With 250 values the runs write 1 to 101, 101 to 201 and 201
// to 250, which is 101, 101 and 50 rows, and the fourth run starts again at 1.
TEST_F(LatestValues, PartialWritesGoInChunksOfOneHundredAndOne) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    Register(store, 250);
    store.Serialize(false);
    auto written = Written();
    ASSERT_EQ(written.size(), 101u);
    EXPECT_EQ(written.back(), Id(101));
    // Wipes the -1 from the table while the holders keep it, so the next Written() shows the rows
    // of the next run alone.
    Exec(Gw::GetMainDb(), "UPDATE latest_values SET Value=0");
    store.Serialize(false);
    written = Written();
    ASSERT_EQ(written.size(), 101u);
    EXPECT_EQ(written.front(), Id(101));
    EXPECT_EQ(written.back(), Id(201));
    Exec(Gw::GetMainDb(), "UPDATE latest_values SET Value=0");
    store.Serialize(false);
    written = Written();
    ASSERT_EQ(written.size(), 50u);
    EXPECT_EQ(written.front(), Id(201));
    Exec(Gw::GetMainDb(), "UPDATE latest_values SET Value=0");
    // Nothing has changed in the holders since the first round, yet AI_001 is written again: a
    // partial run takes its chunk by position, not by change.
    store.Serialize(false);
    EXPECT_EQ(Written().front(), Id(1));
}

TEST_F(LatestValues, RegistrationsInAnyOrderKeepOneHolderPerNameAndWriteInNameOrder) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    // 97 * i mod 251 walks 1..250 once each, far from name order; 89 * i another way.
    std::map<std::string, SqliteLatestValues::ValueSharedPtrType*> holders;
    for (int i = 1; i <= 250; ++i) {
        // 251 is prime, so no product is a multiple of it and no two values of i give the same n.
        // The walk starts 97, 194, 40.
        const int n = 97 * i % 251;
        holders[Id(n)] = store.InitialValue(Id(n), Analog(n));
    }
    ASSERT_EQ(holders.size(), 250u);
    for (int i = 1; i <= 250; ++i) {
        const int n = 89 * i % 251;
        // The second registration must return the very same pointer, since whoever registered
        // first still holds it. A second holder for the name would split the value in two.
        EXPECT_EQ(store.InitialValue(Id(n), Analog(0)), holders.at(Id(n))) << Id(n);
        EXPECT_EQ(store.Find(Id(n)), holders.at(Id(n))) << Id(n);
    }
    EXPECT_EQ(store.Size(), 250u);
    for (auto& entry : holders) Gateway::Database::StoreHolder(entry.second, Analog(-1));
    store.Serialize(false);
    const auto written = Written();
    ASSERT_EQ(written.size(), 101u);
    // Registration began with AI_097, yet the first chunk is AI_001 to AI_101, so the order of
    // writing comes from the names.
    EXPECT_EQ(written.front(), Id(1));
    EXPECT_EQ(written.back(), Id(101));
}

TEST_F(LatestValues, ChangesAreSeenUntilWritten) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    EXPECT_FALSE(store.IsChanged());
    // Serializing a store without values must simply do nothing.
    store.Serialize(true);
    auto* holder = store.InitialValue("AI_a", Analog(1.5));
    EXPECT_TRUE(store.IsChanged());
    store.Serialize(true);
    EXPECT_FALSE(store.IsChanged());
    // The change goes through the holder alone, with no call on the store, and IsChanged must
    // still notice it.
    Gateway::Database::StoreHolder(holder, Analog(2.5));
    EXPECT_TRUE(store.IsChanged());
    EXPECT_EQ(store.Find("AI_a"), holder);
    // A failed lookup throws and must not register the name; Size() is still 1 at the end.
    EXPECT_THROW(store.Find("AI_b"), Gateway::IdNotFound);
    EXPECT_EQ(store.InitialValue("AI_a", Analog(9)), holder);
    EXPECT_EQ(store.Size(), 1u);
}

TEST_F(LatestValues, ValuesAreReadBackAfterReopening) {
    {
        SqliteLatestValues outputs(nullptr, Gw::GetOutputsDb());
        auto* holder = outputs.InitialValue("AO_1", Analog(1.0));
        // The time ends in a single microsecond and the value has nine decimals, so rounding to
        // milliseconds or a shortened number would fail the exact comparisons below.
        Gateway::Database::StoreHolder(holder, SqliteLatestValues::ValueSharedPtrType(Gateway::Value::MakeAnalogEvent(
                                        0.123456789, 3, Gateway::Value::FromEpochMicroseconds(1700000000000001))));
        outputs.Serialize(true);
    }
    Reopen();
    SqliteLatestValues outputs(nullptr, Gw::GetOutputsDb());
    // Nothing is registered in this new store, so the row can only come from the table.
    const auto rows = outputs.DoSnapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "AO_1");
    EXPECT_EQ(rows[0].value, 0.123456789);
    EXPECT_EQ(rows[0].bits, 3u);
    EXPECT_EQ(rows[0].timestamp, 1700000000000001);
    // Registering over a stored row updates it.
    outputs.InitialValue("AO_1", Analog(7.0));
    // There is no Serialize in between: DoSnapshot brings the registered row into the table before
    // it reads.
    EXPECT_EQ(outputs.DoSnapshot().at(0).value, 7.0);
}

TEST_F(LatestValues, AFailedCommitLeavesTheRowsToTheNextRun) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto holders = Register(store, 3);
    // A commit hook that returns non-zero makes SQLite turn the COMMIT into a rollback. The writes
    // themselves succeed and the failure comes only at the end, after Serialize has returned.
    auto refuse = [](void*) { return 1; };
    auto logger = log4cxx::Logger::getLogger("test");
    sqlite3_commit_hook(Gw::GetMainDb(), refuse, nullptr);
    EXPECT_FALSE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_TRUE(Written().empty());
    // The store had already handled these values inside the transaction, so it has to take that
    // back when the commit fails. Otherwise the values would count as stored with no row behind
    // them.
    EXPECT_TRUE(store.IsChanged());
    EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
    EXPECT_EQ(Written().size(), 3u);
    EXPECT_FALSE(store.IsChanged());
}

// A transaction that writes a value twice (a write of all values goes round more than once) and
// then fails gives the value back what it had before its first write.
TEST_F(LatestValues, AFailedCommitAfterTwoWritesOfAValueLeavesItToTheNextRun) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto holders = Register(store, 3);
    auto logger = log4cxx::Logger::getLogger("test");
    // Gives the values a committed state of -1 first, so the failed transaction below has
    // something to fall back to.
    EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
    for (auto* holder : holders) Gateway::Database::StoreHolder(holder, Analog(5));
    sqlite3_commit_hook(Gw::GetMainDb(), [](void*) { return 1; }, nullptr);
    EXPECT_FALSE(Gw::RunInTransaction(
        [&] {
            // Three values fit in one chunk, so each call writes all of them. By the second call a
            // value already counts as written with 5; if the rollback restored that state,
            // IsChanged would be false while the table still held -1.
            store.Serialize(false);
            store.Serialize(false);
        },
        logger));
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT COUNT(*) FROM latest_values WHERE Value=5"), std::vector<std::string>{"0"});
    EXPECT_TRUE(store.IsChanged());
    EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT COUNT(*) FROM latest_values WHERE Value=5"), std::vector<std::string>{"3"});
    EXPECT_FALSE(store.IsChanged());
}

// The rows can move within the table (a VACUUM renumbers them): each value's row is still the
// one of its id, wherever it went, and no other row changes.
TEST_F(LatestValues, RowsThatMovedAreStillWrittenByTheirIds) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto holders = Register(store, 3);
    auto logger = log4cxx::Logger::getLogger("test");
    EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
    ASSERT_EQ(Written().size(), 3u);
    // AI_001 and AI_003 change places; then a value without a row of its own.
    Exec(Gw::GetMainDb(), "UPDATE latest_values SET rowid = rowid + 100");
    // The row numbers 1, 2, 3 became 101, 102, 103 and now become 3, 2, 1. Going by way of 100
    // keeps the UPDATE from running into a rowid that is still in use.
    Exec(Gw::GetMainDb(), "UPDATE latest_values SET rowid = 104 - rowid");
    Exec(Gw::GetMainDb(), "DELETE FROM latest_values WHERE ValueId='AI_002'");
    // AI_001 gets 10, AI_002 gets 20 and AI_003 gets 30. The 20 must appear nowhere: its row was
    // deleted, and writing it by a remembered row number would hit another value's row.
    for (std::size_t i = 0; i < holders.size(); ++i) Gateway::Database::StoreHolder(holders[i], Analog(10.0 * (i + 1)));
    // The second run checks that the result stays the same once the first has dealt with the moved
    // and missing rows.
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(false); }, logger));
        EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT rowid, ValueId, Value FROM latest_values ORDER BY rowid"),
                  (std::vector<std::string>{"1|AI_003|30.0", "3|AI_001|10.0"}))
            << run;
    }
}

TEST_F(LatestValues, SnapshotMessagesComeInChunks) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    // An empty store sends null as its data, not an empty array, and FromJson has to accept that
    // form.
    EXPECT_EQ(store.ToJson().dump(), R"({"TYPE":"LATESTVALUES_SNAPSHOT","data":null,"more":false})");
    for (int i = 1; i <= 101; ++i) store.InitialValue(Id(i), Analog(i));
    auto first = store.ToJson();
    EXPECT_EQ(first["data"].size(), 101u);
    // A full chunk announces more even though all 101 values are already in it. The next message
    // starts at the last value sent, so AI_101 goes out twice and ends the round. The store keeps
    // this position between calls.
    EXPECT_TRUE(first["more"].get<bool>());
    EXPECT_EQ(first["data"][0].dump(), R"({"TYPE":"LATESTVALUE","f":0,"id":"AI_001","is_time":false,"v":1.0})");
    auto second = store.ToJson();
    ASSERT_EQ(second["data"].size(), 1u);
    EXPECT_EQ(second["data"][0]["id"], Id(101));
    EXPECT_FALSE(second["more"].get<bool>());
}

TEST_F(LatestValues, AppliesSnapshotMessages) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto* holder = store.InitialValue("AI_a", Analog(1));
    LogCapture log("Gateway.Value.Latest");
    // The unknown id comes first on purpose: it is logged and skipped, and the known value after
    // it must still be applied. The local value has no time, so the timed one replaces it.
    store.FromJson(nlohmann::json::parse(
        R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[
            {"TYPE":"LATESTVALUE","id":"AI_zz","v":3.0,"is_time":false,"f":0},
            {"TYPE":"LATESTVALUE","id":"AI_a","v":4.5,"is_time":true,"t":1000,"f":2}]})"));
    const auto event = Gateway::Database::LoadHolder(holder);
    EXPECT_EQ(event->GetDouble(), 4.5);
    EXPECT_EQ(event->GetBits().Word(), 2u);
    EXPECT_EQ(Gateway::Value::ToEpochMilliseconds(event->GetTime()), 1000);
    EXPECT_EQ(log.Count("PRISEC: FromJson cannot find id: AI_zz msz: 1"), 1u);
    store.FromJson(nlohmann::json::parse(R"({"TYPE":"LATESTVALUES_SNAPSHOT","data":null,"more":false})"));
    // An id that is a number, not a string, makes the JSON library throw, and the exception
    // reaches the caller.
    EXPECT_THROW(store.FromJson(nlohmann::json::parse(R"({"data":[{"id":5}]})")), nlohmann::json::type_error);
}

// A partner's value replaces the local one only when it is newer: a restarted partner's old
// values do not overwrite fresher local ones.
TEST_F(LatestValues, OnlyANewerPartnerValueReplacesTheLocalOne) {
    struct Case {
        const char* name;
        const char* partnerTime;  // the members "is_time" and "t"
        double expected;
    };
    // The local value has the time 1700000005000. Only the case 4 s later replaces it; an equal
    // time is not newer, and a value without a time cannot show that it is.
    const Case cases[] = {
        {"older", R"("is_time":true,"t":1700000000000)", 1.0},
        {"same time", R"("is_time":true,"t":1700000005000)", 1.0},
        {"newer", R"("is_time":true,"t":1700000009000)", 7.5},
        {"without time", R"("is_time":false)", 1.0},
    };
    for (const Case& c : cases) {
        SqliteLatestValues store(nullptr, Gw::GetMainDb());
        auto* holder = store.InitialValue(std::string("AI_") + c.name,
                                          Gateway::Value::MakeAnalogEvent(
                                              1.0, 0, Gateway::Value::FromEpochMilliseconds(1700000005000)));
        // The message is put together from pieces: the case's name completes the id, and its time
        // members close the entry.
        store.FromJson(nlohmann::json::parse(std::string(R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[
            {"TYPE":"LATESTVALUE","id":"AI_)") + c.name + R"(","v":7.5,"f":0,)" + c.partnerTime + "}]}"));
        EXPECT_EQ(boost::atomic_load(holder)->GetDouble(), c.expected) << c.name;
        Gateway::ObjectLocator::Clear();
    }
}

// After a take-over every value with a time tag is not topical until polled again; values
// without one (set up, never polled) stay as they are.
TEST_F(LatestValues, MarkNotTopicalFlagsTheTimedValuesOnly) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto* timed = store.InitialValue(
        "AI_t", Gateway::Value::MakeAnalogEvent(2.0, 0, Gateway::Value::FromEpochMilliseconds(1700000005000)));
    auto* untimed = store.InitialValue("AI_u", Analog(3.0));
    store.MarkNotTopical();
    // The whole flag word is compared, so the marking must set this one flag and no other.
    EXPECT_EQ(boost::atomic_load(timed)->GetBits().Word(), static_cast<uint32_t>(Gateway::Value::Bitmask::NotTopical));
    EXPECT_EQ(boost::atomic_load(timed)->GetDouble(), 2.0);
    EXPECT_EQ(boost::atomic_load(untimed)->GetBits().Word(), 0u);
}

// The event a value holds is also the one its buffers took (a change, an event waiting to be
// sent or handed over): a partner's newer value and a take-over's marking put a new event in the
// holder, and what a buffer holds keeps its value, time and quality.
TEST_F(LatestValues, APartnersValueAndATakeOversMarkingLeaveTheSharedEventAsItWas) {
    for (const bool partner : {true, false}) {
        SCOPED_TRACE(partner ? "a partner's newer value" : "the take-over's marking");
        SqliteLatestValues store(nullptr, Gw::GetMainDb());
        const auto read = Gateway::Value::FromEpochMilliseconds(1700000005000);
        auto* holder = store.InitialValue(std::string("AI_shared_") + (partner ? "p" : "m"),
                                          Gateway::Value::MakeAnalogEvent(2.0, 0, read));
        // This is a second owner of the same event, as a buffer would be. If FromJson or
        // MarkNotTopical altered the event in place, the checks at the end would see the new value
        // or flag through this pointer.
        const auto buffered = Gateway::Database::LoadHolder(holder);
        if (partner) {
            store.FromJson(nlohmann::json::parse(std::string(R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[
                {"TYPE":"LATESTVALUE","id":"AI_shared_p","v":7.5,"f":2,"is_time":true,"t":1700000009000}]})")));
            EXPECT_EQ(boost::atomic_load(holder)->GetDouble(), 7.5);
        } else {
            store.MarkNotTopical();
            EXPECT_EQ(boost::atomic_load(holder)->GetBits().Word(),
                      static_cast<uint32_t>(Gateway::Value::Bitmask::NotTopical));
        }
        EXPECT_EQ(buffered->GetDouble(), 2.0);
        EXPECT_EQ(buffered->GetBits().Word(), 0u);
        EXPECT_EQ(buffered->GetTime(), read);
        Gateway::ObjectLocator::Clear();
    }
}

// A time the value cannot hold refuses the whole message: no value of it changes.
TEST_F(LatestValues, SnapshotTimesOutOfRangeRefuseTheMessage) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    auto* a = store.InitialValue("AI_a", Analog(1));
    auto* b = store.InitialValue("AI_b", Analog(2));
    // The times come as decimal and as integer numbers, since JSON allows both. The last one is a
    // single millisecond below the smallest time accepted at the end of this test.
    for (const char* t : {"-1e16", "1e16", "-10000000000000000", "253402300800000", "1e300", "-17987443200001"}) {
        const std::string text = std::string(R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[
            {"TYPE":"LATESTVALUE","id":"AI_a","v":4.5,"is_time":false,"f":2},
            {"TYPE":"LATESTVALUE","id":"AI_b","v":5.5,"is_time":true,"t":)") + t + R"(,"f":0}]})";
        EXPECT_THROW(store.FromJson(nlohmann::json::parse(text)), std::out_of_range) << t;
        // AI_a stands first in the message and is valid in itself. It keeps 1.0 only if the times
        // are checked before the first value is applied.
        EXPECT_EQ(Gateway::Database::LoadHolder(a)->GetDouble(), 1.0) << t;
        EXPECT_EQ(Gateway::Database::LoadHolder(b)->GetDouble(), 2.0) << t;
        EXPECT_FALSE(Gateway::Database::LoadHolder(b)->HasTime()) << t;
    }
    // The lower limit itself is accepted. AI_b still has no time, so even this very old time
    // replaces its value.
    store.FromJson(nlohmann::json::parse(R"({"TYPE":"LATESTVALUES_SNAPSHOT","more":false,"data":[
        {"TYPE":"LATESTVALUE","id":"AI_b","v":5.5,"is_time":true,"t":-17987443200000,"f":0}]})"));
    EXPECT_EQ(Gateway::Database::LoadHolder(b)->ToString(), "value: 5.5 flags: No flags time: 1400-01-01T00:00:00");
}

TEST_F(LatestValues, LoggingSnapshotListsTheRows) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    store.InitialValue("AI_a", Analog(1));
    store.InitialValue("AI_b", Analog(2));
    LogCapture log("Snapshots.Db.LatestValues");
    store.DoSnapshot("test");
    EXPECT_EQ(log.Count("Snapshot cause: test"), 1u);
    EXPECT_EQ(log.Lines().size(), 4u);  // cause, first result (trace), two rows
}

}  // namespace

namespace {

// Registering the values of a setup writes their rows in one transaction, not one each.
TEST_F(LatestValues, TheRowsOfRegisteredValuesAreWrittenInOneTransaction) {
    int commits = 0;
    // Returning 0 lets each commit go ahead; the hook only counts. It keeps a pointer to a local
    // variable, so it must be removed before the test ends.
    sqlite3_commit_hook(
        Gw::GetMainDb(), [](void* count) { ++*static_cast<int*>(count); return 0; }, &commits);
    {
        SqliteLatestValues store(nullptr, Gw::GetMainDb());
        for (int i = 1; i <= 1000; ++i) store.InitialValue(Id(i), Analog(i));
        // The 1000 registered rows are still waiting in memory, which is why IsChanged reports
        // true.
        EXPECT_EQ(commits, 0);
        EXPECT_TRUE(store.IsChanged());
        const auto rows = store.DoSnapshot();  // the table is read: the rows are there first
        EXPECT_EQ(rows.size(), 1000u);
        EXPECT_EQ(commits, 1);
        // More than a batch on its own is written as the batch fills.
        for (int i = 1001; i <= 1000 + static_cast<int>(SqliteLatestValues::kStartBatch); ++i) {
            store.InitialValue(Id(i), Analog(i));
        }
        // The loop registered exactly kStartBatch values, and the commit came from InitialValue
        // itself, without a Serialize or a snapshot.
        EXPECT_EQ(commits, 2);
    }
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT COUNT(*) FROM latest_values"),
              (std::vector<std::string>{std::to_string(1000 + SqliteLatestValues::kStartBatch)}));
}

// Inside a synchronisation whose commit fails the rows are written again by the next one.
TEST_F(LatestValues, RowsOfRegisteredValuesOutliveAFailedCommit) {
    SqliteLatestValues store(nullptr, Gw::GetMainDb());
    store.InitialValue("AI_a", Analog(4.5));
    auto logger = log4cxx::Logger::getLogger("test");
    sqlite3_commit_hook(Gw::GetMainDb(), [](void*) { return 1; }, nullptr);
    // Two flushes in one synchronisation: both come back.
    EXPECT_FALSE(Gw::RunInTransaction(
        [&] {
            store.Serialize(true);
            // Registered after the first flush, so the two flushes carry different rows. Keeping
            // only the latest flush for a retry would lose AI_a.
            store.InitialValue("AI_b", Analog(5.5));
            store.Serialize(true);
        },
        logger));
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_TRUE(Query(Gw::GetMainDb(), "SELECT Value FROM latest_values").empty());
    EXPECT_TRUE(store.IsChanged());
    // Neither value was touched since the failure, so both rows must come from what the store took
    // back after the rollback.
    EXPECT_TRUE(Gw::RunInTransaction([&] { store.Serialize(true); }, logger));
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT Value FROM latest_values ORDER BY ValueId"),
              (std::vector<std::string>{"4.5", "5.5"}));
}

}  // namespace
