/*
 * Runs the import of stored values and the transaction helper against real SQLite databases held
 * in memory. The import reads two databases, the main one and the one for outputs, and registers
 * each row in the global object locator, where the tests look it up by id. The transaction tests
 * check what is left in a table after success, after an exception and after a failed start.
 */
#include "database/Database.h"
#include "database/DatabaseRow.h"

#include "support/BufferDouble.h"
#include "support/LogCapture.h"
#include "runtime/ObjectLocator.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace Gateway::Database;
using Gateway::ObjectLocator;

namespace {

// Each open of ":memory:" creates a separate empty database that vanishes on close, so two
// connections in a test share nothing.
class Connection {
public:
    Connection() { sqlite3_open(":memory:", &db_); }
    ~Connection() { sqlite3_close(db_); }
    sqlite3* Get() const { return db_; }
    // ASSERT_EQ returns from this function only. The test is marked as failed, but its body
    // carries on.
    void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    int Count(const char* table) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &statement, nullptr);
        sqlite3_step(statement);
        const int count = sqlite3_column_int(statement, 0);
        // A statement left open would keep sqlite3_close from closing the connection.
        sqlite3_finalize(statement);
        return count;
    }

private:
    sqlite3* db_ = nullptr;
};

const char* kSchema =
    "CREATE TABLE latest_values(ValueId VARCHAR(50), Value DOUBLE, Bitmask INT, TimestampMicrosec INTEGER,"
    "PRIMARY KEY (ValueId));";

// The locator is global, so it is emptied on both sides: rows left over would show up in other
// tests.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override { ObjectLocator::Clear(); }
    void TearDown() override { ObjectLocator::Clear(); }
    lumox::test::LatestValuesDouble mainValues;
    lumox::test::LatestValuesDouble outputValues;
};

TEST_F(SqliteTest, PopulateRegistersStoredRowsAndTheOutputsRowWins) {
    lumox::test::LogCapture populate("Gw.Database.Populate");
    Connection main;
    Connection outputs;
    main.Exec(kSchema);
    outputs.Exec(kSchema);
    main.Exec("INSERT INTO latest_values VALUES('a', 1.5, 1, 1000), ('do1', 1, 0, 0);");
    outputs.Exec("INSERT INTO latest_values VALUES('do1', 2, 2, 2000);");
    Database database(&ObjectLocator::Instance(), mainValues, outputValues);
    // Counts rows read, not ids: two from main and one from outputs make 3, although 'do1' is in
    // both.
    EXPECT_EQ(database.PopulateFromOutputs(main.Get(), outputs.Get()), 3u);
    const DatabaseRow* a = ObjectLocator::GetAs<DatabaseRow>("a_dbbak");
    EXPECT_DOUBLE_EQ(a->value, 1.5);
    EXPECT_EQ(a->bits, 1u);
    EXPECT_EQ(a->timestamp, 1000);
    const DatabaseRow* output = ObjectLocator::GetAs<DatabaseRow>("do1_dbbak");
    EXPECT_DOUBLE_EQ(output->value, 2.0);
    EXPECT_EQ(output->timestamp, 2000);
    EXPECT_EQ(populate.Count("INFO Total db import count: 3"), 1u);
}

// The main database has no table, which must not stop the import: the one row from outputs is
// still read.
TEST_F(SqliteTest, AMissingTableIsLoggedAndSkipped) {
    lumox::test::LogCapture populate("Gw.Database.Populate");
    Connection main;
    Connection outputs;
    outputs.Exec(kSchema);
    outputs.Exec("INSERT INTO latest_values VALUES('x', 3, 0, 0);");
    Database database(&ObjectLocator::Instance(), mainValues, outputValues);
    EXPECT_EQ(database.PopulateFromOutputs(main.Get(), outputs.Get()), 1u);
    EXPECT_EQ(populate.Count("ERROR SQL ('SELECT * FROM latest_values;') error(1) for SELECT statement. Error no such table"),
              1u);
}

TEST_F(SqliteTest, RegistrationRunsInOneImmediateTransaction) {
    lumox::test::LogCapture log("test.sqlite.transaction");
    Connection db;
    db.Exec("CREATE TABLE t(x);");
    // Returns a callable that wraps whatever function it is given in BEGIN and COMMIT.
    auto runner = DatabaseBase::ImmediateTransaction(db.Get(), log.Logger());
    runner([&] {
        // SQLite switches autocommit off while a transaction is open, so this proves the function
        // runs inside one.
        EXPECT_FALSE(sqlite3_get_autocommit(db.Get()));
        db.Exec("INSERT INTO t VALUES(1);");
    });
    EXPECT_TRUE(sqlite3_get_autocommit(db.Get()));
    EXPECT_EQ(db.Count("t"), 1);
    // The exception must reach the caller, and the row inserted before it must be gone.
    EXPECT_THROW(runner([&] {
                     db.Exec("INSERT INTO t VALUES(2);");
                     throw std::runtime_error("bad setup");
                 }),
                 std::runtime_error);
    EXPECT_EQ(db.Count("t"), 1);  // rolled back
    db.Exec("BEGIN;");            // a transaction already open makes BEGIN fail
    bool ran = false;
    // A failed BEGIN is logged, yet the work still runs, here inside the transaction opened by
    // hand.
    runner([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(log.Count(" BEGIN TRANSACTION statement failed with code 1 e: cannot start a transaction within a transaction"),
              1u);
}

}  // namespace
