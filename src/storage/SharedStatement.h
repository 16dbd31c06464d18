#pragma once
// Statements prepared once per connection and SQL text and shared by every user (the event
// buffers all run the same few statements with their own bindings). A use holds the
// statement's lock; the statements of a connection are finalised before it closes.
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Gw {

class SharedStatement {
public:
    // Locks the connection's statement of that text, preparing it at its first use. The
    // statement is null when it cannot be prepared (PrepareResult() says why).
    SharedStatement(sqlite3* db, const char* sql);
    // Resets the statement, clears its bindings and unlocks it.
    ~SharedStatement();
    SharedStatement(const SharedStatement&) = delete;
    SharedStatement& operator=(const SharedStatement&) = delete;

    sqlite3_stmt* Get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }
    int PrepareResult() const { return prepareResult_; }

private:
    std::shared_ptr<void> entry_;  // keeps the entry alive while this use holds its lock
    std::unique_lock<std::mutex> lock_;
    sqlite3_stmt* stmt_ = nullptr;
    int prepareResult_ = 0;
};

// Finalises every shared statement of the connection; a later use prepares it again.
void FinalizeSharedStatements(sqlite3* db);
// Shared statements that are prepared now (all connections).
std::size_t SharedStatementCount();

}  // namespace Gw
