/*
 * Checks how events travel through a DataEventBufferSqlite. A pushed event waits in memory;
 * Serialize writes waiting events to the buffers table and deletes the rows of events a reader has
 * taken, while IsEmpty fills the window that Front, Back and PopFront work on. So a reader has to
 * ask IsEmpty before it takes an entry, and again once the window runs out. The tests hold the
 * buffer's mutex around IsEmpty, PopFront, Clear and Serialize, but call Push without it. Several
 * run the write in a transaction whose commit is refused, to see that events and deletions are
 * handed back to the next run.
 */
#include "support/LogCapture.h"
#include "StorageEvents.h"
#include "StorageFixture.h"
#include "database/Events.h"
#include "storage/DataEventBufferSqlite.h"
#include "storage/SharedStatement.h"
#include "storage/SqliteLatestValues.h"
#include "storage/StoredEventCounters.h"
#include "storage/SyncTransaction.h"

#include "database/HolderAccess.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <typeinfo>

using namespace lumox::test;
using Gateway::Database::DataEventBufferSqlite;
using Gateway::Value::EventInterface;

namespace {

XmlConfig::XMLNodeExt Node(const std::string& xml) { return XmlConfig::XMLNodeExt(xml.c_str()); }

// The sequences a reader sees, removing what it read.
std::vector<uint64_t> Drain(DataEventBufferSqlite& buffer) {
    // IsEmpty is asked on each turn because it also loads the next part of the window. One load
    // brings at most 20 stored rows, so a drain of 250 rows depends on these repeated calls.
    std::vector<uint64_t> seqs;
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    while (!buffer.IsEmpty()) {
        seqs.push_back(buffer.PopFront()->GetSeq());
    }
    return seqs;
}

// Runs one full write pass, periodic events and others alike. It takes the buffer's mutex itself,
// and a std::mutex can't be locked twice by one thread, so the caller must not hold it.
void Sync(DataEventBufferSqlite& buffer) {
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    buffer.Serialize(false);
}

// Both ends are included: Range(2, 51) gives 50 sequences. A first above last gives an empty list.
std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    for (uint64_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// Gives each test its own directory with an open database context. The buffers are not handed the
// context; they are built with nothing but their XML node, so the context has to be open before
// the first buffer is made.
class SqliteBuffer : public ::testing::Test {
protected:
    void SetUp() override { context = s.Open(); }
    // The old context is destroyed before the new one is opened. Assigning s.Open() directly would
    // evaluate it first and have two contexts alive at once. The directory stays the same, so
    // stored rows survive as they would over a restart.
    void Reopen() {
        context.reset();
        context = s.Open();
    }
    // Counts rows in the table, not events still waiting in memory, so the result stays 0 until a
    // pass has written. The id goes into the SQL text as it is and must hold no quote character.
    int64_t Rows(const std::string& id) {
        return Gw::QueryInt64(("SELECT COUNT(*) FROM buffers WHERE BufferId='" + id + "'").c_str());
    }

    // Declared before the context, so it is destroyed after it: the connection is closed while the
    // directory object still exists.
    StorageDir s;
    std::unique_ptr<Gw::DatabaseContext> context;
};

TEST_F(SqliteBuffer, TypeComesFromTheId) {
    // AI_response has a code of its own although it begins like AI_x, so the special id has to be
    // told apart from the general prefix. CN is known without any suffix.
    const std::pair<const char*, int> cases[] = {
        {"DI_1", 1001}, {"AI_x", 1002}, {"CN", 1003}, {"AI_response", 1004}, {"AO_1", 1005}, {"TX_1", 1006},
    };
    for (const auto& c : cases) {
        DataEventBufferSqlite buffer(Node(std::string("<Buffer id=\"") + c.first + "\"/>"));
        EXPECT_EQ(buffer.GetTypeCode(), c.second) << c.first;
    }
    // An id of unknown type is reported once but doesn't disable the buffer: a pushed event still
    // gets sequence 1 and reaches the reader after a sync. "D" shows that the beginning of a known
    // prefix isn't enough.
    for (const char* bad : {"D", "", "XY_1"}) {
        // The capture has to exist before the buffer, as the error is logged while the buffer is
        // constructed.
        LogCapture log("Gateway.Database.DataEventBufferSqlite");
        DataEventBufferSqlite buffer(Node(std::string("<Buffer id=\"") + bad + "\"/>"));
        EXPECT_EQ(log.Count(std::string("Buffer init error. Id '") + bad + "' Error(unknown type)"), 1u) << bad;
        buffer.Push(Di(1));
        Sync(buffer);
        EXPECT_EQ(Drain(buffer), (std::vector<uint64_t>{1}));
    }
}

// Every buffer runs the same few statements: they are prepared once per connection, not per
// buffer, and a deletion of any number of rows is one statement.
TEST_F(SqliteBuffer, BuffersShareTheirStatements) {
    std::vector<std::unique_ptr<DataEventBufferSqlite>> buffers;
    for (int i = 0; i < 500; ++i) {
        buffers.push_back(
            std::make_unique<DataEventBufferSqlite>(Node("<Buffer id=\"DI_" + std::to_string(i) + "\"/>")));
        // Three events per buffer and a sync for each of the 500 buffers make the 1500 rows
        // counted below.
        for (uint32_t k = 0; k < 3; ++k) buffers.back()->Push(Di(k % 2));
        Sync(*buffers.back());
    }
    // An upper bound is enough here: statements prepared per buffer would bring the count to 500
    // or more.
    EXPECT_LE(Gw::SharedStatementCount(), 6u);
    EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM buffers"), 1500);
    // The first three buffers lose 1, 2 and 3 of their 3 rows, which leaves 2, 1 and 0. DI_3 is
    // not read and keeps 3, which shows that a shared deletion touches just the id it is run for.
    const std::vector<std::size_t> takes = {1, 2, 3};
    for (std::size_t i = 0; i < takes.size(); ++i) {
        std::lock_guard<std::mutex> lock(buffers[i]->GetMutex());
        for (std::size_t k = 0; k < takes[i]; ++k) {
            ASSERT_FALSE(buffers[i]->IsEmpty());
            buffers[i]->PopFront();
        }
    }
    // Taking an event doesn't delete its row at once; the deletion waits for the buffer's next
    // Serialize.
    for (std::size_t i = 0; i < takes.size(); ++i) Sync(*buffers[i]);
    EXPECT_EQ(Rows("DI_0"), 2);
    EXPECT_EQ(Rows("DI_1"), 1);
    EXPECT_EQ(Rows("DI_2"), 0);
    EXPECT_EQ(Rows("DI_3"), 3);
    EXPECT_LE(Gw::SharedStatementCount(), 6u);
    // A new connection prepares them anew.
    buffers.clear();
    Reopen();
    // Checked before a buffer is built on the new connection, as building one already prepares
    // statements.
    EXPECT_EQ(Gw::SharedStatementCount(), 0u);
    DataEventBufferSqlite again(Node("<Buffer id=\"DI_3\"/>"));
    EXPECT_EQ(Drain(again), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(SqliteBuffer, OverflowDropsFromThePendingQueue) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_o\"/>"));
    std::vector<Gateway::Database::Event_type> outcomes;
    buffer.mEventSignal.connect([&](const EventInterface*, Gateway::Database::Event_type t) { outcomes.push_back(t); });
    // At most 50 events can wait. The 51st push drops the oldest, sequence 1, and the numbers of
    // the others don't move, so the reader gets 2 to 51.
    for (int i = 0; i < 51; ++i) buffer.Push(Di(1));
    EXPECT_EQ(buffer.GetOverflowCount(), 1u);
    EXPECT_EQ(buffer.GetPendingEvents(), 50u);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Gateway::Database::DroppedOverflow), 1);
    EXPECT_EQ(Drain(buffer), Range(2, 51));
}

TEST_F(SqliteBuffer, EventsTakenByAReaderBeforeASyncAreNotWritten) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_r\"/>"));
    for (int i = 0; i < 3; ++i) buffer.Push(Di(1));
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        // This call has a side effect the test needs: it moves the three waiting events into the
        // window. The sync that follows then finds nothing waiting and writes no row, although no
        // event has been popped.
        EXPECT_FALSE(buffer.IsEmpty());
        EXPECT_EQ(buffer.GetQueueSize(), 3u);
    }
    Sync(buffer);
    EXPECT_EQ(Rows("DI_r"), 0);
}

TEST_F(SqliteBuffer, StoredRowsComeBackAfterARestartBeforeNewEvents) {
    {
        // The inner block destroys this buffer before the restart, so the second one can learn of
        // the events from the table alone.
        DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_x\"/>"));
        // Sequence i + 1 carries value 1 for an even i and 2 for an odd one, so sequence 1 has
        // value 1 and sequence 20 has value 2.
        for (int i = 0; i < 25; ++i) buffer.Push(Di(i % 2 ? 2 : 1, 0x4000));
        Sync(buffer);
        EXPECT_EQ(buffer.GetPendingCount(), 0u);
    }
    Reopen();
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_x\" nullCounter=\"1\"/>"));
    // The counter continues from the highest stored sequence, so the event pushed next becomes
    // number 26.
    EXPECT_EQ(buffer.GetEventCounter(), 25u);
    buffer.Push(Di(2));
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    ASSERT_FALSE(buffer.IsEmpty());
    // One load brings 20 of the 25 stored rows. The new event is not counted, as it must not
    // overtake the rows still in the table.
    EXPECT_EQ(buffer.GetQueueSize(), 20u);
    EXPECT_EQ(buffer.Front()->GetSeq(), 1u);
    EXPECT_EQ(buffer.Front()->GetValue().GetUnsigned(), 1u);
    EXPECT_EQ(buffer.Front()->GetBits().Word(), 0x4000u);
    // The last entry of the first load is sequence 20, pushed with i = 19, hence the value 2.
    EXPECT_EQ(buffer.Back()->GetValue().GetUnsigned(), 2u);
    for (int i = 0; i < 20; ++i) buffer.PopFront();
    // The window is used up, and this call loads the remaining 5 rows. There would be room for the
    // new event as well, but it stays out until the stored rows have been read.
    ASSERT_FALSE(buffer.IsEmpty());
    EXPECT_EQ(buffer.GetQueueSize(), 5u);
    EXPECT_EQ(buffer.Front()->GetSeq(), 21u);
    for (int i = 0; i < 5; ++i) buffer.PopFront();
    // With no stored row left to load, this call turns to the waiting events and finds number 26.
    ASSERT_FALSE(buffer.IsEmpty());
    EXPECT_EQ(buffer.Front()->GetSeq(), 26u);
    buffer.PopFront();
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST_F(SqliteBuffer, NewEventsNeverCollideWithStoredRows) {
    {
        DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_n\" nullCounter=\"1\"/>"));
        for (int i = 0; i < 4; ++i) buffer.Push(Di(1));
        Sync(buffer);
    }
    Reopen();
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_n\" nullCounter=\"1\"/>"));
    // BufferId and EventId together are the primary key of the table, so numbering from 1 again
    // would clash with the stored rows 1 to 4. The two new events become 5 and 6.
    buffer.Push(Di(2));
    buffer.Push(Di(2));
    Sync(buffer);
    EXPECT_EQ(Rows("DI_n"), 6);
    EXPECT_EQ(Drain(buffer), Range(1, 6));
}

// Buffers built while the stored counters of the table are read once for all of them number
// on exactly as those that query the table each, and run no query of their own.
TEST_F(SqliteBuffer, CountersReadOnceForAllBuffersContinueAfterTheStoredRows) {
    {
        DataEventBufferSqlite four(Node("<Buffer id=\"DI_four\"/>"));
        DataEventBufferSqlite two(Node("<Buffer id=\"AI_two\"/>"));
        for (int i = 0; i < 4; ++i) four.Push(Di(1));
        for (int i = 0; i < 2; ++i) two.Push(Di(1));
        Sync(four);
        Sync(two);
    }
    // Nothing is pushed or popped inside the loop, so both rounds start from the same stored rows:
    // 4 for DI_four and 2 for AI_two.
    for (bool together : {false, true}) {
        Reopen();
        LogCapture log("Gateway.Database.DataEventBufferSqlite.Sql");
        // The buffers aren't passed this object; it just has to be alive while they are
        // constructed, so it is declared ahead of them. Both it and the buffers are gone before
        // the next round reopens the database.
        std::optional<Gw::StoredEventCounters> counters;
        if (together) counters.emplace(Gw::GetMainDb());
        DataEventBufferSqlite four(Node("<Buffer id=\"DI_four\"/>"));
        DataEventBufferSqlite two(Node("<Buffer id=\"AI_two\"/>"));
        // An id without stored rows starts at 0 and logs nothing, which is why two lines are
        // expected for three buffers.
        DataEventBufferSqlite none(Node("<Buffer id=\"DI_none\"/>"));
        EXPECT_EQ(four.GetEventCounter(), 4u) << together;
        EXPECT_EQ(two.GetEventCounter(), 2u) << together;
        EXPECT_EQ(none.GetEventCounter(), 0u) << together;
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"INFO DI_four set event counter to 4",
                                                         "INFO AI_two set event counter to 2"}))
            << together;
        // Four statements every buffer shares; the counter query only without the counters.
        EXPECT_EQ(Gw::SharedStatementCount(), together ? 4u : 5u);
        EXPECT_EQ(Rows("DI_four"), 4);
    }
}

TEST_F(SqliteBuffer, PeriodicOnlyWritesPeriodicEventsAndKeepsTheOthers) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"AI_p\"/>"));
    // This event has no flag set, so the periodic-only pass must leave it waiting and write no
    // row.
    buffer.Push(Gateway::Value::MakeAnalogEvent(1.5, 0, boost::posix_time::not_a_date_time));
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.Serialize(true);
    }
    EXPECT_EQ(Rows("AI_p"), 0);
    EXPECT_EQ(buffer.GetPendingEvents(), 1u);
    // The flag 0x4000 makes this event one that the periodic-only pass writes. Afterwards there is
    // one row, and the earlier event is still the one that waits.
    buffer.Push(Gateway::Value::MakeAnalogEvent(2.5, 0x4000, boost::posix_time::not_a_date_time));
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.Serialize(true);
    }
    EXPECT_EQ(Rows("AI_p"), 1);
    EXPECT_EQ(buffer.GetPendingEvents(), 1u);
}

TEST_F(SqliteBuffer, OutputBuffersNeverTouchTheTable) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DO_1\"/>"));
    buffer.Push(Di(2));
    // The sync must neither write the event nor take it out of memory, as the reader still gets it
    // afterwards.
    Sync(buffer);
    EXPECT_EQ(Rows("DO_1"), 0);
    EXPECT_EQ(Drain(buffer), (std::vector<uint64_t>{1}));
    // No row was stored, so taking the event leaves no deletion to be done.
    EXPECT_EQ(buffer.GetPendingDeletions(), 0u);
}

TEST_F(SqliteBuffer, RemovedEventsAreDeletedInBatchesOfAHundred) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_d\"/>"));
    // The pushes go in rounds of 50 because no more than that can wait; each sync empties the
    // queue before the next round, and no event is lost to overflow.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 50; ++i) buffer.Push(Di(1));
        Sync(buffer);
    }
    EXPECT_EQ(Rows("DI_d"), 250);
    EXPECT_EQ(Drain(buffer).size(), 250u);
    // Draining leaves 250 deletions pending. One pass handles up to 100 of them, so the row count
    // goes from 250 to 150, 50 and 0.
    for (int64_t left : {150, 50, 0}) {
        Sync(buffer);
        EXPECT_EQ(Rows("DI_d"), left);
    }
    EXPECT_EQ(buffer.GetPendingCount(), 0u);
}

TEST_F(SqliteBuffer, ClearDeletesEveryRowOfTheId) {
    // A second buffer with one row, to show that clearing by id leaves the rows of other ids
    // alone.
    DataEventBufferSqlite other(Node("<Buffer id=\"DI_other\"/>"));
    other.Push(Di(1));
    Sync(other);
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_c\"/>"));
    for (int i = 0; i < 5; ++i) buffer.Push(Di(1));
    Sync(buffer);
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        // Loads the five rows into the window; the result isn't needed, but PopFront needs an
        // entry to take.
        buffer.IsEmpty();
        buffer.PopFront();
        buffer.Clear();
        // The rows are still in the table at this point, since no sync has run after Clear. The
        // buffer must not load them into the window again.
        EXPECT_TRUE(buffer.IsEmpty());
    }
    Sync(buffer);
    EXPECT_EQ(Rows("DI_c"), 0);
    EXPECT_EQ(Rows("DI_other"), 1);
    // One deletion is still counted after this sync, though the id has no rows left.
    EXPECT_EQ(buffer.GetPendingDeletions(), 1u);
    // Clear doesn't restart the numbering: five events were pushed before, so this one is number
    // 6.
    buffer.Push(Di(1));
    EXPECT_EQ(Drain(buffer), (std::vector<uint64_t>{6}));
}

TEST_F(SqliteBuffer, AFailedCommitLeavesEventsAndDeletionsToTheNextRun) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_f\"/>"));
    for (int i = 0; i < 4; ++i) buffer.Push(Di(1));
    Sync(buffer);
    {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.IsEmpty();
        buffer.PopFront();
        buffer.PopFront();
    }
    // State before the refused commit: rows 1 to 4 in the table, deletions of 1 and 2 pending, and
    // events 5 to 7 waiting.
    for (int i = 0; i < 3; ++i) buffer.Push(Di(2));
    // SQLite turns a commit into a rollback when its commit hook returns a non-zero value. This
    // makes the commit fail after the buffer's own statements have succeeded.
    auto refuse = [](void*) { return 1; };
    sqlite3_commit_hook(Gw::GetMainDb(), refuse, nullptr);
    const bool committed = Gw::RunInTransaction([&] { Sync(buffer); }, log4cxx::Logger::getLogger("test"));
    // The hook belongs to the connection and would refuse the second run as well if it stayed.
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_FALSE(committed);
    // The table is back at its four rows, and the buffer again counts the 3 events and 2 deletions
    // it had handed to the failed pass. Without that the events would be lost and the two rows
    // would come back after a restart.
    EXPECT_EQ(Rows("DI_f"), 4);
    EXPECT_EQ(buffer.GetPendingEvents(), 3u);
    EXPECT_EQ(buffer.GetPendingDeletions(), 2u);
    EXPECT_TRUE(Gw::RunInTransaction([&] { Sync(buffer); }, log4cxx::Logger::getLogger("test")));
    // 4 stored rows less 2 deleted plus 3 written make 5.
    EXPECT_EQ(Rows("DI_f"), 5);
    EXPECT_EQ(buffer.GetPendingCount(), 0u);
    EXPECT_EQ(Drain(buffer), (std::vector<uint64_t>{3, 4, 5, 6, 7}));
}

TEST_F(SqliteBuffer, ReceivedPushesGoToTheWindowOnly) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_s\" sync=\"\"/>"));
    std::vector<std::string> sent;
    buffer.SetSyncCallback([&](const std::string& text) { sent.push_back(text); });
    // The received eid becomes the event's sequence and moves the counter to 9. The entry is in
    // the window at once, without a call to IsEmpty, and so the sync has nothing to write.
    buffer.FromJsonString(R"({"SUBTYPE":"Push","TYPE":"BUFF_EVT","bid":"DI_s","eid":9,"f":0,"is_time":false,"v":true})");
    EXPECT_EQ(buffer.GetQueueSize(), 1u);
    EXPECT_EQ(buffer.GetEventCounter(), 9u);
    Sync(buffer);
    EXPECT_EQ(Rows("DI_s"), 0);
    buffer.FromJsonString(R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"DI_s","eid":9})");
    EXPECT_EQ(buffer.GetQueueSize(), 0u);
    // One message was sent in all: the erase is passed on through the callback in the same text,
    // while the push was not.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"SUBTYPE":"Erase","TYPE":"BUFF_EVT","bid":"DI_s","eid":9})");
}

}  // namespace

namespace {

// The object database as the synchronisation sees it: one buffer and the main latest values.
struct ObjectsSource : Gw::SyncSource {
    ObjectsSource(DataEventBufferSqlite& b, Gateway::Value::SqliteLatestValues& v) : buffer(b), values(v) {}
    // Changed latest values count as one, however many there are. The mutex can be locked in this
    // const method because the buffer is held by reference.
    std::size_t GetPendingCount() const override {
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        return buffer.GetPendingCount() + (values.IsChanged() ? 1 : 0);
    }
    // Both arguments are ignored, and a full write is done each time. The latest values are
    // written before the buffer's mutex is taken, so it is held just for the buffer's own part.
    void Serialize(bool, uint32_t) override {
        values.Serialize(false);
        std::lock_guard<std::mutex> lock(buffer.GetMutex());
        buffer.Serialize(false);
    }
    // Both members are references, so the buffer and the values have to outlive the source.
    DataEventBufferSqlite& buffer;
    Gateway::Value::SqliteLatestValues& values;
};

TEST_F(SqliteBuffer, AFailedSyncCommitLeavesEventsDeletionsAndLatestValuesToTheNextRun) {
    // The locator is static and outlives a single test, so it is cleared at both ends to keep
    // holders from passing between tests.
    Gateway::ObjectLocator::Clear();
    DataEventBufferSqlite buffer(Node("<Buffer id=\"DI_all\"/>"));
    Gateway::Value::SqliteLatestValues values(nullptr, Gw::GetMainDb());
    auto* holder = values.InitialValue("DI_all_value", Di(1));
    ObjectsSource source(buffer, values);
    for (int i = 0; i < 3; ++i) buffer.Push(Di(1));
    // This pass commits and sets the starting point: rows 1 to 3 and the latest value 1.
    context->SyncDatabase(&source, false, "periodic");
    Drain(buffer);  // three deletions pending
    buffer.Push(Di(2));
    // Changes the latest value from 1 to 2, so the refused pass has an event, three deletions and
    // a value to give back.
    Gateway::Database::StoreHolder(holder, Di(2));

    LogCapture log("Gw.Db.Sync");
    sqlite3_commit_hook(Gw::GetMainDb(), [](void*) { return 1; }, nullptr);
    context->SyncDatabase(&source, false, "periodic");
    sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
    EXPECT_GE(log.Count("rolled back"), 1u);
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT EventId FROM buffers ORDER BY EventId"),
              (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT Value FROM latest_values"), (std::vector<std::string>{"1.0"}));
    EXPECT_EQ(buffer.GetPendingEvents(), 1u);
    EXPECT_EQ(buffer.GetPendingDeletions(), 3u);
    // The change mark has to be set again after the rollback; otherwise the next pass would skip
    // the value and the table would keep 1.0.
    EXPECT_TRUE(values.IsChanged());

    // The same pass without the hook makes up for everything: rows 1 to 3 go, event 4 is written,
    // and the value becomes 2.0.
    context->SyncDatabase(&source, false, "periodic");
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT EventId FROM buffers ORDER BY EventId"), (std::vector<std::string>{"4"}));
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT Value FROM latest_values"), (std::vector<std::string>{"2.0"}));
    EXPECT_EQ(source.GetPendingCount(), 0u);
    Gateway::ObjectLocator::Clear();
}

}  // namespace

namespace {

// What a reader can tell of an event.
std::string Seen(const EventInterface& event) {
    // Events are compared as text so that a NaN value matches itself, which == on doubles would
    // deny. The type name is included to tell a command from an input event with the same numbers.
    std::ostringstream text;
    text << event.GetObjectType() << " " << event.GetRawDouble() << " u" << event.GetUnsigned() << " nan"
         << event.IsNan() << " bits" << event.GetBits().Word() << " " << boost::posix_time::to_iso_string(event.GetTime()) << " src"
         << int(event.GetSource()) << " filter" << event.HasResponseFilter() << " " << typeid(event).name();
    return text.str();
}

}  // namespace

// An event waiting for the window (held as its numbers while it waits) reaches the reader as
// it was pushed, whatever its kind, value, flags, time and source; a command waits whole.
TEST_F(SqliteBuffer, AWaitingEventReachesTheReaderAsItWasPushed) {
    using namespace Gateway::Value;
    // The time has microseconds, so a loss of precision while the event waits would show.
    const auto t = boost::posix_time::time_from_string("2026-03-04 05:06:07.123456");
    // There is no filter object at this address. The pointer may be carried along and compared,
    // but not followed.
    Gateway::Filter::FilterInterface* way = reinterpret_cast<Gateway::Filter::FilterInterface*>(0x1000);
    // No sync runs in this test, so the entries come from the waiting queue and not from table
    // rows. The list includes special times, a NaN, a value far beyond the range of a float and a
    // negative counter.
    std::vector<boost::shared_ptr<EventInterface>> pushed = {
        MakeDigitalInputEvent(0, 0, t),
        MakeDigitalInputEvent(3, Bitmask::Invalid | Bitmask::NotTopical, t),
        MakeDigitalInputEvent(2, 0, boost::posix_time::ptime(boost::posix_time::not_a_date_time)),
        MakeAnalogEvent(-1.25e300, Bitmask::Overflow, t),
        MakeAnalogEvent(std::nan(""), 0, boost::posix_time::ptime(boost::posix_time::pos_infin)),
        MakeCounterEvent(-294967296, Bitmask::Periodical, t),  // 4 000 000 000 unsigned
        boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), 0, t, way),
        boost::make_shared<AnalogControlEvent>(AnalogValueImpl(7.5), 0, t),
    };
    pushed[3]->SetSource(2);
    pushed[0]->SetSource(-1);
    DataEventBufferSqlite buffer(Node("<Buffer id=\"AI_w\"/>"));
    LogCapture quiet("Gateway.Database.DataEventBufferSqlite");
    for (const auto& event : pushed) buffer.Push(event);
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        ASSERT_FALSE(buffer.IsEmpty()) << i;
        const auto entry = buffer.PopFront();
        EXPECT_EQ(entry->GetSeq(), i + 1);
        EXPECT_FALSE(entry->IsAcknowledged());
        EXPECT_EQ(Seen(*entry->GetEvent()), Seen(*pushed[i])) << i;
        // An event with a response filter has to come back as the very object that was pushed, not
        // as an equal copy.
        if (pushed[i]->HasResponseFilter()) {
            EXPECT_EQ(entry->GetEvent(), pushed[i]) << i;
        }
    }
}

// A pass that writes only periodic events leaves the others waiting in their order and as they
// were pushed, those held as their numbers and those held whole alike.
TEST_F(SqliteBuffer, APeriodicOnlyPassKeepsTheOtherEventsAsTheyWerePushed) {
    using namespace Gateway::Value;
    const auto t = boost::posix_time::time_from_string("2026-03-04 05:06:07.123456");
    // The position gives the sequence, 1 to 7. Numbers 2 and 5 are periodic, and 3 and 6 are
    // commands, so the pass has to pick events from between both kinds that stay.
    std::vector<boost::shared_ptr<EventInterface>> pushed = {
        MakeAnalogEvent(1.5, 0, t),
        MakeAnalogEvent(2.5, Bitmask::Periodical, t),
        boost::make_shared<AnalogControlEvent>(AnalogValueImpl(7.5), 0, t),
        MakeAnalogEvent(-3.25, Bitmask::Invalid, t),
        MakeAnalogEvent(4.5, Bitmask::Periodical | Bitmask::Overflow, t),
        boost::make_shared<AnalogControlEvent>(AnalogValueImpl(8.5), Bitmask::Invalid, t),
        MakeAnalogEvent(5.5, 0, t),
    };
    pushed[3]->SetSource(2);
    DataEventBufferSqlite buffer(Node("<Buffer id=\"AI_k\"/>"));
    LogCapture quiet("Gateway.Database.DataEventBufferSqlite");
    for (const auto& event : pushed) buffer.Push(event);
    EXPECT_TRUE(Gw::RunInTransaction(
        [&] {
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            buffer.Serialize(true);
        },
        log4cxx::Logger::getLogger("test")));
    EXPECT_EQ(Rows("AI_k"), 2);
    EXPECT_EQ(buffer.GetPendingEvents(), 5u);
    // Stored rows are read before the events that still wait.
    std::lock_guard<std::mutex> lock(buffer.GetMutex());
    // Numbers 2 and 5 come first because they are now rows in the table; the five others follow in
    // the order of their pushes.
    for (const uint64_t seq : {2, 5, 1, 3, 4, 6, 7}) {
        ASSERT_FALSE(buffer.IsEmpty()) << seq;
        const auto entry = buffer.PopFront();
        ASSERT_EQ(entry->GetSeq(), seq);
        const auto& event = pushed[seq - 1];
        // A stored event is rebuilt from its row, which has no column for the source, so just its
        // value is compared.
        if ((event->GetBits().Word() & Bitmask::Periodical) != 0) {
            EXPECT_EQ(entry->GetDouble(), event->GetDouble()) << seq;
            continue;
        }
        EXPECT_EQ(Seen(*entry->GetEvent()), Seen(*event)) << seq;
        // typeid looks at the object behind the pointer and so finds its dynamic type. A command
        // must be the same object that was pushed.
        if (typeid(*event) == typeid(AnalogControlEvent)) {
            EXPECT_EQ(entry->GetEvent(), event) << seq;
        }
    }
    EXPECT_TRUE(buffer.IsEmpty());
}

// Whatever the distance between the sequences of the waiting events (a partner's numbering taken
// over, a long run without a reader), each reaches the reader with its own sequence and value,
// also when a refused commit gives events back in front of later ones.
TEST_F(SqliteBuffer, WaitingEventsKeepTheirSequencesHoweverFarApart) {
    // This is 4 194 304. The second case has ids on both sides of it, and the last one goes down
    // from three times that value to 5, so ids need not rise.
    constexpr uint64_t kFar = uint64_t{1} << 22;
    struct Case {
        const char* name;
        std::vector<uint64_t> before;  // taken with these ids, then a refused sync pass
        std::vector<uint64_t> after;   // then these
    } cases[] = {
        {"close", {1, 2, 3}, {4, 5}},
        {"across the offset range", {kFar - 2, kFar - 1}, {kFar, kFar + 1, 2 * kFar + 3}},
        {"far apart", {7}, {7 + kFar, 7 + 3 * kFar, uint64_t{1} << 40}},
        {"lower than the first", {3 * kFar}, {2 * kFar, 5, 3 * kFar + 1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataEventBufferSqlite buffer(Node("<Buffer id=\"AI_far" + std::to_string(n++) + "\"/>"));
        std::map<uint64_t, double> values;
        auto take = [&](uint64_t id) {
            // The value is derived from the id, for example 304.25 for 4 194 304, and differs
            // between the ids of one case. A sequence paired with the wrong event would therefore
            // show.
            values[id] = static_cast<double>(id % 1000) + 0.25;
            // Unlike Push, PushWithId is called with the mutex already held.
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            buffer.PushWithId(Gateway::Value::MakeAnalogEvent(values[id], 0, {}), id);
        };
        for (uint64_t id : c.before) take(id);
        // The later events arrive while the pass that took the earlier ones is open.
        auto refuse = [](void*) { return 1; };
        sqlite3_commit_hook(Gw::GetMainDb(), refuse, nullptr);
        EXPECT_FALSE(Gw::RunInTransaction(
            [&] {
                // The sync hands the earlier events to the open transaction, so none is waiting
                // when the later ones arrive. The refused commit then has to put them back in
                // front.
                Sync(buffer);
                EXPECT_EQ(buffer.GetPendingEvents(), 0u);
                for (uint64_t id : c.after) take(id);
            },
            log4cxx::Logger::getLogger("test")));
        sqlite3_commit_hook(Gw::GetMainDb(), nullptr, nullptr);
        ASSERT_EQ(buffer.GetPendingEvents(), c.before.size() + c.after.size());
        std::vector<std::pair<uint64_t, double>> seen;
        {
            std::lock_guard<std::mutex> lock(buffer.GetMutex());
            while (!buffer.IsEmpty()) {
                const auto entry = buffer.PopFront();
                seen.emplace_back(entry->GetSeq(), entry->GetDouble());
            }
        }
        // The expected order is that of arrival and not of the numbers: the last case gives
        // 12582912, 8388608, 5 and 12582913.
        std::vector<std::pair<uint64_t, double>> expected;
        for (uint64_t id : c.before) expected.emplace_back(id, values[id]);
        for (uint64_t id : c.after) expected.emplace_back(id, values[id]);
        EXPECT_EQ(seen, expected);
    }
}

// A buffer no reader has looked at yet shows an empty window of its own: walking, erasing and
// clearing it find nothing, and entries another buffer takes never show in it.
TEST_F(SqliteBuffer, AnUnreadBufferShowsAnEmptyWindowOfItsOwn) {
    DataEventBufferSqlite unread(Node("<Buffer id=\"AI_u1\"/>"));
    DataEventBufferSqlite read(Node("<Buffer id=\"AI_u2\"/>"));
    read.Push(Gateway::Value::MakeAnalogEvent(1.5, 0, {}));
    {
        std::lock_guard<std::mutex> lock(read.GetMutex());
        ASSERT_FALSE(read.IsEmpty());
        EXPECT_EQ(read.GetQueueSize(), 1u);
    }
    std::lock_guard<std::mutex> lock(unread.GetMutex());
    // IsEmpty has not been called on this buffer yet, so the calls up to Clear work on a window
    // that was never loaded.
    EXPECT_EQ(unread.GetQueueSize(), 0u);
    EXPECT_TRUE(unread.Begin() == unread.End());
    // Sequence 1 does exist in the other buffer's window; here it must not be found.
    EXPECT_TRUE(unread.EraseById(1) == unread.End());
    unread.Clear();
    EXPECT_TRUE(unread.IsEmpty());
    EXPECT_TRUE(unread.Begin() == unread.End());
    EXPECT_EQ(read.GetQueueSize(), 1u);
    EXPECT_EQ(read.Front()->GetDouble(), 1.5);
}

// The event an overflow drops is told as the entry a reader would have seen: its value and its
// sequence.
TEST_F(SqliteBuffer, TheDroppedEventIsToldWithItsValueAndSequence) {
    DataEventBufferSqlite buffer(Node("<Buffer id=\"AI_d\"/>"));
    std::vector<std::string> dropped;
    // The signal also reports other outcomes, so they are filtered out first. For a drop the event
    // has to be a DataAcknowledgement, as a plain event carries no sequence to report.
    buffer.mEventSignal.connect([&](const EventInterface* event, Gateway::Database::Event_type t) {
        if (t != Gateway::Database::DroppedOverflow) return;
        const auto* entry = dynamic_cast<const Gateway::Value::DataAcknowledgement*>(event);
        ASSERT_NE(entry, nullptr);
        dropped.push_back(std::to_string(entry->GetSeq()) + " " + std::to_string(entry->GetDouble()));
    });
    // 52 pushes are two more than can wait, so the events with i = 0 and i = 1 are dropped:
    // sequence 1 with 0.5 and sequence 2 with 1.5.
    for (int i = 0; i < 52; ++i) buffer.Push(Gateway::Value::MakeAnalogEvent(i + 0.5, 0, {}));
    EXPECT_EQ(dropped, (std::vector<std::string>{"1 0.500000", "2 1.500000"}));
}
