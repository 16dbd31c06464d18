/*
 * Checks how a database context sets up its two SQLite files, the main one and the one for
 * outputs: schema, migrations, connection settings, and which files survive a start. Many tests
 * open a context in an inner block, let it close, and then look at the files by path; settings
 * that belong to a connection are asked through GetMainDb and GetOutputsDb while the context is
 * still open. The rest covers the query helpers and the exceptions that tell a failed open, a
 * failed set-up and a failed query apart.
 */
#include "support/LogCapture.h"
#include "StartSettings.h"
#include "StorageFixture.h"
#include "runtime/Settings.h"
#include "storage/Sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace lumox::test;

namespace {

// Creates the file or replaces its content with one character. The directory has to exist, as a
// stream doesn't create it.
void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(SqliteSchema, NewFilesGetTheFullSchemaAndBothMigrations) {
    StorageDir s;
    {
        auto context = s.Open();
    }
    // The CREATE statements are compared as SQLite keeps them, text for text, so even a changed
    // space in the schema fails the test. Columns of a row are joined with "|".
    const auto tables = QueryFile(s.DbPath(), "SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name");
    const std::vector<std::string> expected{
        "buffers|CREATE TABLE buffers(BufferId TEXT NOT NULL,EventId INTEGER NOT NULL,Value REAL,Bitmask "
        "INTEGER,TimestampMicrosec INTEGER,Ack INTEGER,PRIMARY KEY(BufferId, EventId))",
        "latest_values|CREATE TABLE latest_values(ValueId VARCHAR(50), Value DOUBLE, Bitmask INT, "
        "TimestampMicrosec INTEGER,PRIMARY KEY (ValueId))",
        "migrations|CREATE TABLE migrations(name VARCHAR(50), PRIMARY KEY (name))",
        "opc_ua_history|CREATE TABLE opc_ua_history(BufferId VARCHAR(50), EventId INT, Value DOUBLE, Bitmask INT, "
        "TimestampMicrosec INTEGER, Ack TINYINT,PRIMARY KEY (BufferId, EventId))",
    };
    EXPECT_EQ(tables, expected);
    // Indexes that SQLite makes by itself for a primary key have no SQL text, so this condition
    // leaves them out.
    const auto indexes = QueryFile(
        s.DbPath(), "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name");
    EXPECT_EQ(indexes, (std::vector<std::string>{"eventid_index_buffers|buffers", "eventid_index_opcua|opc_ua_history",
                                                 "idx_buffers_bufid_ts|buffers",
                                                 "timestamp_index_opcua|opc_ua_history"}));
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT name FROM migrations ORDER BY name"),
              (std::vector<std::string>{"index_event_id", "opc_ua_history_new_table"}));
    EXPECT_EQ(QueryFile(s.DbPath() + "-outputs", "SELECT name FROM sqlite_master WHERE type='table'"),
              (std::vector<std::string>{"latest_values"}));
    // WAL mode and page size are stored in the file itself, so they can still be read after the
    // context has closed.
    EXPECT_EQ(QueryFile(s.DbPath(), "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
    EXPECT_EQ(QueryFile(s.DbPath(), "PRAGMA page_size"), (std::vector<std::string>{"512"}));
}

// The connection settings are made whatever the log level; only their reports depend on it.
TEST(SqliteSchema, SettingsAreMadeAtEveryLogLevel) {
    for (const log4cxx::LevelPtr& level : {log4cxx::Level::getWarn(), log4cxx::Level::getError(), log4cxx::Level::getOff()}) {
        SCOPED_TRACE(level->toString());
        // The capture sets the level before the context opens, so the whole start runs at that
        // level.
        LogCapture log("Gw.Db", level);
        StorageDir s;
        auto context = s.Open();
        EXPECT_EQ(Gw::RunCommand("PRAGMA main.journal_mode", Gw::GetMainDb()), "DB Query 'PRAGMA main.journal_mode' result: wal");
        EXPECT_EQ(Gw::RunCommand("PRAGMA main.journal_mode", Gw::GetOutputsDb()),
                  "DB Query 'PRAGMA main.journal_mode' result: wal");
        // The synchronous setting belongs to a connection and isn't stored in the file, so it has
        // to be asked through the open handles. The two differ: 1 is NORMAL for the main file, 3
        // is EXTRA for the outputs.
        EXPECT_EQ(Gw::RunCommand("PRAGMA main.synchronous", Gw::GetMainDb()), "DB Query 'PRAGMA main.synchronous' result: 1");
        EXPECT_EQ(Gw::RunCommand("PRAGMA main.synchronous", Gw::GetOutputsDb()),
                  "DB Query 'PRAGMA main.synchronous' result: 3");
        EXPECT_EQ(QueryFile(s.DbPath(), "PRAGMA page_size"), (std::vector<std::string>{"512"}));
        EXPECT_EQ(QueryFile(s.DbPath() + "-outputs", "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
        EXPECT_EQ(log.Count("DB Query"), 0u);
    }
}

// At INFO the report of each handle's settings goes out one log line per setting, each naming its
// handle, as every other line of the database's start does: no log line holds a second line, and
// nothing of it reaches the standard output or error without the logger.
TEST(SqliteSchema, TheSettingsReportIsOneLogLinePerSettingAndNothingBare) {
    LogCapture log("Gw.Db", log4cxx::Level::getInfo());
    StorageDir s;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        auto context = s.Open();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("PRAGMA"), std::string::npos) << out;
    EXPECT_EQ(err.find("PRAGMA"), std::string::npos) << err;
    std::map<std::string, std::size_t> reported;
    for (const std::string& message : log.Messages()) {
        if (message.find("DB Query") == std::string::npos) continue;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        // Searching backwards from position 0 tests whether the message starts with this text, so
        // the handle's name has to come first.
        if (message.rfind("main handle: DB Query 'PRAGMA ", 0) == 0) ++reported["main"];
        if (message.rfind("outputs handle: DB Query 'PRAGMA ", 0) == 0) ++reported["outputs"];
    }
    // A handle without reports gets a count of 0 from the map and fails here.
    EXPECT_GE(reported["main"], 5u);
    EXPECT_GE(reported["outputs"], 5u);
}

TEST(SqliteSchema, MigrationsRunOnAnExistingFileThatLacksThem) {
    StorageDir s;
    {
        // Builds a main file by hand that has the buffers table and one row but no migrations
        // table, so opening it must run both migrations and keep the row.
        sqlite3* db = nullptr;
        sqlite3_open(s.DbPath().c_str(), &db);
        Exec(db,
             "CREATE TABLE buffers(BufferId TEXT NOT NULL,EventId INTEGER NOT NULL,Value REAL,Bitmask "
             "INTEGER,TimestampMicrosec INTEGER,Ack INTEGER,PRIMARY KEY(BufferId, EventId));"
             "INSERT INTO buffers VALUES('DI_a',1,2.0,0,0,0);");
        sqlite3_close(db);
        // The outputs file exists as well but has no latest_values. The table must be added to it,
        // not just to a newly created file.
        sqlite3_open((s.DbPath() + "-outputs").c_str(), &db);
        Exec(db, "CREATE TABLE keep(x);");
        sqlite3_close(db);
    }
    {
        auto context = s.Open();
    }
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT name FROM migrations ORDER BY name"),
              (std::vector<std::string>{"index_event_id", "opc_ua_history_new_table"}));
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT COUNT(*) FROM opc_ua_history"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT BufferId, EventId FROM buffers"), (std::vector<std::string>{"DI_a|1"}));
    EXPECT_EQ(QueryFile(s.DbPath() + "-outputs", "SELECT COUNT(*) FROM latest_values"),
              (std::vector<std::string>{"0"}));
}

// Which files survive a start-up, by what is present beforehand.
struct FileCase {
    const char* name;
    bool main;
    bool outputs;
    // The first four flags describe the start, with a file at DeletePath as the request to delete;
    // the last two say whose rows must still be there afterwards.
    bool deleteRequest;
    bool force;
    bool mainRowsKept;
    bool outputsRowsKept;
};

class SqliteFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(SqliteFiles, AreDeletedOnlyOnRequestOrByForce) {
    const FileCase& c = GetParam();
    StorageDir s;
    {
        auto context = s.Open();
        // One row in each file serves as a marker: a count of 1 later means that the file was
        // kept, 0 that it was created anew.
        Exec(Gw::GetMainDb(), "INSERT INTO buffers VALUES('DI_a',1,2.0,0,0,0)");
        Exec(Gw::GetOutputsDb(), "INSERT INTO latest_values VALUES('DO_a',2.0,0,0)");
    }
    if (!c.main) {
        fs::remove(s.DbPath());
        // The WAL and its index belong to the main file and go with it, so nothing of the old
        // content is left beside the new file. Removing a file that isn't there is no error.
        fs::remove(s.DbPath() + "-wal");
        fs::remove(s.DbPath() + "-shm");
    }
    if (!c.outputs) {
        fs::remove(s.DbPath() + "-outputs");
    }
    if (c.deleteRequest) {
        Touch(s.DeletePath());
    }
    ContextOptions options;
    options.force = c.force;
    {
        auto context = s.Open(options);
    }
    // A recreated file has its tables again, so the query gives 0 and doesn't fail.
    EXPECT_EQ(QueryFile(s.DbPath(), "SELECT COUNT(*) FROM buffers"),
              (std::vector<std::string>{c.mainRowsKept ? "1" : "0"}));
    EXPECT_EQ(QueryFile(s.DbPath() + "-outputs", "SELECT COUNT(*) FROM latest_values"),
              (std::vector<std::string>{c.outputsRowsKept ? "1" : "0"}));
    // The request is used up by the start that obeys it; if the file stayed, the next start would
    // delete the databases again.
    EXPECT_FALSE(fs::exists(s.DeletePath()));
}

// A missing file doesn't cost the other one its rows, whereas a request or force empties both. The
// names become part of the test names, for which GoogleTest allows letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteFiles,
    ::testing::Values(FileCase{"both_present", true, true, false, false, true, true},
                      FileCase{"outputs_missing", true, false, false, false, true, false},
                      FileCase{"main_missing", false, true, false, false, false, true},
                      FileCase{"delete_request", true, true, true, false, false, false},
                      FileCase{"forced", true, true, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqliteFiles, ResetDeletesAllFilesOfTheContext) {
    StorageDir s;
    auto context = s.Open();
    // The context object is still alive here, yet both databases and their side files must be gone
    // when the call returns.
    context->ResetDatabaseFiles();
    for (const char* suffix : {"", "-wal", "-shm", "-outputs", "-outputs-wal", "-outputs-shm"}) {
        EXPECT_FALSE(fs::exists(s.DbPath() + suffix)) << suffix;
    }
}

TEST(SqliteFiles, InMemoryModeTouchesNoFile) {
    StorageDir s;
    // SQLite takes ":memory:" as a database without a file. The context is still given the
    // directory, which has to stay empty.
    auto context = std::make_unique<Gw::DatabaseContext>(":memory:", s.DeletePath().c_str(), false, 300000, 100000,
                                                         72, false, "1", "512", "-2048", "WAL", 838600, "0", "1000",
                                                         "0", 9999, s.dir.Path());
    // The main and outputs databases are set up in memory just as on disk, with both migrations
    // recorded.
    EXPECT_EQ(Query(Gw::GetMainDb(), "SELECT COUNT(*) FROM migrations"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(Query(Gw::GetOutputsDb(), "SELECT COUNT(*) FROM latest_values"), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(fs::is_empty(s.dir.Path()));
}

struct PragmaCase {
    const char* pragma;
    const char* value;
    const char* expected;  // "" when refused
};

TEST(SqlitePragmas, ValuesAreCheckedAgainstTheirForms) {
    // Accepted values come back in one form: "full" and "incremental" both become 2, and journal
    // modes are put in upper case. A page size has to be a power of two up to 65536, so 1000 and
    // 131072 are both refused. A negative number is accepted for cache_size but not for mmap_size,
    // and a value with further text after it is refused as a whole.
    const PragmaCase cases[] = {
        {"synchronous", "1", "1"},         {"synchronous", "full", "2"},     {"synchronous", "1; DROP", ""},
        {"page_size", "512", "512"},       {"page_size", "1000", ""},        {"page_size", "131072", ""},
        {"cache_size", "-2048", "-2048"},  {"cache_size", "2k", ""},         {"journal_mode", "wal", "WAL"},
        {"journal_mode", "Delete", "DELETE"}, {"journal_mode", "WAL2", ""},  {"auto_vacuum", "2", "2"},
        {"auto_vacuum", "incremental", "2"}, {"auto_vacuum", "3", ""},       {"wal_autocheckpoint", "0", "0"},
        {"wal_autocheckpoint", "x", ""},   {"mmap_size", "0", "0"},          {"mmap_size", "-1", ""},
        {"unknown", "1", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gw::NormalisePragmaValue(c.pragma, c.value), c.expected) << c.pragma << "=" << c.value;
    }
}

TEST(SqlitePragmas, ARefusedValueFallsBackToItsDefaultWithOneErrorLine) {
    StorageDir s;
    LogCapture log("Gw.Db");
    ContextOptions options;
    // Matches no journal mode as a whole, so it is refused and the default WAL is used; opening
    // still succeeds.
    options.journalMode = "OFF;DROP TABLE buffers";
    {
        auto context = s.Open(options);
    }
    std::size_t errors = 0;
    for (const auto& line : log.Lines()) {
        if (line.rfind("ERROR", 0) == 0) ++errors;
    }
    EXPECT_EQ(errors, 1u);
    // The error line names the setting by its configuration key, so a reader of the log can find
    // the entry to correct.
    EXPECT_EQ(log.Count("db.sqlite.journalmode"), 1u);
    EXPECT_EQ(QueryFile(s.DbPath(), "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
}

TEST(SqliteHelpers, RunCommandReportsAndQueryThrows) {
    StorageDir s;
    auto context = s.Open();
    // RunCommand puts its outcome into the returned text: the value of a row, SQLITE_DONE when
    // there is none, or the error for a statement that can't be prepared.
    EXPECT_EQ(Gw::RunCommand("PRAGMA main.journal_mode"), "DB Query 'PRAGMA main.journal_mode' result: wal");
    EXPECT_EQ(Gw::RunCommand("DELETE FROM buffers"), "DB Query 'DELETE FROM buffers' result: SQLITE_DONE");
    EXPECT_EQ(Gw::RunCommand("SELEC 1").rfind("Failed to prepare statement 'SELEC 1' e: ", 0), 0u);
    EXPECT_EQ(Gw::QueryInt64("SELECT 42"), 42);
    EXPECT_THROW(Gw::QueryInt64("SELECT * FROM nothing"), Gateway::Database::DbRuntimeError);
    // A valid query without a row throws too, so a caller can't mistake a missing result for 0.
    EXPECT_THROW(Gw::QueryInt64("SELECT 1 WHERE 0"), Gateway::Database::DbRuntimeError);
}

TEST(SqliteHelpers, AFailedScriptClosesItsConnection) {
    StorageDir s;
    auto context = s.Open();
    try {
        // Opening the context has already created this table, so the statement is bound to fail.
        Gw::ExecOrThrow("CREATE TABLE latest_values(x)", Gw::GetOutputsDb());
        FAIL() << "no exception";
    } catch (const Gateway::Database::DbCreateError& error) {
        EXPECT_STREQ(error.what(), "table latest_values already exists");
    }
    // The failure closes the outputs connection and clears the shared handle. A pointer fetched
    // earlier must not be used after that.
    EXPECT_EQ(Gw::GetOutputsDb(), nullptr);
}

TEST(SqliteHelpers, AnUnopenableFileGivesDbInitError) {
    StorageDir s;
    // SQLite creates a missing file but not a missing directory, so the open itself fails.
    const std::string path = (s.dir.Path() / "missing" / "db").string();
    EXPECT_THROW(Gw::DatabaseContext(path.c_str(), s.DeletePath().c_str(), false, 1, 1, 1, false, "1", "512", "0",
                                     "WAL", 0, "0", "1000", "0", 1, s.dir.Path()),
                 Gateway::Database::DbInitError);
}

}  // namespace

namespace {


TEST(SqliteStart, AFileThatIsNotADatabaseIsResetOnlyWhenTheSetUpFails) {
    StorageDir s;
    // The settings are one shared instance, which is why they are cleared at the end of the test.
    auto& settings = Gateway::System::Settings::Instance();
    FillStartSettings(settings, s);
    {
        auto context = Gw::DatabaseContext::OpenAtStart(settings);
        Exec(Gw::GetMainDb(), "INSERT INTO buffers VALUES('DI_a',1,2.0,0,0,0)");
        // A runtime failure deletes nothing.
        EXPECT_THROW(Gw::QueryInt64("SELECT * FROM nothing"), Gateway::Database::DbRuntimeError);
    }
    {
        // The failed query before this start must have left no trace: the row is still there.
        auto context = Gw::DatabaseContext::OpenAtStart(settings);
        EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM buffers"), 1);
    }
    // With a WAL left behind, SQLite could bring back pages from it, so the side files go before
    // the main file is overwritten.
    fs::remove(s.DbPath() + "-wal");
    fs::remove(s.DbPath() + "-shm");
    // SQLite reads the header on first use and not on opening, so this file opens and then fails
    // in the set-up. That is why DbCreateError is expected and not DbInitError.
    std::ofstream(s.DbPath(), std::ios::trunc) << std::string(4096, 'x');
    EXPECT_THROW(Gw::DatabaseContext::OpenAtStart(settings), Gateway::Database::DbCreateError);
    EXPECT_FALSE(fs::exists(s.DbPath()));
    // The outputs file was intact but is deleted along with the main one.
    EXPECT_FALSE(fs::exists(s.DbPath() + "-outputs"));
    // The failed start has cleared the way: the next one creates new files, and the old row is
    // gone.
    auto context = Gw::DatabaseContext::OpenAtStart(settings);
    EXPECT_EQ(Gw::QueryInt64("SELECT COUNT(*) FROM buffers"), 0);
    settings.Clear();
}

}  // namespace
