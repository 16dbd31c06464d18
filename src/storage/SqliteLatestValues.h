#pragma once
// The latest-values store over the table latest_values of one database file: one holder per
// registered value, rows written in bounded chunks or completely, snapshots for the log and
// the web server, and the chunks of the "LATESTVALUES_SNAPSHOT" message.
#include "database/LatestValuesInterface.h"
#include "runtime/ObjectLocator.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;
namespace log4cxx {
class Logger;
}

namespace Gateway::Value {

// An id that only carries a name: the keys of the store.
class FjsId : public IdBase {
public:
    explicit FjsId(std::string name) : name_(std::move(name)) {}
    const char* GetName() const override { return name_.c_str(); }
    void* GetObject() const override { return nullptr; }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
};

// A search key of the store by name, without a copy of it: the name must outlive it.
class NameProbe : public IdBase {
public:
    explicit NameProbe(const char* name) : name_(name) {}
    const char* GetName() const override { return name_; }
    void* GetObject() const override { return nullptr; }

private:
    const char* name_;
};

class SqliteLatestValues : public LatestValues {
public:
    // Rows written per partial Serialize and values per message chunk, plus the one where
    // the next call starts again.
    static constexpr std::size_t kChunk = 100;
    // Rows of registered values are written together, in one transaction, once this many wait
    // or before the table is next used.
    static constexpr std::size_t kStartBatch = 4096;

    SqliteLatestValues(ObjectLocator* locator, sqlite3* db);
    ~SqliteLatestValues() override;
    SqliteLatestValues(const SqliteLatestValues&) = delete;
    SqliteLatestValues& operator=(const SqliteLatestValues&) = delete;

    ValueSharedPtrType* InitialValue(const std::string& id, ValueSharedPtrType value) override;
    ValueSharedPtrType* Find(const std::string& id) override;
    bool IsChanged() override;
    void Serialize(bool full) override;
    void DoSnapshot(const std::string& cause) override;
    std::vector<DatabaseRow> DoSnapshot() override;
    nlohmann::json ToJson() override;
    void FromJson(const nlohmann::json& message) override;
    void MarkNotTopical() override;

    std::size_t Size() const;

private:
    // By name; a plain function object, so the comparisons of the tree inline.
    struct Compare {
        bool operator()(const IdBase* a, const IdBase* b) const { return std::strcmp(a->GetName(), b->GetName()) < 0; }
    };
    using Map = std::map<const IdBase*, ValueSharedPtrType*, Compare>;

    // What a registered value's row on file holds since the last write (nothing before the
    // first one).
    struct Written {
        double value = 0;
        int64_t timestamp = 0;
        uint32_t bits = 0;
        bool present = false;
    };
    // The key of a registered value: its name, its holder and its last written row, so that the
    // change test walks the values without a lookup.
    struct Key : FjsId {
        Key(std::string name, ValueSharedPtrType value) : FjsId(std::move(name)), holder(std::move(value)) {}
        // The holder itself (ten thousand values: no block of its own); its address is the one
        // handed out, and it stays while the store lives.
        ValueSharedPtrType holder;
        Written written;
        // Where its row was found last (0: not known): the row's update goes there directly,
        // and looks the row up by its id only when it is not there (a VACUUM renumbers rows).
        int64_t rowid = 0;
    };
    static Key& KeyOf(const IdBase* key) { return *const_cast<Key*>(static_cast<const Key*>(key)); }

    // UPDATE of the row of that id with the row's fields; the id is bound without a copy.
    int WriteRow(const char* id, std::size_t length, const DatabaseRow& row);
    // The same for a registered value, at its row's place when that is known.
    int UpdateRow(Key& key, const DatabaseRow& row);
    // The row's rowid when it is on file now, else 0.
    int64_t InsertOrUpdate(const DatabaseRow& row, const std::shared_ptr<log4cxx::Logger>& logger);
    // Where the row of that id is (0: nowhere).
    int64_t RowidOf(const std::string& id);
    void FlushStartRows();
    void Prepare();
    void SyncFiles();
    void EnlistWrite(Key& key);

    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<Key>> keys_;  // in registration order
    std::size_t changedAt_ = 0;               // where the change test found a change last
    Map map_;
    Map::iterator serializeCursor_;
    [[maybe_unused]] ObjectLocator* locator_;
    sqlite3* db_;
    Map::iterator jsonCursor_;
    std::vector<DatabaseRow> startRows_;          // rows of registered values not yet written
    std::vector<DatabaseRow> startRowsInFlight_;  // written in the open synchronisation
    sqlite3_stmt* insertStmt_ = nullptr;
    sqlite3_stmt* updateStmt_ = nullptr;
    sqlite3_stmt* updateAtStmt_ = nullptr;  // the UPDATE at a known row
    sqlite3_stmt* rowidStmt_ = nullptr;     // where the row of an id is
    int prepareInsertResult_ = 0;
    int prepareUpdateResult_ = 0;

    // Work of an open synchronisation transaction, undone when its commit fails: the value
    // each write replaced, in the order of the writes.
    struct Undo {
        bool open = false;
        Map::iterator cursor;
        std::vector<std::pair<Key*, Written>> previous;
    };
    Undo undo_;
};

}  // namespace Gateway::Value
