// A full disk or a failing medium never costs stored events: a start that cannot set the
// database up keeps the files and ends as an init failure; a full disk while running holds the
// new events back until space returns.
#include "FaultyVfs.h"
#include "StartSettings.h"
#include "StorageEvents.h"
#include "StorageFixture.h"
#include "database/Events.h"
#include "runtime/Settings.h"
#include "storage/DataEventBufferSqlite.h"
#include "support/LogCapture.h"

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

using namespace lumox::test;
namespace fs = std::filesystem;
using Gateway::Database::DataEventBufferSqlite;

namespace {

int64_t StoredRows(const StorageDir& s) {
    const auto rows = QueryFile(s.DbPath(), "SELECT COUNT(*) FROM buffers");
    return rows.size() == 1 ? std::stoll(rows[0]) : -1;
}

// The synchronisation's view of one buffer.
struct SyncView {
    DataEventBufferSqlite* buffer;
    std::size_t GetPendingCount() const { return buffer->GetPendingCount(); }
    void Serialize(bool periodicOnly, uint32_t) {
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        buffer->Serialize(periodicOnly);
    }
};

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        FillStartSettings(settings, s, 0);
        // A database with stored events, as a previous run left it.
        auto context = Gw::DatabaseContext::OpenAtStart(settings);
        Exec(Gw::GetMainDb(), "INSERT INTO buffers VALUES('DI_a',1,1.0,0,0,0),('DI_a',2,0.0,0,0,0)");
    }
    void TearDown() override { settings.Clear(); }

    StorageDir s;
    Gateway::System::Settings& settings = Gateway::System::Settings::Instance();
};

TEST_F(FullDisk, AStartThatCannotSetTheDatabaseUpKeepsEveryFile) {
    struct Case {
        const char* name;
        FaultyVfs::Fault fault;
        const char* cause;  // in the error's text
    };
    for (const Case& c : {Case{"full disk", FaultyVfs::Fault::FullOnWrite, "database or disk is full"},
                          Case{"no space", FaultyVfs::Fault::NoSpaceOnWrite, "disk I/O error (no space left on device)"},
                          Case{"I/O error", FaultyVfs::Fault::IoErrorOnRead, "disk I/O error"}}) {
        SCOPED_TRACE(c.name);
        // The start has work to write: a migration this file has not seen yet.
        {
            sqlite3* db = nullptr;
            sqlite3_open(s.DbPath().c_str(), &db);
            Exec(db, "DROP INDEX IF EXISTS eventid_index_buffers; DELETE FROM migrations WHERE name='index_event_id'");
            sqlite3_close(db);
        }
        const auto sizeBefore = fs::file_size(s.DbPath());
        {
            FaultyVfs vfs;
            vfs.Set(c.fault);
            try {
                Gw::DatabaseContext::OpenAtStart(settings);
                ADD_FAILURE() << "no DbInitError";
            } catch (const Gateway::Database::DbInitError& error) {
                EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
            }
        }
        ASSERT_TRUE(fs::exists(s.DbPath()));
        ASSERT_TRUE(fs::exists(s.DbPath() + "-outputs"));
        EXPECT_GE(fs::file_size(s.DbPath()), sizeBefore);
        // With space again the next start reads every stored event.
        auto context = Gw::DatabaseContext::OpenAtStart(settings);
        EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM buffers WHERE BufferId='DI_a'"), 2);
        EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM migrations WHERE name='index_event_id'"), 1);
    }
}

TEST_F(FullDisk, DamagedFilesAreStillResetAtStart) {
    fs::remove(s.DbPath() + "-wal");
    fs::remove(s.DbPath() + "-shm");
    std::ofstream(s.DbPath(), std::ios::trunc) << std::string(4096, 'x');
    EXPECT_THROW(Gw::DatabaseContext::OpenAtStart(settings), Gateway::Database::DbCreateError);
    EXPECT_FALSE(fs::exists(s.DbPath()));
}

TEST_F(FullDisk, WhileRunningNoEventIsLostAndTheBacklogFollowsWhenSpaceReturns) {
    FaultyVfs vfs;
    auto context = Gw::DatabaseContext::OpenAtStart(settings);
    DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_b\"/>"));
    SyncView source{&buffer};
    for (uint32_t i = 0; i < 5; ++i) buffer.Push(Di(i % 2));
    context->SyncDatabase(&source, false, "test");
    ASSERT_EQ(StoredRows(s), 7);

    vfs.Set(FaultyVfs::Fault::FullOnWrite);
    for (uint32_t i = 0; i < 10; ++i) buffer.Push(Di(i % 2));
    for (int run = 0; run < 3; ++run) context->SyncDatabase(&source, false, "test");
    // What was written before stays readable; the new events wait in memory.
    EXPECT_EQ(StoredRows(s), 7);
    EXPECT_EQ(buffer.GetPendingEvents(), 10u);

    vfs.Set(FaultyVfs::Fault::None);
    context->SyncDatabase(&source, false, "test");
    EXPECT_EQ(StoredRows(s), 17);
    EXPECT_EQ(buffer.GetPendingEvents(), 0u);
    const auto ids = Query(Gw::GetMainDb(), "SELECT EventId FROM buffers WHERE BufferId='DI_b' ORDER BY EventId");
    ASSERT_EQ(ids.size(), 15u);
    EXPECT_EQ(ids.front(), "1");
    EXPECT_EQ(ids.back(), "15");
}

// A disk that stays full fails every synchronisation the same way: each error is logged once,
// naming the system's cause, and counted from then on; the first run that stores again tells
// the counts, and the events held back follow.
TEST_F(FullDisk, RepeatedFailuresAreLoggedOnceNamingTheCauseThenCounted) {
    FaultyVfs vfs;
    auto context = Gw::DatabaseContext::OpenAtStart(settings);
    DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"DI_c\"/>"));
    SyncView source{&buffer};
    lumox::test::LogCapture log;
    auto errorLines = [&] {
        std::vector<std::string> errors;
        for (const auto& line : log.Lines()) {
            if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
        }
        return errors;
    };
    vfs.Set(FaultyVfs::Fault::NoSpaceOnWrite);
    std::size_t afterFirstRun = 0;
    for (int run = 0; run < 30; ++run) {  // 10 s of runs at the default interval
        buffer.Push(Di(run % 2));
        context->SyncDatabase(&source, false, "test");
        if (run == 0) afterFirstRun = errorLines().size();
    }
    const std::vector<std::string> errors = errorLines();
    EXPECT_GE(afterFirstRun, 1u);
    EXPECT_EQ(errors.size(), afterFirstRun) << ::testing::PrintToString(errors);
    std::size_t named = 0;
    for (const auto& line : errors) named += line.find("no space left on device") != std::string::npos;
    EXPECT_GE(named, 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(StoredRows(s), 2);

    vfs.Set(FaultyVfs::Fault::None);
    context->SyncDatabase(&source, false, "test");
    EXPECT_EQ(StoredRows(s), 32);
    EXPECT_GE(log.Count("more times"), 1u) << ::testing::PrintToString(log.Lines());
    // Over: the next failure is logged again.
    const std::size_t before = log.Lines().size();
    vfs.Set(FaultyVfs::Fault::NoSpaceOnWrite);
    buffer.Push(Di(1));
    context->SyncDatabase(&source, false, "test");
    EXPECT_GT(log.Lines().size(), before);
}

// While the disk is full a buffer keeps its 50 newest events: the first drop is a warning that
// names the buffer and the event, further drops are counted with a line a minute, and the
// first run that stores again tells the count. The synchronisation's message says that events
// are dropped.
TEST_F(FullDisk, DroppedEventsAreWarnedOnceThenCountedEachMinute) {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    DataEventBufferSqlite::SetDropClock([&now] { return now; });
    struct ClockReset {
        ~ClockReset() { DataEventBufferSqlite::SetDropClock(nullptr); }
    } reset;
    FaultyVfs vfs;
    auto context = Gw::DatabaseContext::OpenAtStart(settings);
    DataEventBufferSqlite buffer(XmlConfig::XMLNodeExt("<Buffer id=\"AI_d\"/>"));
    DataEventBufferSqlite other(XmlConfig::XMLNodeExt("<Buffer id=\"DI_e\"/>"));
    SyncView source{&buffer};
    lumox::test::LogCapture log;
    const auto warnings = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : log.Lines()) n += line.rfind("WARN ", 0) == 0 && line.find(text) != std::string::npos;
        return n;
    };
    vfs.Set(FaultyVfs::Fault::NoSpaceOnWrite);
    EXPECT_EQ(DataEventBufferSqlite::DroppingBuffers(), 0u);
    // 24 s of an analog value every 100 ms, a run every 300 ms.
    for (int i = 0; i < 240; ++i) {
        buffer.Push(Ai(i));
        if (i % 3 == 2) context->SyncDatabase(&source, false, "test");
        now += std::chrono::milliseconds(100);
    }
    EXPECT_EQ(buffer.GetPendingEvents(), DataEventBufferSqlite::kPendingLimit);
    EXPECT_EQ(buffer.GetOverflowCount(), 190u);
    EXPECT_EQ(warnings("AI_d: 50 events wait to be stored: event 1 dropped - overflow"), 1u)
        << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(warnings("dropped - overflow"), 1u) << "the drops of the same minute are counted";
    EXPECT_EQ(DataEventBufferSqlite::DroppingBuffers(), 1u);
    EXPECT_NE(DataEventBufferSqlite::PendingWorkNote().find("events are being dropped: 1 event buffer keeps only its "
                                                            "50 newest events"),
              std::string::npos);
    // The synchronisation's message, from its first line on, says what the buffers do meanwhile.
    std::size_t told = 0;
    for (const auto& line : log.Lines())
        told += line.rfind("ERROR ", 0) == 0 && line.find("stays pending") != std::string::npos &&
                line.find("drops older ones") != std::string::npos;
    EXPECT_GE(told, 1u) << ::testing::PrintToString(log.Lines());

    // A minute after the first line: one line with the count of that minute.
    now += std::chrono::seconds(42);
    buffer.Push(Ai(1000));
    EXPECT_EQ(warnings("AI_d: 50 events wait to be stored: event 191 dropped - overflow (190 times in the last 61 s)"),
              1u)
        << ::testing::PrintToString(log.Lines());
    for (int i = 0; i < 5; ++i) buffer.Push(Ai(i));
    // Another buffer's first drop is its own warning.
    for (int i = 0; i < 51; ++i) other.Push(Di(i % 2));
    EXPECT_EQ(warnings("DI_e: 50 events wait to be stored: event 1 dropped - overflow"), 1u);
    EXPECT_EQ(DataEventBufferSqlite::DroppingBuffers(), 2u);
    EXPECT_NE(DataEventBufferSqlite::PendingWorkNote().find("2 event buffers keep only their 50 newest events"),
              std::string::npos);

    // Space again: the buffer's events are stored and the count not yet written is told.
    vfs.Set(FaultyVfs::Fault::None);
    context->SyncDatabase(&source, false, "test");
    EXPECT_EQ(buffer.GetPendingEvents(), 0u);
    EXPECT_EQ(warnings("AI_d: events dropped - overflow: 5 more times"), 1u) << ::testing::PrintToString(log.Lines());
    EXPECT_EQ(DataEventBufferSqlite::DroppingBuffers(), 1u);
    // The next drop is a first drop again.
    vfs.Set(FaultyVfs::Fault::NoSpaceOnWrite);
    for (int i = 0; i < 51; ++i) buffer.Push(Ai(i));
    EXPECT_EQ(warnings("dropped - overflow"), 5u) << ::testing::PrintToString(log.Lines());
}

}  // namespace
