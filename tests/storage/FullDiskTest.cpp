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

#include <boost/any.hpp>

#include <gtest/gtest.h>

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
    };
    for (const Case& c : {Case{"full disk", FaultyVfs::Fault::FullOnWrite},
                          Case{"I/O error", FaultyVfs::Fault::IoErrorOnRead}}) {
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
            EXPECT_THROW(Gw::DatabaseContext::OpenAtStart(settings), Gateway::Database::DbInitError);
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

}  // namespace
