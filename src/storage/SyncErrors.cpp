/*
 * Logs synchronisation errors by kind and builds their texts. Each kind has its own
 * repeat-suppressing log, and one shared counter grows with each error reported, whether or not a
 * line is written. The text functions add the operating system's cause to SQLite's message where
 * the result code points to a file or disk problem.
 */
#include "storage/SyncErrors.h"

#include "runtime/RepeatedLog.h"

#include <sqlite3.h>

#include <sys/statvfs.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace Gw {
namespace {

// Indexed by SyncError, so the order must follow the enum; a kind added there without a name here
// would leave a null pointer at the end.
constexpr std::array<const char*, static_cast<std::size_t>(SyncError::Count)> kNames = {
    "BEGIN TRANSACTION failed", "END TRANSACTION failed", "END TRANSACTION retry failed", "ROLLBACK failed",
    "Transaction rolled back",  "Sync db not committed",  "Sync db MemQueue not committed",
    "Event buffer insert failed", "Event buffer delete failed", "Latest value write failed",
    "WriteDatabaseToFile() - failed"};

std::array<std::unique_ptr<RepeatedLog>, static_cast<std::size_t>(SyncError::Count)>& Logs() {
    // Filled completely on first use, so that indexing with a kind below Count finds a log.
    static std::array<std::unique_ptr<RepeatedLog>, static_cast<std::size_t>(SyncError::Count)> logs = [] {
        std::array<std::unique_ptr<RepeatedLog>, static_cast<std::size_t>(SyncError::Count)> made;
        for (auto& log : made) log = std::make_unique<RepeatedLog>();
        return made;
    }();
    return logs;
}

std::atomic<uint64_t> errorCount{0};

bool HasSystemCause(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives 10,
    // SQLITE_IOERR.
    const int primary = rc & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL;
}

// The system's error behind SQLite's last failure on the connection: what SQLite kept, else
// what the connection's file layer reports now (SQLite keeps none for a failed commit), else,
// when the database's file system has no space left, ENOSPC. 0 when none is known.
int SystemError(sqlite3* db) {
    int error = sqlite3_system_errno(db);
    if (error == 0) {
        sqlite3_vfs* vfs = nullptr;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs != nullptr &&
            vfs->xGetLastError != nullptr) {
            // The file layer's error may be older than this failure: only causes of a failing
            // write are taken.
            const int last = vfs->xGetLastError(vfs, 0, nullptr);
            if (last == ENOSPC || last == EDQUOT || last == EIO || last == EROFS || last == EFBIG) error = last;
        }
    }
    if (error == 0) {
        const char* file = sqlite3_db_filename(db, "main");
        struct statvfs space {};
        // An in-memory or temporary database has an empty file name and no directory to ask about.
        if (file != nullptr && *file != '\0' &&
            ::statvfs(std::filesystem::path(file).parent_path().c_str(), &space) == 0 && space.f_bavail == 0) {
            error = ENOSPC;
        }
    }
    return error;
}

std::string WithCause(sqlite3* db, int rc, std::string message) {
    if (db == nullptr || !HasSystemCause(rc)) return message;
    const int error = SystemError(db);
    if (error == 0) return message;
    std::string cause = std::generic_category().message(error);
    // Lowered because the cause is placed in brackets within the sentence.
    if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return message + " (" + cause + ")";
}

}  // namespace

void LogSyncError(SyncError kind, const LoggerPtr& logger, const std::function<std::string()>& text) {
    // Counted before logging, so suppressed repeats count too.
    ++errorCount;
    Logs()[static_cast<std::size_t>(kind)]->Log(logger, log4cxx::Level::getError(), text);
}

void EndSyncErrors(const LoggerPtr& logger) {
    for (std::size_t i = 0; i < Logs().size(); ++i) {
        Logs()[i]->End(logger, log4cxx::Level::getError(), kNames[i]);
    }
}

uint64_t SyncErrorCount() { return errorCount.load(); }

std::string ErrorText(sqlite3* db) {
    if (db == nullptr) return "no connection";
    return WithCause(db, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::string ErrorText(sqlite3* db, int rc, const std::string& message) {
    // With no message given, SQLite's general text for the code stands in.
    return WithCause(db, rc, message.empty() ? std::string(sqlite3_errstr(rc)) : message);
}

}  // namespace Gw
