/*
 * Connects the database to SQLite: one part loads stored latest values at start, the other
 * supplies the runner that ProvideAccess uses to wrap a registration in a transaction. The
 * connections belong to the caller.
 */
#include "database/Database.h"

#include "database/DatabaseRow.h"

#include <log4cxx/logger.h>
#include <sqlite3.h>

#include <vector>

namespace Gateway::Database {
namespace {

// Appends the rows of latest_values; false after logging when the read fails.
bool ReadLatestValues(sqlite3* db, std::vector<DatabaseRow>& rows, const LoggerPtr& logger) {
    static const char* const kStatement = "SELECT * FROM latest_values;";
    if (db == nullptr) {
        return false;
    }
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(db, kStatement, -1, &statement, nullptr);
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
            DatabaseRow row;
            // Columns are read by position, so the table must keep the order id, value, bits,
            // timestamp. The event counter and acknowledge flag keep their defaults.
            const unsigned char* id = sqlite3_column_text(statement, 0);
            // SQLite returns a null pointer for a NULL column, which a std::string cannot be built
            // from.
            row.id = id != nullptr ? reinterpret_cast<const char*>(id) : "";
            row.value = sqlite3_column_double(statement, 1);
            row.bits = static_cast<uint32_t>(sqlite3_column_int64(statement, 2));
            row.timestamp = sqlite3_column_int64(statement, 3);
            rows.push_back(row);
        }
    }
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(statement);
    // Only SQLITE_DONE marks a complete read; a failed prepare or step leaves another code in
    // result.
    if (result != SQLITE_DONE) {
        LOG4CXX_ERROR(logger, "SQL ('" << kStatement << "') error(" << result << ") for SELECT statement. Error "
                                       << sqlite3_errmsg(db));
        return false;
    }
    return true;
}

}  // namespace

std::size_t DatabaseBase::PopulateFromOutputs(sqlite3* mainDb, sqlite3* outputsDb) {
    const LoggerPtr logger = log4cxx::Logger::getLogger("Gw.Database.Populate");
    std::vector<DatabaseRow> rows;
    ReadLatestValues(mainDb, rows, logger);
    ReadLatestValues(outputsDb, rows, logger);
    return RegisterStoredRows(rows);
}

DatabaseBase::TransactionRunner DatabaseBase::ImmediateTransaction(sqlite3* db, const LoggerPtr& logger) {
    // The runner keeps the plain connection pointer, so the connection must stay open as long as
    // the runner is in use.
    return [db, logger](const std::function<void()>& work) {
        char* message = nullptr;
        const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION;", nullptr, nullptr, &message);
        if (begun != SQLITE_OK) {
            LOG4CXX_ERROR(logger, " BEGIN TRANSACTION statement failed with code "
                                      << begun << " e: " << (message != nullptr ? message : ""));
            sqlite3_free(message);
            work();
            return;
        }
        try {
            work();
        } catch (...) {
            // The exception is passed on after the rollback, so the caller still learns that the
            // registration failed.
            sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            throw;
        }
        if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, &message) != SQLITE_OK) {
            LOG4CXX_ERROR(logger, "COMMIT failed e: " << (message != nullptr ? message : ""));
            sqlite3_free(message);
        }
    };
}

}  // namespace Gateway::Database
