/*
 * Keeps a list of accesses, each with the node it was provided for and the objects registered
 * through it. ProvideAccess fills this list and connects the objects' buffers to a shared work
 * list; RemoveAccess takes an access and its objects out again. Serialize takes the reported
 * buffers off the work list and writes them until its limits are reached, so a long backlog is
 * spread over several calls. Accesses and objects are held as plain pointers, so an access that
 * dies before the database has to be removed from it.
 */
#include "database/Database.h"
#include "database/OutputObject.h"

#include "database/DataEventBufferInterface.h"
#include "database/DatabaseRow.h"
#include "database/FilterInterface.h"
#include "database/InputObject.h"
#include "database/LatestValuesInterface.h"
#include "database/ProtocolAccess.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "xmlconfig/XMLNodeExt.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <ostream>

namespace Gateway::Database {
namespace {

LoggerPtr DatabaseLogger() { return log4cxx::Logger::getLogger("Gateway.Database"); }

// A setting that cannot be read counts as off, so a failing lookup does not stop the
// synchronisation.
bool AnalogBuffersInSqlite() {
    try {
        return System::Settings::Instance().GetBool("db.sqlite.analog");
    } catch (...) {
        return false;
    }
}

}  // namespace

DatabaseBase::DatabaseBase(ObjectLocator* locator, Value::LatestValues& mainValues, Value::LatestValues& outputValues)
    : locator_(locator != nullptr ? locator : &ObjectLocator::Instance()),
      main_(mainValues),
      outputs_(outputValues),
      work_(std::make_shared<SyncWorkList>()) {
    // The state store is shared by the whole output object class, so the database constructed last
    // supplies it.
    OutputObjectBase::SetStateStore(&outputs_);
}

// The store is cleared only while it is still this database's own, because a later database may
// have set another. Accesses can outlive the database; resetting their back pointer keeps them
// from reaching a destroyed one.
DatabaseBase::~DatabaseBase() {
    if (OutputObjectBase::GetStateStore() == &outputs_) OutputObjectBase::SetStateStore(nullptr);
    for (Entry& entry : accesses_) {
        entry.access->database_ = nullptr;
    }
}

Database::~Database() = default;

AccessBase* DatabaseBase::ProvideAccess(const XmlConfig::XMLNodeExt& node, const LoggerPtr& dbLogger,
                                        const boost::local_time::time_zone_ptr& timeZone,
                                        std::shared_ptr<Gw::TaskIo> tasks, bool registerObjects, AccessBase* access) {
    // A given access is looked up by address, otherwise the node is compared by value. An empty
    // node matches nothing, so each call with an empty node and no access creates a new access.
    auto known = std::find_if(accesses_.begin(), accesses_.end(), [&](const Entry& entry) {
        return access != nullptr ? entry.access == access : (!node.isEmpty() && *entry.node == node);
    });
    if (access == nullptr) {
        access = known != accesses_.end() ? known->access : new GatewayAccess(locator_, main_, outputs_);
    }
    if (known == accesses_.end()) {
        accesses_.push_back(Entry{std::make_shared<const XmlConfig::XMLNodeExt>(node), access, {}});
        access->database_ = this;
        // push_back may move the entries and invalidate the iterator, so it is set again before it
        // is used below.
        known = accesses_.end() - 1;
    }
    access->SetLogger(dbLogger ? dbLogger : DatabaseLogger());
    access->SetEventsLogger(log4cxx::Logger::getLogger("events_csv"));
    if (registerObjects) {
        const std::string id = node.isEmpty() ? std::string() : std::string(node.GetAttribute("id"));
        LOG4CXX_DEBUG(access->GetLogger(), (id.empty() ? std::string("unnamed_node") : id) << ": Register");
        std::vector<DbObject*> created;
        // The lambda refers to local variables, so a transaction runner has to finish the work
        // before it returns and must not keep it for later.
        auto work = [&] { access->RegisterObjects(node, access->GetLogger(), timeZone, tasks, created); };
        if (transaction_) {
            transaction_(work);
        } else {
            work();
        }
        // The objects are noted twice: in the database-wide list for GetRegisteredObjects, and in
        // the entry so that RemoveAccess knows which ones to take out. If the registration throws,
        // neither list is changed.
        registered_.insert(registered_.end(), created.begin(), created.end());
        known->registered.insert(known->registered.end(), created.begin(), created.end());
        for (DbObject* object : created) {
            // When several objects match, the last one registered is used. Its access is
            // remembered too, so that the pointer can be dropped without touching the object.
            if (object->GetObjectType() == Object::DI && object->GetSubTypeText() == "FormulaDiagnostics") {
                formulaDiagnostics_ = dynamic_cast<InputObjectBase*>(object);
                formulaDiagnosticsAccess_ = access;
            }
        }
    }
    // The buffers of the access's objects report their work for the synchronisation here.
    for (DbObject* object : access->GetObjects()) {
        // This runs over every object of the access, also without registerObjects, so objects that
        // an access already had are connected as well.
        const Object::ObjectTypes type = object->GetObjectType();
        WatchBuffer(object->GetBuffer(), type == Object::AI || type == Object::CN);
    }
    return access;
}

void DatabaseBase::RemoveAccess(AccessBase* access) {
    if (access == nullptr) {
        return;
    }
    // called from the access's destructor: its objects are gone, only their addresses remain
    std::vector<DbObject*> objects;
    // The addresses come from the entry, because the access can no longer be asked for its
    // objects. They are only compared, never dereferenced, and must be collected before the entry
    // is erased below.
    for (const Entry& entry : accesses_) {
        if (entry.access == access) {
            objects.insert(objects.end(), entry.registered.begin(), entry.registered.end());
        }
    }
    registered_.erase(std::remove_if(registered_.begin(), registered_.end(),
                                     [&](DbObject* object) {
                                         return std::find(objects.begin(), objects.end(), object) != objects.end();
                                     }),
                      registered_.end());
    if (formulaDiagnosticsAccess_ == access) {
        formulaDiagnostics_ = nullptr;
        formulaDiagnosticsAccess_ = nullptr;
    }
    accesses_.erase(std::remove_if(accesses_.begin(), accesses_.end(),
                                   [access](const Entry& entry) { return entry.access == access; }),
                    accesses_.end());
}

std::vector<AccessBase*> DatabaseBase::GetAccesses() const {
    std::vector<AccessBase*> accesses;
    for (const Entry& entry : accesses_) {
        accesses.push_back(entry.access);
    }
    return accesses;
}

boost::shared_ptr<InputObjectBase> DatabaseBase::GetFormulaDiagnostics() const {
    if (formulaDiagnostics_ == nullptr) {
        return {};
    }
    // the access owns the object; the copy does not extend its life
    return boost::shared_ptr<InputObjectBase>(formulaDiagnostics_, [](InputObjectBase*) {});
}

void DatabaseBase::FinalizeNodes() {
    const LoggerPtr logger = DatabaseLogger();
    const bool debug = logger->isDebugEnabled();
    for (const Entry& entry : accesses_) {
        entry.access->VisitFilterHeads([&](const std::string& id, Filter::FilterInterface* head) {
            if (debug) {
                LOG4CXX_DEBUG(logger, "Finalize Node - " << id);
            }
            head->Configure(*locator_);
        });
    }
}

std::size_t DatabaseBase::RegisterStoredRows(const std::vector<DatabaseRow>& rows) {
    for (const DatabaseRow& row : rows) {
        // The locator receives the address of the stored row. A deque keeps the addresses of its
        // elements when more are appended, which a vector would not. A row with id "T1_value" is
        // registered as "T1_value_dbbak".
        storedRows_.push_back(row);
        const std::string name = row.id + "_dbbak";
        ObjectLocator::Add(new TemplateId<DatabaseRow>(name, &storedRows_.back()), name);
    }
    LOG4CXX_INFO(log4cxx::Logger::getLogger("Gw.Database.Populate"), "Total db import count: " << rows.size());
    return rows.size();
}

void DatabaseBase::WatchBuffer(DataEventBufferInterface* buffer, bool analog) {
    if (buffer != nullptr) {
        buffer->ReportWorkTo(work_, analog);
    }
}

bool DatabaseBase::Serialize(bool latestOnly, uint32_t budget) {
    // The latest values are written on every call, before any limit applies. With latestOnly the
    // result is true even if buffers are still waiting.
    main_.Serialize(false);
    if (latestOnly) {
        return true;
    }
    // std::clock measures processor time of the process, so time spent waiting for the disk hardly
    // counts towards the limit.
    const std::clock_t start = std::clock();
    const std::clock_t limit = CLOCKS_PER_SEC / 10;
    const bool analogToSqlite = AnalogBuffersInSqlite();
    // The initial -1 equals neither 0 nor 1, so the first full call also makes all buffers report
    // what they already hold.
    if (analogToSqlite_ != static_cast<int>(analogToSqlite)) {
        // Analog events held back in memory are stored from now on (or the other way round).
        analogToSqlite_ = analogToSqlite;
        for (const Entry& entry : accesses_) {
            for (DbObject* object : entry.access->GetObjects()) {
                if (DataEventBufferInterface* buffer = object->GetBuffer()) {
                    buffer->ReportPendingWork();
                }
            }
        }
    }
    // Taking the list makes this call responsible for it: buffers not reached must be put back, or
    // their work would no longer be listed.
    const std::vector<DataEventBufferInterface*> buffers = work_->Take();
    uint32_t count = 0;
    for (auto it = buffers.begin(); it != buffers.end(); ++it) {
        // the processor time is read now and then: each reading is a system call
        if (count >= budget || (count % 16 == 0 && std::clock() - start > limit)) {
            LOG4CXX_TRACE(DatabaseLogger(), "Serialize stopped after " << count << " buffers, "
                                                                        << (buffers.end() - it) << " wait");
            work_->PutBack(it, buffers.end());
            return false;
        }
        DataEventBufferInterface* buffer = *it;
        // The buffer's mutex is held over both calls, so marking the work as taken and writing it
        // form one step for other users of that mutex.
        std::lock_guard<std::mutex> lock(buffer->GetMutex());
        buffer->WorkTaken();
        // The argument is true only for an analog buffer while the setting is off; other buffers
        // get false whatever the setting.
        buffer->Serialize(buffer->ServesAnalog() && !analogToSqlite);
        ++count;
    }
    return true;
}

std::size_t DatabaseBase::GetPendingCount() const {
    std::size_t pending = 0;
    // Listed is read without taking the buffers. Two listed buffers with 3 and 4 pending events
    // and changed main values give 8.
    for (DataEventBufferInterface* buffer : work_->Listed()) {
        pending += buffer->GetPendingCount();
    }
    if (main_.IsChanged()) {
        ++pending;
    }
    return pending;
}

void DatabaseBase::PrintOn(std::ostream& os) const {
    for (const Entry& entry : accesses_) {
        entry.access->PrintOn(os);
    }
}

std::ostream& operator<<(std::ostream& os, const DatabaseBase& database) {
    database.PrintOn(os);
    return os;
}

}  // namespace Gateway::Database
