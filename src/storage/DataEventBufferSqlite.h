#pragma once
// The event buffer whose events survive a restart: pushed events wait in memory and are
// written to the table buffers of the main file by the periodic synchronisation; rows of
// removed events are deleted in batches; stored rows are read back before newer events.
#include "storage/EventBufferBase.h"
#include "storage/WaitingEvents.h"

#include <log4cxx/logger.h>

#include <boost/date_time/posix_time/ptime.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Gw {
class RepeatedLog;
}


namespace Gateway::Database {

class DataEventBufferSqlite : public EventBufferBase {
public:
    static constexpr std::size_t kPendingLimit = 50;
    static constexpr std::size_t kRefill = 20;
    static constexpr std::size_t kDeleteBatch = 100;

    explicit DataEventBufferSqlite(const XmlConfig::XMLNodeExt& node);
    ~DataEventBufferSqlite() override;
    DataEventBufferSqlite(const DataEventBufferSqlite&) = delete;
    DataEventBufferSqlite& operator=(const DataEventBufferSqlite&) = delete;

    void Push(const boost::shared_ptr<Value::EventInterface>& event) override;
    std::size_t GetQueueSize() const override { return window_ ? window_->size() : 0; }
    EntryPtr Back() override { return Entries().back(); }
    EntryPtr Front() override { return Entries().front(); }
    iterator EraseById(uint64_t sequence) override;
    EntryPtr PopFront() override;
    bool IsEmpty() override;
    void Clear() override;
    void Serialize(bool periodicOnly) override;
    iterator Begin() override { return Entries().begin(); }
    iterator End() override { return Entries().end(); }
    std::size_t GetPendingCount() const override { return pending_.size() + pendingDeletes_.size(); }
    void PushWithId(const boost::shared_ptr<Value::EventInterface>& event, uint64_t eventId) override;
    // Besides the window, an event may wait to be stored or lie in rows not read yet.
    bool MayHold(uint64_t eventId) override;

    int GetTypeCode() const { return typeCode_; }
    std::size_t GetPendingEvents() const { return pending_.size(); }
    std::size_t GetPendingDeletions() const { return pendingDeletes_.size(); }

    // Checks that the statements (shared by every buffer) prepare, and continues the numbering
    // after the stored rows.
    void InitSqlite();

    // While the database takes no events (a full disk), a buffer keeps its kPendingLimit newest
    // events and drops older ones. Its first drop is a warning, further ones a count a minute,
    // and the first run that stores its events again tells the count not yet written.
    // How many buffers drop events now.
    static std::size_t DroppingBuffers();
    // What the synchronisation adds to its message while its work stays pending: that a buffer
    // drops events beyond kPendingLimit, and how many do now.
    static std::string PendingWorkNote();
    // The clock of the count a minute, for a test; none: the steady clock.
    static void SetDropClock(std::function<std::chrono::steady_clock::time_point()> now);

protected:
    Window& ReadableWindow() override { return Entries(); }
    // Besides the window, the placeholder may wait to be stored or lie in a row not read yet.
    bool EraseUnsentPlaceholder(uint64_t noted) override;
    bool IsUnsentNotKnown(uint64_t sequence) override;
    void AppendReceived(const EntryPtr& entry) override { MadeWindow().push_back(entry); }
    void TraceReceived(const char* subtype, uint64_t eventId) override;

private:
    // The events not yet in the window.
    using Queue = WaitingQueue;
    // Appends the event to the pending queue.
    void AddPending(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence);
    // Tells the event's outcome to the buffer's listeners with an entry like the one a reader
    // would see (a full buffer drops one event a push).
    void Tell(const WaitingEvent& waiting, Event_type outcome);

    static const log4cxx::LoggerPtr& Logger();
    static const log4cxx::LoggerPtr& SqlLogger();
    void ReadSetup();
    bool Stores() const;
    void RecordDeletion(uint64_t sequence);
    // Whether the row's deletion waits for the synchronisation: a row taken out before it was
    // read is not read.
    bool DeletionWaits(uint64_t sequence) const;
    void Enlist();
    void Settle(bool committed);
    // A pending event dropped for a newer one.
    void NoteDrop(uint64_t sequence);
    // The buffer's events are stored again.
    void EndDrops();

    // The entries readers see, made with the first of them: most of thousands of buffers never
    // have a reader. Until then the buffer shows an empty window shared by all.
    std::unique_ptr<Window> window_;
    Window& Entries() { return window_ ? *window_ : NoEntries(); }
    Window& MadeWindow();
    static Window& NoEntries();
    Queue pending_;
    std::vector<uint64_t> pendingDeletes_;
    uint64_t loadCursor_ = 0;
    int typeCode_ = 1000;
    bool clearRequested_ = false;
    bool tableHasUnreadRows_ = true;
    bool ready_ = false;

    // Work of an open synchronisation transaction, taken back when its commit fails. Made by
    // the first pass that carries work of the buffer and dropped when the transaction ends.
    struct InFlight {
        Queue events;
        std::vector<uint64_t> deletes;
        bool clear = false;
    };
    InFlight& InFlightWork();
    std::unique_ptr<InFlight> inFlight_;
    // Made with the first drop, dropped when the events are stored again.
    std::unique_ptr<Gw::RepeatedLog> drops_;
};

}  // namespace Gateway::Database
