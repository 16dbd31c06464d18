/*
 * Holds a buffer's events between the code that pushes them and the reader that takes them, with
 * an SQLite table behind. New events wait in pending_ until Serialize inserts them; IsEmpty
 * refills the reader's window_ from the table, then from pending_. What the reader removes is
 * noted in pendingDeletes_ and deleted by a later Serialize. Inside a SyncTransaction, inFlight_
 * remembers what a pass wrote, and Settle forgets it on commit or puts it back on rollback.
 * loadCursor_ marks the last row read, so rows above it are unread.
 */
#include "storage/DataEventBufferSqlite.h"

#include "database/DatabaseRow.h"
#include "database/Events.h"
#include "database/ObjectTypes.h"
#include "storage/EventIds.h"
#include "storage/SharedStatement.h"
#include "storage/Sqlite.h"
#include "storage/StoredEventCounters.h"
#include "storage/SyncErrors.h"
#include "storage/SyncTransaction.h"
#include "runtime/RepeatedLog.h"

#include <boost/make_shared.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace Gateway::Database {
namespace {

const char* const kInsertSql =
    "INSERT INTO buffers(BufferId, EventId, Value, Bitmask, TimestampMicrosec, Ack) VALUES(?, ?, ?, ?, ?, ?);";
// The second parameter is loadCursor_, so each refill starts just after the last row the previous
// one read.
const char* const kSelectSql =
    "SELECT BufferId, EventId, Value, Bitmask, TimestampMicrosec, Ack FROM buffers WHERE BufferId=? AND EventId>? "
    "ORDER BY EventId ASC LIMIT ?;";
const char* const kDeleteAllSql = "DELETE FROM buffers WHERE BufferId=?;";
const char* const kCounterSql = "SELECT EventId FROM buffers WHERE BufferId=? ORDER BY EventId DESC LIMIT 1;";

// The rows of one pass go in one statement: their EventIds as a JSON array.
const char* const kDeleteSql =
    "DELETE FROM buffers WHERE BufferId=? AND EventId IN (SELECT value FROM json_each(?));";

// Takes the first n ids, so n must not exceed the size: {7, 9, 12} with n = 2 gives "[7,9]".
std::string IdArray(const std::vector<uint64_t>& ids, std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) text += ',';
        text += std::to_string(ids[i]);
    }
    return text + "]";
}

// Whether the statement can be prepared on the connection (it is then shared from here on).
bool Prepares(sqlite3* db, const char* sql) { return static_cast<bool>(Gw::SharedStatement(db, sql)); }

// BufferId is the first parameter of every statement above, so one helper serves them all.
// SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call.
void BindId(sqlite3_stmt* stmt, const std::string& id) {
    sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

// Number of live buffers that have a drops_ log. NoteDrop raises it as it creates the log;
// EndDrops and the destructor lower it, so it must change together with drops_.
std::atomic<std::size_t> droppingBuffers{0};

std::mutex& DropClockMutex() {
    static std::mutex mutex;
    return mutex;
}

// To be touched only with DropClockMutex() held. Being a local static, it exists from its first
// use, whatever the order in which other statics are set up.
std::function<std::chrono::steady_clock::time_point()>& DropClock() {
    static std::function<std::chrono::steady_clock::time_point()> now;
    return now;
}

}  // namespace

std::size_t DataEventBufferSqlite::DroppingBuffers() { return droppingBuffers.load(); }

std::string DataEventBufferSqlite::PendingWorkNote() {
    const std::size_t dropping = droppingBuffers.load();
    if (dropping == 0) {
        return "; an event buffer keeps its " + std::to_string(kPendingLimit) +
               " newest events waiting to be stored and drops older ones";
    }
    return "; events are being dropped: " +
           (dropping == 1 ? std::string("1 event buffer keeps only its ")
                          : std::to_string(dropping) + " event buffers keep only their ") +
           std::to_string(kPendingLimit) + " newest events";
}

// Reaches only drop logs created afterwards: NoteDrop copies the clock when a spell of drops
// begins.
void DataEventBufferSqlite::SetDropClock(std::function<std::chrono::steady_clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(DropClockMutex());
    DropClock() = std::move(now);
}

// The first drop of a spell creates the log and counts the buffer; further drops only pass through
// the log, so a buffer is counted once however many events it loses.
void DataEventBufferSqlite::NoteDrop(uint64_t sequence) {
    if (!drops_) {
        std::function<std::chrono::steady_clock::time_point()> now;
        {
            // Held just for the copy, so logging does not run under the mutex shared by all
            // buffers.
            std::lock_guard<std::mutex> lock(DropClockMutex());
            now = DropClock();
        }
        drops_ = std::make_unique<Gw::RepeatedLog>(std::chrono::minutes(1), std::move(now));
        ++droppingBuffers;
    }
    drops_->Log(Logger(), log4cxx::Level::getWarn(), [this, sequence] {
        return id_ + ": " + std::to_string(kPendingLimit) + " events wait to be stored: event " +
               std::to_string(sequence) + " dropped - overflow";
    });
}

// Does nothing without a running spell, so it may be called after every successful insert and the
// count still falls once per spell.
void DataEventBufferSqlite::EndDrops() {
    if (!drops_) return;
    drops_->End(Logger(), log4cxx::Level::getWarn(), id_ + ": events dropped - overflow");
    drops_.reset();
    --droppingBuffers;
}

void DataEventBufferSqlite::Tell(const WaitingEvent& waiting, Event_type outcome) {
    waiting.WithEntry([&](const Value::DataAcknowledgement& entry) { FireEvent(&entry, outcome); });
}

// Every buffer logs on the same two loggers.
const log4cxx::LoggerPtr& DataEventBufferSqlite::Logger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("Gateway.Database.DataEventBufferSqlite");
    return logger;
}

const log4cxx::LoggerPtr& DataEventBufferSqlite::SqlLogger() {
    static const log4cxx::LoggerPtr logger =
        log4cxx::Logger::getLogger("Gateway.Database.DataEventBufferSqlite.Sql");
    return logger;
}

DataEventBufferSqlite::DataEventBufferSqlite(const XmlConfig::XMLNodeExt& node) : EventBufferBase(node) {
    // Ten thousand buffers: the buffer stays within a 256-byte block of the allocator.
    static_assert(sizeof(DataEventBufferSqlite) <= 248, "the buffer grew");
    // A runtime_error from either step is logged and the object still comes into being. An unknown
    // type leaves ReadSetup early, so InitSqlite is not run for it.
    try {
        ReadSetup();
        InitSqlite();
    } catch (const std::runtime_error& error) {
        LOG4CXX_ERROR(Logger(), "Buffer init error. Id '" << id_ << "' Error(" << error.what() << ")");
    }
}

DataEventBufferSqlite::~DataEventBufferSqlite() {
    // A buffer destroyed during a spell would otherwise stay in the count, and PendingWorkNote
    // would go on reporting drops.
    if (drops_) --droppingBuffers;
}

// The type comes from the id: "AI_12" gives "AI", while an id with "response" anywhere in it gives
// "DO" whatever its first letters. For "sync" the presence of the attribute counts, not its value.
void DataEventBufferSqlite::ReadSetup() {
    id_ = node_->GetAttribute("id");
    std::string typeText;
    if (id_.size() > 1) {
        typeText = id_.find("response") != std::string::npos ? "DO" : id_.substr(0, 2);
    }
    typeCode_ = Object::TypeFromString(typeText);
    if (typeCode_ == Object::Unknown) {
        throw std::runtime_error("unknown type");
    }
    if (node_->isAttributeSet("sync")) {
        sync_ = true;
    }
}

void DataEventBufferSqlite::InitSqlite() {
    sqlite3* db = Gw::GetMainDb();
    if (db == nullptr) {
        throw std::runtime_error("database not open");
    }
    // The statements are shared by every buffer of the connection, prepared by the first.
    if (!Prepares(db, kDeleteSql)) {
        LOG4CXX_ERROR(SqlLogger(), id_ << " failed to prepare compound delete stmt: " << sqlite3_errmsg(db));
    }
    ready_ = Prepares(db, kInsertSql) && Prepares(db, kSelectSql) && Prepares(db, kDeleteAllSql);
    if (!ready_) {
        LOG4CXX_ERROR(SqlLogger(), id_ << " failed to prepare statements: " << sqlite3_errmsg(db));
    }

    // New events always follow the stored ones, so none collides with a stored row.
    if (const Gw::StoredEventCounters* stored = Gw::StoredEventCounters::Current(db)) {
        if (stored->Last(id_, eventCounter_)) {
            EventIds::Known(eventCounter_);
            LOG4CXX_INFO(SqlLogger(), id_ << " set event counter to " << eventCounter_);
        }
        return;
    }
    Gw::SharedStatement counter(db, kCounterSql);
    if (!counter) {
        LOG4CXX_ERROR(SqlLogger(),
                      counter.PrepareResult() << " return for '" << kCounterSql << "'" << " errStr: " << sqlite3_errmsg(db));
        return;
    }
    BindId(counter.Get(), id_);
    const int rc = sqlite3_step(counter.Get());
    if (rc == SQLITE_ROW) {
        eventCounter_ = static_cast<uint64_t>(sqlite3_column_int64(counter.Get(), 0));
        EventIds::Known(eventCounter_);
        LOG4CXX_INFO(SqlLogger(), id_ << " set event counter to " << eventCounter_);
    } else if (rc != SQLITE_DONE) {
        LOG4CXX_ERROR(SqlLogger(), rc << " return for '" << kCounterSql << "' STEP");
    }
}

// DO and AO events live in memory only: Serialize returns at once for them, and RecordDeletion
// tests the same two types.
bool DataEventBufferSqlite::Stores() const {
    return ready_ && typeCode_ != Object::DO && typeCode_ != Object::AO;
}

void DataEventBufferSqlite::TraceReceived(const char* subtype, uint64_t eventId) {
    LOG4CXX_TRACE(Logger(), "PRISEC: " << subtype << " eventId:" << eventId << " for " << id_);
}

// Takes mutex_ itself, so the caller must not hold it. Making room, numbering and queuing happen
// under one lock, which keeps pending_ in id order among pushed events.
void DataEventBufferSqlite::Push(const boost::shared_ptr<Value::EventInterface>& event) {
    uint64_t eventId = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // At the limit the oldest waiting event gives way to the new one, so the queue keeps its
        // size.
        if (pending_.size() >= kPendingLimit) {
            const WaitingEvent dropped = pending_.PopFront();
            // Telling needs a full entry for the event, so that work is spared when nobody
            // listens.
            if (HasEventListeners()) {
                Tell(dropped, DroppedOverflow);
            }
            ++overflowCount_;
            NoteDrop(dropped.GetSeq());
        }
        // The local copy is what the sync message below uses: between the two locks another push
        // may already have moved eventCounter_ on.
        eventId = eventCounter_ = EventIds::Next(eventCounter_);
        AddPending(event, eventId);
        NoteWork();
        FireEvent(event.get(), Buffered);
    }
    if (sync_) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The last argument is 0 for an added event; the calls that report a removed one pass 1.
        SendSyncMessage(event.get(), eventId, 0);
    }
    // Raised after mutex_ is released, since it is not recursive and a slot that calls back into a
    // locking method would otherwise block.
    mChangeSignal();
}

// Tries the Plain form first; an event it refuses is kept Whole, by its shared pointer.
void DataEventBufferSqlite::AddPending(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence) {
    WaitingEvent waiting;
    if (!WaitingEvent::Plain(*event, sequence, waiting)) {
        waiting = WaitingEvent::Whole(event, sequence);
    }
    pending_.PushBack(std::move(waiting));
}

// Unlike Push it takes no lock, applies no limit, and neither fires an event nor raises the
// signal. With the counter at 50, putting back event 47 leaves it at 50.
void DataEventBufferSqlite::PushWithId(const boost::shared_ptr<Value::EventInterface>& event, uint64_t eventId) {
    // The counter stays the highest id the buffer knows: an event put back is older than it.
    EventIds::Known(eventId);
    eventCounter_ = std::max(eventCounter_, eventId);
    AddPending(event, eventId);
    NoteWork();
}

// False is the firm answer, true means perhaps: anything waiting or in flight gives true without a
// search. With neither, unread rows and loadCursor_ at 40, id 38 gives false unless the base class
// says otherwise.
bool DataEventBufferSqlite::MayHold(uint64_t eventId) {
    if (EventBufferBase::MayHold(eventId)) return true;
    return !pending_.empty() || inFlight_ != nullptr || (tableHasUnreadRows_ && eventId > loadCursor_);
}

// The window is allocated when the first entry is about to go in, so a buffer nobody reads does
// not pay for one.
DataEventBufferSqlite::Window& DataEventBufferSqlite::MadeWindow() {
    if (!window_) window_ = std::make_unique<Window>();
    return *window_;
}

// One window shared by all buffers, so nothing may be added to it; MadeWindow gives the buffer's
// own.
DataEventBufferSqlite::Window& DataEventBufferSqlite::NoEntries() {
    static Window none;
    return none;
}

// More than a query: when the window is empty it refills it, and a false result means that the
// window has entries. Stored rows come before waiting events because they are older, which keeps
// the reader's order.
bool DataEventBufferSqlite::IsEmpty() {
    if (GetQueueSize() != 0) {
        return false;
    }
    // While a clear is requested the rows are still in the table but no longer count, so they must
    // not be read back.
    if (ready_ && !clearRequested_ && tableHasUnreadRows_) {
        Gw::SharedStatement select(Gw::GetMainDb(), kSelectSql);
        sqlite3_stmt* stmt = select.Get();
        int rc = select.PrepareResult();
        if (stmt != nullptr) {
            BindId(stmt, id_);
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(loadCursor_));
            sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(kRefill));
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                DatabaseRow row;
                row.id = id_;
                row.evtCounter = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
                row.value = sqlite3_column_double(stmt, 2);
                row.bits = static_cast<uint32_t>(sqlite3_column_int64(stmt, 3));
                row.timestamp = sqlite3_column_int64(stmt, 4);
                row.isAck = sqlite3_column_int64(stmt, 5) != 0;
                // Moved before the checks below, so a row that is skipped or cannot be turned into
                // an entry is not read again by the next refill.
                loadCursor_ = row.evtCounter;
                // The reader has already removed this event and only its row is left; without the
                // test it would be delivered twice.
                if (!pendingDeletes_.empty() && DeletionWaits(row.evtCounter)) continue;
                try {
                    MadeWindow().push_back(boost::make_shared<Value::DataAcknowledgement>(row, typeCode_));
                } catch (const std::runtime_error& error) {
                    // The message text is what tells a wrong type from other errors. Either way
                    // the row is passed over and the loop goes on.
                    if (std::strcmp(error.what(), "unknown type") == 0) {
                        LOG4CXX_ERROR(Logger(), "Invalid type '" << typeCode_ << "'. Check XML conf");
                    } else {
                        LOG4CXX_ERROR(Logger(), "Error in IsEmpty function: " << error.what());
                    }
                }
            }
        }
        // rc started as the prepare result, so a statement that could not be prepared is traced
        // here too.
        if (rc != SQLITE_DONE) {
            LOG4CXX_TRACE(SqlLogger(),
                          id_ << " IsEmpty method db step error: " << sqlite3_errstr(rc) << "(" << rc << ")");
        }
        if (GetQueueSize() != 0) {
            return false;
        }
        tableHasUnreadRows_ = false;
    }
    if (pending_.empty()) {
        return true;
    }
    // These events go to the reader straight from memory, at most kRefill at a time, and have left
    // the queue that Serialize writes from.
    const std::size_t n = std::min(kRefill, pending_.size());
    Window& window = MadeWindow();
    for (std::size_t i = 0; i < n; ++i) {
        window.push_back(pending_.PopFront().Entry());
    }
    return false;
}

bool DataEventBufferSqlite::IsUnsentNotKnown(uint64_t sequence) {
    if (EventBufferBase::IsUnsentNotKnown(sequence)) return true;
    bool found = false;
    // Used as a plain walk over the queue: the predicate returns false each time, so nothing is
    // removed.
    pending_.RemoveIf([&](const WaitingEvent& waiting) {
        if (waiting.GetSeq() == sequence) found = (waiting.Bits() & Value::Bitmask::Invalid) != 0;
        return false;
    });
    return found;
}

// Looks in the base class, then the window, then pending_, then the unread rows. The caller has
// only the low bits of the sequence, so the full number is rebuilt from eventCounter_ first.
bool DataEventBufferSqlite::EraseUnsentPlaceholder(uint64_t noted) {
    if (EventBufferBase::EraseUnsentPlaceholder(noted)) return true;
    // The whole sequence of the noted low bits: the latest such below the buffer's counter.
    const uint64_t high = eventCounter_ & ~kPlaceholderMask;
    uint64_t sequence = high | noted;
    // Were the mask 0xFF and the counter 0x205, noted 0x03 would give 0x203, but 0x09 would give
    // 0x209, not issued yet, so one step of 0x100 back leads to 0x109. With no high bits there is
    // no earlier round to step back to.
    if (sequence > eventCounter_) {
        if (high == 0) return false;
        sequence -= kPlaceholderMask + 1;
    }
    for (const EntryPtr& entry : Entries()) {
        if (entry && entry->GetSeq() == sequence) return false;  // sent, or a valid one
    }
    std::size_t erased = pending_.RemoveIf([&](const WaitingEvent& waiting) {
        return waiting.GetSeq() == sequence && (waiting.Bits() & Value::Bitmask::Invalid) != 0;
    });
    if (erased == 0) {
        // Stored (or being stored by the pass under way) and not read yet: its row goes, and a
        // pass taken back does not bring it back.
        if (sequence <= loadCursor_ || (!tableHasUnreadRows_ && !inFlight_)) return false;
        // The row is not touched here: IsEmpty skips it from now on, and Serialize deletes it.
        RecordDeletion(sequence);
        erased = 1;
    }
    if (sync_) SendSyncMessage(nullptr, sequence, 1);
    return erased != 0;
}

// Covers deletions not yet handed to the database; those of the pass under way are in inFlight_.
// The scan is linear, so the loops that call it test for an empty list first.
bool DataEventBufferSqlite::DeletionWaits(uint64_t sequence) const {
    return std::find(pendingDeletes_.begin(), pendingDeletes_.end(), sequence) != pendingDeletes_.end();
}

// DO and AO buffers have no rows, and Serialize would not drain the list for them, so it would
// only grow.
void DataEventBufferSqlite::RecordDeletion(uint64_t sequence) {
    if (typeCode_ != Object::DO && typeCode_ != Object::AO) {
        pendingDeletes_.push_back(sequence);
        NoteWork();
    }
}

// Needs a non-empty window, so IsEmpty must have returned false before. The returned pointer keeps
// the entry alive after it leaves the window.
DataEventBufferInterface::EntryPtr DataEventBufferSqlite::PopFront() {
    EntryPtr front = Entries().front();
    if (sync_) {
        SendSyncMessage(front.get(), front->GetSeq(), 1);
    }
    RecordDeletion(front->GetSeq());
    window_->pop_front();
    return front;
}

// Searches the window alone, not waiting events or unread rows. Returns the entry after the erased
// one; end() may therefore mean either that nothing matched or that the last entry went.
DataEventBufferInterface::iterator DataEventBufferSqlite::EraseById(uint64_t sequence) {
    Window& window = Entries();
    for (auto it = window.begin(); it != window.end(); ++it) {
        if ((*it)->GetSeq() == sequence) {
            if (sync_) {
                SendSyncMessage(it->get(), sequence, 1);
            }
            RecordDeletion(sequence);
            return window.erase(it);
        }
    }
    return window.end();
}

// Memory is emptied at once, the table by the next Serialize; until then clearRequested_ keeps
// IsEmpty away from the rows.
void DataEventBufferSqlite::Clear() {
    clearRequested_ = true;
    if (window_) window_->clear();
    pending_.Clear();
    NoteWork();
}

// Registers one callback per buffer and transaction. It locks mutex_ when the transaction ends, so
// whoever ends it must not hold that mutex, and the buffer must still exist then.
void DataEventBufferSqlite::Enlist() {
    Gw::SyncTransaction* tx = Gw::SyncTransaction::Current();
    if (tx != nullptr && !tx->IsEnlisted(this)) {
        tx->Enlist(this, [this](bool committed) {
            std::lock_guard<std::mutex> lock(mutex_);
            Settle(committed);
        });
    }
}

DataEventBufferSqlite::InFlight& DataEventBufferSqlite::InFlightWork() {
    if (!inFlight_) inFlight_ = std::make_unique<InFlight>();
    return *inFlight_;
}

// Runs under mutex_, taken by the callback from Enlist. On rollback the pass is undone in memory:
// its events, deletions and clear request all become pending again.
void DataEventBufferSqlite::Settle(bool committed) {
    // Most passes carry nothing of a buffer: the buffer keeps no memory for them.
    const std::unique_ptr<InFlight> work = std::move(inFlight_);
    if (committed && work && !work->events.empty()) {
        EndDrops();  // the events reach the file again
    }
    if (committed || !work) {
        return;
    }
    // Nothing of this pass reached the file. Events a reader already took into the window
    // stay there; the others wait for the next pass in their order.
    Queue back;
    // Events of the pass are older than those pushed since, so they go first. With 5, 6 and 7 in
    // flight, loadCursor_ at 5, event 6 deleted and 8 waiting, the queue becomes 7, 8.
    while (!work->events.empty()) {
        WaitingEvent entry = work->events.PopFront();
        const bool erased = (!pendingDeletes_.empty() && DeletionWaits(entry.GetSeq())) ||
                            std::find(work->deletes.begin(), work->deletes.end(), entry.GetSeq()) != work->deletes.end();
        if (entry.GetSeq() > loadCursor_ && !erased) {
            back.PushBack(std::move(entry));
        }
    }
    while (!pending_.empty()) back.PushBack(pending_.PopFront());
    pending_ = std::move(back);
    // The rollback brought the rows back, so their deletions are due again, ahead of those
    // recorded since.
    pendingDeletes_.insert(pendingDeletes_.begin(), work->deletes.begin(), work->deletes.end());
    if (work->clear) {
        clearRequested_ = true;
    }
    if (!pending_.empty() || !pendingDeletes_.empty() || clearRequested_) {
        NoteWork();
    }
}

// Writes waiting events first, then either clears the table or deletes one batch of rows. With
// periodicOnly, events without the Periodical bit stay queued. Outside a transaction nothing is
// remembered for Settle.
void DataEventBufferSqlite::Serialize(bool periodicOnly) {
    if (!Stores()) {
        return;
    }
    const bool inTransaction = Gw::SyncTransaction::Current() != nullptr;
    if (inTransaction) {
        Enlist();
    }
    sqlite3* db = Gw::GetMainDb();
    // The events that still wait stay in their order. A pass that writes only periodic events
    // while none waits keeps them all without looking at them.
    bool stopped = false;
    if (!pending_.empty() && !(periodicOnly && pending_.Periodic() == 0)) {
        Gw::SharedStatement insert(db, kInsertSql);
        sqlite3_stmt* stmt = insert.Get();
        Queue kept;
        while (!pending_.empty()) {
            WaitingEvent entry = pending_.PopFront();
            // Kept events are appended as they come, so the queue holds its order whichever of the
            // three reasons applies.
            if (stopped || stmt == nullptr || (periodicOnly && (entry.Bits() & Value::Bitmask::Periodical) == 0)) {
                kept.PushBack(std::move(entry));
                continue;
            }
            int valueType = 0;
            const DatabaseRow row = entry.Row(valueType);
            // The buffer takes over the event's type, so the warning does not repeat for further
            // events of that type. IsEmpty uses typeCode_ to build entries from rows.
            if (valueType != typeCode_) {
                LOG4CXX_WARN(Logger(), id_ << " type mismatch: " << typeCode_ << " != " << valueType);
                typeCode_ = valueType;
            }
            BindId(stmt, id_);
            sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(entry.GetSeq()));
            sqlite3_bind_double(stmt, 3, row.value);
            sqlite3_bind_int64(stmt, 4, row.bits);
            sqlite3_bind_int64(stmt, 5, row.timestamp);
            sqlite3_bind_int(stmt, 6, 0);
            const int rc = sqlite3_step(stmt);
            // The statement is shared and used again for the next event, and SQLite refuses new
            // bindings until it is reset.
            sqlite3_clear_bindings(stmt);
            sqlite3_reset(stmt);
            if (rc == SQLITE_DONE) {
                tableHasUnreadRows_ = true;
                // Inside a transaction the insert may still be rolled back, so there Settle ends
                // the spell after the commit.
                if (!inTransaction) EndDrops();
                if (inTransaction) InFlightWork().events.PushBack(std::move(entry));
            } else if ((rc & 0xff) == SQLITE_CONSTRAINT) {
                LOG4CXX_ERROR(SqlLogger(), id_ << " event " << entry.GetSeq() << " is already stored");
                tableHasUnreadRows_ = true;
            } else {
                // A full or busy database: this and the later events wait for the next pass.
                // Every buffer meets it at every pass while it lasts: logged once, then counted.
                Gw::LogSyncError(Gw::SyncError::Insert, SqlLogger(),
                                 [&] { return id_ + " insert step error: " + Gw::ErrorText(db); });
                kept.PushBack(std::move(entry));
                // The rest of the queue is kept unwritten, so no later event reaches the table
                // ahead of this one.
                stopped = true;
            }
        }
        pending_ = std::move(kept);
    }
    // Events held back by a failed insert and deletions beyond this pass's batch are written by
    // the next pass; events kept only because this pass writes periodic ones wait for a reader.
    struct Later {
        DataEventBufferSqlite& buffer;
        const bool& stopped;
        // Runs at every return below, early ones included, and so sees the lists as the pass
        // leaves them.
        ~Later() {
            if (stopped || !buffer.pendingDeletes_.empty() || buffer.clearRequested_) buffer.NoteWork();
        }
    } later{*this, stopped};

    if (clearRequested_) {
        clearRequested_ = false;
        // Noted so that Settle can raise the request again if the transaction is rolled back.
        if (inTransaction) InFlightWork().clear = true;
        Gw::SharedStatement deleteAll(db, kDeleteAllSql);
        if (deleteAll) {
            BindId(deleteAll.Get(), id_);
            sqlite3_step(deleteAll.Get());
        }
        // Later inserts must be found by the next refill, so reading starts again from the
        // beginning.
        loadCursor_ = 0;
        tableHasUnreadRows_ = false;
        return;
    }
    if (pendingDeletes_.empty()) {
        return;
    }
    // One pass deletes a limited batch: were kDeleteBatch 100, 250 deletions would take three
    // passes of 100, 100 and 50.
    const std::size_t n = std::min(kDeleteBatch, pendingDeletes_.size());
    {
        Gw::SharedStatement remove(db, kDeleteSql);
        if (!remove) {
            // The deletions stay recorded, and the guard above asks for another pass.
            return;
        }
        const std::string ids = IdArray(pendingDeletes_, n);
        BindId(remove.Get(), id_);
        sqlite3_bind_text(remove.Get(), 2, ids.c_str(), static_cast<int>(ids.size()), SQLITE_TRANSIENT);
        const int rc = sqlite3_step(remove.Get());
        if (rc != SQLITE_DONE) {
            Gw::LogSyncError(Gw::SyncError::Delete, SqlLogger(),
                             [&] { return id_ + " compound delete step error: " + Gw::ErrorText(db); });
        }
    }
    // A rollback restores these rows, so Settle needs their sequences to record the deletions
    // anew.
    if (inTransaction) {
        auto& deletes = InFlightWork().deletes;
        deletes.insert(deletes.end(), pendingDeletes_.begin(),
                                pendingDeletes_.begin() + static_cast<long>(n));
    }
    pendingDeletes_.erase(pendingDeletes_.begin(), pendingDeletes_.begin() + static_cast<long>(n));
}

}  // namespace Gateway::Database
