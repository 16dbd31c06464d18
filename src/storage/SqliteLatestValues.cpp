#include "storage/SqliteLatestValues.h"

#include "storage/StorageErrors.h"
#include "storage/SyncErrors.h"
#include "storage/SyncTransaction.h"

#include "database/HolderAccess.h"
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace Gateway::Value {
namespace {

log4cxx::LoggerPtr LatestLogger() { return log4cxx::Logger::getLogger("Gateway.Value.Latest"); }
log4cxx::LoggerPtr SnapshotLogger() { return log4cxx::Logger::getLogger("Snapshots.Db.LatestValues"); }

LatestValues::ValueSharedPtrType Load(LatestValues::ValueSharedPtrType* holder) { return Gateway::Database::LoadHolder(holder); }


std::string Printed(const DatabaseRow& row) {
    std::ostringstream out;
    out << row;
    return out.str();
}

// Holds the connection's own lock across several calls, so that what a call reports about the
// statement before (its changed rows, its new row) is not another thread's.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

const char* const kSnapshotSql = "SELECT * FROM latest_values ORDER BY TimestampMicrosec";

sqlite3_stmt* PrepareSnapshot(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, kSnapshotSql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        throw Database::DbRuntimeError("Failed to prepare result size statement. Result: " + std::to_string(rc) +
                                       " extended result: " + std::to_string(sqlite3_extended_errcode(db)) +
                                       " errStr: " + sqlite3_errmsg(db));
    }
    return stmt;
}

DatabaseRow ReadRow(sqlite3_stmt* stmt) {
    DatabaseRow row;
    const unsigned char* id = sqlite3_column_text(stmt, 0);
    row.id = id ? reinterpret_cast<const char*>(id) : "";
    row.value = sqlite3_column_double(stmt, 1);
    row.bits = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
    row.timestamp = sqlite3_column_int64(stmt, 3);
    return row;
}

}  // namespace

SqliteLatestValues::SqliteLatestValues(ObjectLocator* locator, sqlite3* db)
    : serializeCursor_(map_.end()),
      locator_(locator),
      db_(db),
      jsonCursor_(map_.end()) {}

SqliteLatestValues::~SqliteLatestValues() {
    try {
        FlushStartRows();
    } catch (...) {
    }
    sqlite3_finalize(rowidStmt_);
    sqlite3_finalize(updateAtStmt_);
    sqlite3_finalize(updateStmt_);
    sqlite3_finalize(insertStmt_);
    // Names that still lead to holders of this store are withdrawn before the holders go.
    for (auto& entry : map_) {
        ObjectLocator::RemoveIfNames(entry.first->GetName(), entry.second);
    }
}

std::size_t SqliteLatestValues::Size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return map_.size();
}

void SqliteLatestValues::Prepare() {
    if (insertStmt_ == nullptr) {
        prepareInsertResult_ =
            sqlite3_prepare_v2(db_, "INSERT INTO latest_values VALUES(?, ?, ?, ?);", -1, &insertStmt_, nullptr);
    }
    if (updateStmt_ == nullptr) {
        prepareUpdateResult_ = sqlite3_prepare_v2(
            db_, "UPDATE latest_values SET Value=?,Bitmask=?,TimestampMicrosec=? WHERE ValueId=?;", -1, &updateStmt_,
            nullptr);
    }
    // Without these two every row is updated by its id.
    if (updateAtStmt_ == nullptr) {
        sqlite3_prepare_v2(db_,
                           "UPDATE latest_values SET Value=?,Bitmask=?,TimestampMicrosec=? WHERE rowid=? AND ValueId=?;",
                           -1, &updateAtStmt_, nullptr);
    }
    if (rowidStmt_ == nullptr) {
        sqlite3_prepare_v2(db_, "SELECT rowid FROM latest_values WHERE ValueId=?;", -1, &rowidStmt_, nullptr);
    }
}

int SqliteLatestValues::WriteRow(const char* id, std::size_t length, const DatabaseRow& row) {
    if (updateStmt_ == nullptr) {
        return 0;
    }
    // The id outlives the step (a key's name, or a row the caller clears the bindings after):
    // it is bound without a copy, and every parameter is bound again for the next row.
    sqlite3_bind_text(updateStmt_, 4, id, static_cast<int>(length), SQLITE_STATIC);
    sqlite3_bind_double(updateStmt_, 1, row.value);
    sqlite3_bind_int64(updateStmt_, 2, row.bits);
    sqlite3_bind_int64(updateStmt_, 3, row.timestamp);
    const int rc = sqlite3_step(updateStmt_);
    sqlite3_reset(updateStmt_);
    return rc;
}

int SqliteLatestValues::UpdateRow(Key& key, const DatabaseRow& row) {
    const std::string& name = key.Name();
    const ConnectionLock lock(db_);
    if (key.rowid != 0 && updateAtStmt_ != nullptr) {
        sqlite3_bind_double(updateAtStmt_, 1, row.value);
        sqlite3_bind_int64(updateAtStmt_, 2, row.bits);
        sqlite3_bind_int64(updateAtStmt_, 3, row.timestamp);
        sqlite3_bind_int64(updateAtStmt_, 4, key.rowid);
        sqlite3_bind_text(updateAtStmt_, 5, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(updateAtStmt_);
        sqlite3_reset(updateAtStmt_);
        if (rc != SQLITE_DONE || sqlite3_changes(db_) == 1) {
            return rc;
        }
        key.rowid = 0;  // another row is there now, or none
    }
    const int rc = WriteRow(name.c_str(), name.size(), row);
    if (rc == SQLITE_DONE && sqlite3_changes(db_) == 1) {
        key.rowid = RowidOf(name);
    }
    return rc;
}

int64_t SqliteLatestValues::RowidOf(const std::string& id) {
    int64_t rowid = 0;
    if (rowidStmt_ != nullptr) {
        sqlite3_bind_text(rowidStmt_, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
        if (sqlite3_step(rowidStmt_) == SQLITE_ROW) {
            rowid = sqlite3_column_int64(rowidStmt_, 0);
        }
        sqlite3_reset(rowidStmt_);
        sqlite3_clear_bindings(rowidStmt_);
    }
    return rowid > 0 ? rowid : 0;
}

LatestValues::ValueSharedPtrType* SqliteLatestValues::InitialValue(const std::string& id, ValueSharedPtrType value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const NameProbe probe(id.c_str());
    // One search: its place also takes a new key.
    const auto found = map_.lower_bound(&probe);
    if (found != map_.end() && !map_.key_comp()(&probe, found->first)) {
        // One holder per id: the locator keeps pointing to it.
        if (!ObjectLocator::Contains(id)) {
            ObjectLocator::Add(new TemplateId<ValueSharedPtrType>(id, found->second), id);
        }
        return found->second;
    }
    static_assert(sizeof(Key) <= 88, "a value's key leaves its 96-byte block of the allocator");
    keys_.push_back(std::make_unique<Key>(id, value));
    ValueSharedPtrType* holder = &keys_.back()->holder;
    ObjectLocator::Add(new TemplateId<ValueSharedPtrType>(id, holder), id);
    map_.emplace_hint(found, keys_.back().get(), holder);
    serializeCursor_ = map_.begin();
    jsonCursor_ = map_.begin();

    DatabaseRow row = value->ToDatabaseRow();
    row.id = id;
    startRows_.push_back(std::move(row));
    if (startRows_.size() >= kStartBatch) {
        FlushStartRows();
    }
    return holder;
}

int64_t SqliteLatestValues::InsertOrUpdate(const DatabaseRow& row, const log4cxx::LoggerPtr& logger) {
    const ConnectionLock lock(db_);
    int failure = prepareUpdateResult_;
    if (insertStmt_ == nullptr) {
        LOG4CXX_ERROR(logger, "[" << row.id << "] INSERT statement init failed with " << prepareInsertResult_);
    } else {
        // The row outlives the step: its id is bound without a copy, and every parameter is
        // bound again for the next row; the caller clears the bindings after its last row.
        sqlite3_bind_text(insertStmt_, 1, row.id.c_str(), static_cast<int>(row.id.size()), SQLITE_STATIC);
        sqlite3_bind_double(insertStmt_, 2, row.value);
        sqlite3_bind_int64(insertStmt_, 3, row.bits);
        sqlite3_bind_int64(insertStmt_, 4, row.timestamp);
        const int rc = sqlite3_step(insertStmt_);
        sqlite3_reset(insertStmt_);
        if (rc == SQLITE_DONE) {
            const int64_t rowid = sqlite3_last_insert_rowid(db_);
            return rowid > 0 ? rowid : 0;
        } else if (updateStmt_ != nullptr) {
            LOG4CXX_TRACE(logger, "[" << row.id << "] " << rc << " for INSERT. Trying UPDATE");
            const int updated = WriteRow(row.id.c_str(), row.id.size(), row);
            if (updated == SQLITE_DONE) {
                return sqlite3_changes(db_) == 1 ? RowidOf(row.id) : 0;
            }
            LOG4CXX_ERROR(logger, "[" << row.id << "] " << updated << " for UPDATE.");
            failure = updated;
        }
    }
    if (failure != SQLITE_OK) {
        LOG4CXX_ERROR(logger, "[" << row.id << "] UPDATE statement init failed with " << failure);
    }
    return 0;
}

void SqliteLatestValues::FlushStartRows() {
    if (startRows_.empty() || db_ == nullptr) {
        return;
    }
    Prepare();
    std::vector<DatabaseRow> rows;
    rows.swap(startRows_);
    // One transaction for all of them (a savepoint, so it also nests in a synchronisation's).
    const bool wrapped = sqlite3_exec(db_, "SAVEPOINT latest_start;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // One lookup of the logger for all of them.
    const log4cxx::LoggerPtr logger = LatestLogger();
    for (const DatabaseRow& row : rows) {
        // The updates of the synchronisation go to the row's place from now on.
        if (const int64_t rowid = InsertOrUpdate(row, logger)) {
            const NameProbe probe(row.id.c_str());
            const auto found = map_.find(&probe);
            if (found != map_.end()) KeyOf(found->first).rowid = rowid;
        }
    }
    // No pointer into the rows stays behind.
    if (insertStmt_ != nullptr) {
        sqlite3_clear_bindings(insertStmt_);
    }
    if (updateStmt_ != nullptr) {
        sqlite3_clear_bindings(updateStmt_);
    }
    if (wrapped && sqlite3_exec(db_, "RELEASE latest_start;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LOG4CXX_ERROR(LatestLogger(), "Rows of " << rows.size() << " registered values not written: "
                                                 << sqlite3_errmsg(db_));
        sqlite3_exec(db_, "ROLLBACK TO latest_start; RELEASE latest_start;", nullptr, nullptr, nullptr);
        startRows_.insert(startRows_.begin(), rows.begin(), rows.end());
        return;
    }
    if (Gw::SyncTransaction* tx = Gw::SyncTransaction::Current()) {
        // Inside a synchronisation they reach the file only with its commit; every flush of that
        // synchronisation is taken back together when it fails.
        startRowsInFlight_.insert(startRowsInFlight_.end(), rows.begin(), rows.end());
        tx->Enlist(&startRowsInFlight_, [this](bool committed) {
            std::lock_guard<std::recursive_mutex> relock(mutex_);
            if (!committed) {
                startRows_.insert(startRows_.begin(), startRowsInFlight_.begin(), startRowsInFlight_.end());
            }
            startRowsInFlight_.clear();
        });
    }
}

LatestValues::ValueSharedPtrType* SqliteLatestValues::Find(const std::string& id) {
    IdBase* found = ObjectLocator::Get(id);
    auto* typed = dynamic_cast<TemplateId<ValueSharedPtrType>*>(found);
    if (typed == nullptr) {
        throw IdNotFound(id);
    }
    return typed->Get();
}

bool SqliteLatestValues::IsChanged() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!startRows_.empty()) {
        return true;
    }
    // Asked at every synchronisation: the walk starts where it found a change the last time
    // (the values written since lie behind it) and reads each value in place, without taking a
    // reference to it.
    const std::size_t count = keys_.size();
    if (changedAt_ >= count) changedAt_ = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = changedAt_ + i < count ? changedAt_ + i : changedAt_ + i - count;
        const Key& key = *keys_[at];
        bool changed = !key.written.present;
        if (!changed) {
            Gateway::Database::VisitHolder(&key.holder, [&](const EventInterface* event) {
                if (event == nullptr) {
                    changed = true;
                    return;
                }
                const DatabaseRow row = event->ToDatabaseRow();
                changed = row.value != key.written.value || row.bits != key.written.bits ||
                          row.timestamp != key.written.timestamp;
            });
        }
        if (changed) {
            changedAt_ = at;
            return true;
        }
    }
    return false;
}

void SqliteLatestValues::EnlistWrite(Key& key) {
    Gw::SyncTransaction* tx = Gw::SyncTransaction::Current();
    if (tx == nullptr) {
        return;
    }
    if (!tx->IsEnlisted(this)) {
        undo_.open = true;
        undo_.cursor = serializeCursor_;
        undo_.previous.clear();
        tx->Enlist(this, [this](bool committed) {
            std::lock_guard<std::recursive_mutex> relock(mutex_);
            if (!committed && undo_.open) {
                // The rows did not reach the file: the next run writes them again. Backwards, so
                // that a value written twice gets what it had before the first write.
                for (auto it = undo_.previous.rbegin(); it != undo_.previous.rend(); ++it) {
                    it->first->written = it->second;
                }
                serializeCursor_ = undo_.cursor;
            }
            undo_.open = false;
            undo_.previous.clear();
            if (undo_.previous.capacity() > 4 * kChunk) {
                // A write of all values (the last run) does not keep its list.
                std::vector<std::pair<Key*, Written>>().swap(undo_.previous);
            }
        });
    }
    if (undo_.open) {
        undo_.previous.emplace_back(&key, key.written);
    }
}

void SqliteLatestValues::Serialize(bool full) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    FlushStartRows();
    if (map_.empty()) {
        return;
    }
    if (serializeCursor_ == map_.end()) {
        serializeCursor_ = map_.begin();
    }
    std::size_t written = 0;
    DatabaseRow row;  // the fields of each value in turn, read in place under the holder's lock
    while (serializeCursor_ != map_.end()) {
        bool present = false;
        Gateway::Database::VisitHolder(serializeCursor_->second, [&](const EventInterface* event) {
            if (event != nullptr) {
                row = event->ToDatabaseRow();
                present = true;
            }
        });
        if (present) {
            Key& key = KeyOf(serializeCursor_->first);
            EnlistWrite(key);
            key.written = Written{row.value, row.timestamp, row.bits, true};
            const int rc = UpdateRow(key, row);
            if (rc != SQLITE_DONE) {
                Gw::LogSyncError(Gw::SyncError::LatestValue, LatestLogger(), [&] {
                    DatabaseRow named = row;
                    named.id = key.Name();
                    std::ostringstream line;
                    line << Printed(named) << " UPDATE statement failed with " << rc << ": " << Gw::ErrorText(db_);
                    return line.str();
                });
            }
        }
        if (!full && written++ >= kChunk) {
            return;  // the next call starts with this entry again
        }
        ++serializeCursor_;
    }
    if (full) {
        SyncFiles();
    }
    serializeCursor_ = map_.begin();
}

void SqliteLatestValues::SyncFiles() {
    sqlite3_db_cacheflush(db_);
    for (int op : {SQLITE_FCNTL_FILE_POINTER, SQLITE_FCNTL_JOURNAL_POINTER}) {
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db_, "main", op, &file) == SQLITE_OK && file != nullptr &&
            file->pMethods != nullptr) {
            file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
        }
    }
}

void SqliteLatestValues::DoSnapshot(const std::string& cause) {
    auto logger = SnapshotLogger();
    LOG4CXX_INFO(logger, "Snapshot cause: " << cause);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        FlushStartRows();
    }
    try {
        sqlite3_stmt* stmt = PrepareSnapshot(db_);
        int rc = sqlite3_step(stmt);
        LOG4CXX_TRACE(logger, "sqlite first result: " << rc);
        while (rc == SQLITE_ROW) {
            LOG4CXX_INFO(logger, Printed(ReadRow(stmt)));
            rc = sqlite3_step(stmt);
        }
        if (rc != SQLITE_DONE) {
            LOG4CXX_ERROR(logger, "sqlite end result: " << rc);
        }
        sqlite3_finalize(stmt);
    } catch (const std::exception& error) {
        LOG4CXX_ERROR(logger, "Cause: " << cause << " Ex: " << error.what());
    }
}

std::vector<DatabaseRow> SqliteLatestValues::DoSnapshot() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        FlushStartRows();
    }
    std::vector<DatabaseRow> rows;
    try {
        sqlite3_stmt* stmt = PrepareSnapshot(db_);
        int rc = sqlite3_step(stmt);
        LOG4CXX_TRACE(SnapshotLogger(), "sqlite first result: " << rc);
        while (rc == SQLITE_ROW) {
            rows.push_back(ReadRow(stmt));
            rc = sqlite3_step(stmt);
        }
        if (rc != SQLITE_DONE) {
            LOG4CXX_ERROR(LatestLogger(), "DoSnapshot vec sqlite end result: " << rc);
        }
        sqlite3_finalize(stmt);
    } catch (const std::exception& error) {
        LOG4CXX_ERROR(LatestLogger(), "DoSnapshot vec Ex: " << error.what());
    }
    return rows;
}

nlohmann::json SqliteLatestValues::ToJson() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nlohmann::json result;
    result["TYPE"] = "LATESTVALUES_SNAPSHOT";
    result["data"] = nullptr;
    if (jsonCursor_ == map_.end()) {
        jsonCursor_ = map_.begin();
    } else {
        nlohmann::json data = nlohmann::json::array();
        std::size_t count = 0;
        while (true) {
            const ValueSharedPtrType event = Load(jsonCursor_->second);
            nlohmann::json element = event ? event->ToJson() : nlohmann::json::object();
            element["id"] = jsonCursor_->first->GetName();
            data.push_back(std::move(element));
            if (count++ >= kChunk) {
                break;  // the next chunk starts with this value again
            }
            ++jsonCursor_;
            if (jsonCursor_ == map_.end()) {
                jsonCursor_ = map_.begin();
                break;
            }
        }
        result["data"] = std::move(data);
    }
    result["more"] = jsonCursor_ != map_.begin();
    return result;
}

namespace {

bool IsNewer(const EventInterface& partner, const EventInterface& local) {
    if (!partner.HasTime()) return !local.HasTime();
    return !local.HasTime() || partner.GetTime() > local.GetTime();
}

}  // namespace

void SqliteLatestValues::FromJson(const nlohmann::json& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto data = message.find("data");
    if (data == message.end() || data->is_null()) {
        return;
    }
    // Each value is first read into a copy: an element the partner got wrong (a number out of
    // range, a member missing) refuses the whole message before any value changed.
    // The partner's value replaces the holder's event: events are shared with the buffers that
    // took them, and one is never changed in place.
    std::vector<std::pair<ValueSharedPtrType*, ValueSharedPtrType>> updates;
    std::size_t older = 0;
    for (const auto& element : *data) {
        const std::string id = element.at("id").get<std::string>();
        const NameProbe probe(id.c_str());
        auto found = map_.find(&probe);
        if (found != map_.end()) {
            const ValueSharedPtrType event = Load(found->second);
            if (event) {
                ValueSharedPtrType check(event->Clone());
                check->FromJson(element);
                if (IsNewer(*check, *event)) {
                    updates.emplace_back(found->second, std::move(check));
                } else {
                    ++older;
                }
            }
            continue;
        }
        auto logger = LatestLogger();
        LOG4CXX_WARN(logger, "PRISEC: FromJson cannot find id: " << id << " msz: " << map_.size());
        if (logger->isTraceEnabled()) {
            std::string all;
            for (const auto& entry : map_) {
                all += entry.first->GetName();
                all += ' ';
            }
            LOG4CXX_TRACE(logger, "PRISEC: FromJson all obj ids: " << all);
        }
    }
    for (auto& update : updates) {
        Gateway::Database::StoreHolder(update.first, std::move(update.second));
    }
    LOG4CXX_DEBUG(LatestLogger(), "PRISEC: " << updates.size() << " partner values taken, " << older
                                               << " not newer than the local ones kept");
}

void SqliteLatestValues::MarkNotTopical() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::size_t marked = 0;
    for (const auto& entry : map_) {
        const ValueSharedPtrType event = Load(entry.second);
        if (!event || !event->HasTime()) continue;
        // A new event in the holder: the buffered one it may share keeps its quality.
        ValueSharedPtrType notTopical(event->Clone());
        notTopical->GetBits() = notTopical->GetBits().Word() | Bitmask::NotTopical;
        Gateway::Database::StoreHolder(entry.second, std::move(notTopical));
        ++marked;
    }
    LOG4CXX_INFO(LatestLogger(), "PRISEC: " << marked << " values not topical until polled again");
}

}  // namespace Gateway::Value
