#pragma once
// The object database: indexes every access, hands out accesses for setup nodes and drives the
// periodic writing of latest values and buffers.
#include "database/Access.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct DatabaseRow;
struct sqlite3;

namespace Gateway::Database {

class InputObjectBase;
class SyncWorkList;

class DatabaseBase {
public:
    // Runs a registration inside one storage transaction.
    using TransactionRunner = std::function<void(const std::function<void()>& work)>;

    DatabaseBase(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues);
    virtual ~DatabaseBase();
    DatabaseBase(const DatabaseBase&) = delete;
    DatabaseBase& operator=(const DatabaseBase&) = delete;

    // A given access is registered for the node (its logger and the "events_csv" logger set) and
    // returned; without one, the access already registered for the node is returned, or else a
    // new plain access (owned by the caller). With registerObjects the node's objects are
    // registered in one transaction; a DI whose SubType is "FormulaDiagnostics" becomes the
    // formula diagnostics object.
    AccessBase* ProvideAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& dbLogger,
                              const boost::local_time::time_zone_ptr& timeZone, std::shared_ptr<Gw::TaskIo> tasks,
                              bool registerObjects, AccessBase* access);
    AccessBase* ProvideAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& dbLogger,
                              const boost::local_time::time_zone_ptr& timeZone, std::shared_ptr<Gw::TaskIo> tasks,
                              AccessBase* access) {
        return ProvideAccess(node, dbLogger, timeZone, std::move(tasks), false, access);
    }
    // Forgets an access (accesses call it when they are destroyed).
    void RemoveAccess(AccessBase* access);

    // The accesses in registration order.
    std::vector<AccessBase*> GetAccesses() const;
    ObjectLocator* GetObjectLocator() const { return locator_; }
    Value::LatestValues& GetLatestValues() const { return main_; }
    Value::LatestValues& GetMainLatestValues() const { return main_; }
    Value::LatestValues& GetOutputsLatestValues() const { return outputs_; }
    boost::shared_ptr<InputObjectBase> GetFormulaDiagnostics() const;
    // The objects of every access that the core keeps for others.
    const std::vector<DbObject*>& GetRegisteredObjects() const { return registered_; }

    void SetTransactionRunner(TransactionRunner runner) { transaction_ = std::move(runner); }

    // Calls Configure with the locator on every chain head of every access.
    void FinalizeNodes();
    // Registers stored latest-value rows as "<ValueId>_dbbak" (main first, then outputs, so
    // that an outputs row wins); returns the count.
    std::size_t RegisterStoredRows(const std::vector<DatabaseRow>& rows);
    // Reads "SELECT * FROM latest_values;" on the main, then the outputs connection and
    // registers the rows as RegisterStoredRows does; a failing read is logged and skipped.
    // Returns the count registered.
    std::size_t PopulateFromOutputs(sqlite3* mainDb, sqlite3* outputsDb);
    // A runner that wraps each registration in "BEGIN IMMEDIATE TRANSACTION" and "COMMIT"
    // (rolled back when the registration fails); a BEGIN that fails is logged and the work runs
    // without a transaction.
    static TransactionRunner ImmediateTransaction(sqlite3* db, const LoggerPtr& logger);
    // Partial write of the main latest values; unless latestOnly, the buffers that reported
    // work, in the order they reported it (those a call leaves first in the next), until the
    // budget of buffers or 100 ms of processor time is used. True when every buffer was written.
    bool Serialize(bool latestOnly, uint32_t budget);
    // Pending work of the buffers that reported work plus 1 when the main latest values changed.
    std::size_t GetPendingCount() const;
    // The buffer reports its work for the synchronisation to this database from now on; analog:
    // it serves analog or counter objects. Called for the buffers of registered objects.
    void WatchBuffer(DataEventBufferInterface* buffer, bool analog);

    virtual void PrintOn(std::ostream& os) const;

private:
    struct Entry {
        std::shared_ptr<const XmlConfig::XMLNodeExt> node;
        AccessBase* access;
        std::vector<DbObject*> registered;  // what ProvideAccess registered through it
    };

    ObjectLocator* locator_;
    Value::LatestValues& main_;
    Value::LatestValues& outputs_;
    std::vector<Entry> accesses_;
    std::vector<DbObject*> registered_;
    std::deque<DatabaseRow> storedRows_;
    TransactionRunner transaction_;
    InputObjectBase* formulaDiagnostics_ = nullptr;
    AccessBase* formulaDiagnosticsAccess_ = nullptr;
    std::shared_ptr<SyncWorkList> work_;
    int analogToSqlite_ = -1;  // the "db.sqlite.analog" of the last Serialize, -1 before the first
};

std::ostream& operator<<(std::ostream& os, const DatabaseBase& database);

class Database : public DatabaseBase {
public:
    using DatabaseBase::DatabaseBase;
    ~Database() override;
};

}  // namespace Gateway::Database
