#pragma once
// Errors of the storage layer. The program maps them to its exit codes 8, 7 and 6.
#include <stdexcept>
#include <string>

namespace Gateway::Database {

class StorageError : public std::runtime_error {
public:
    explicit StorageError(const std::string& text, int sqliteCode = 0)
        : std::runtime_error(text), sqliteCode_(sqliteCode) {}
    explicit StorageError(const char* text, int sqliteCode = 0) : std::runtime_error(text), sqliteCode_(sqliteCode) {}

    // SQLite's (extended) result code of the failure, 0 when none is known.
    int SqliteCode() const { return sqliteCode_; }

private:
    int sqliteCode_;
};

// A database connection cannot be opened.
class DbInitError : public StorageError {
public:
    using StorageError::StorageError;
};

// A schema, migration or other set-up script failed.
class DbCreateError : public StorageError {
public:
    using StorageError::StorageError;
};

// A query failed while the system runs.
class DbRuntimeError : public StorageError {
public:
    using StorageError::StorageError;
};

}  // namespace Gateway::Database
