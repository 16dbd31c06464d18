#pragma once
// The event buffer whose events survive a restart: pushed events wait in memory and are
// written to the table buffers of the main file by the periodic synchronisation; rows of
// removed events are deleted in batches; stored rows are read back before newer events.
#include "storage/EventBufferBase.h"

#include <log4cxx/logger.h>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <memory>
#include <vector>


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

    int GetTypeCode() const { return typeCode_; }
    std::size_t GetPendingEvents() const { return pending_.size(); }
    std::size_t GetPendingDeletions() const { return pendingDeletes_.size(); }

    // Checks that the statements (shared by every buffer) prepare, and continues the numbering
    // after the stored rows.
    void InitSqlite();

protected:
    Window& ReadableWindow() override { return Entries(); }
    void AppendReceived(const EntryPtr& entry) override { MadeWindow().push_back(entry); }
    void TraceReceived(const char* subtype, uint64_t eventId) override;

private:
    // An event not yet in the window. Thousands of buffers hold up to 50 each while no reader
    // takes them, so a plain input value (a digital, analog or counter input event without a
    // way back) waits as its few numbers, its sequence as an offset from the buffer's base,
    // and its entry is made when it moves to the window; anything else waits whole, and so
    // does a value whose sequence lies too far from the base.
    struct Waiting {
        static constexpr unsigned kOffsetBits = 22;
        static constexpr uint32_t kOffsetLimit = uint32_t{1} << kOffsetBits;

        Waiting() : whole(nullptr) {}
        Waiting(Waiting&& other) noexcept { Take(other); }
        Waiting& operator=(Waiting&& other) noexcept {
            if (this != &other) {
                Release();
                Take(other);
            }
            return *this;
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() { Release(); }

        boost::posix_time::ptime time;
        union {
            double number;    // the analog value, the state or the count
            EntryPtr* whole;  // kind 0: the entry that waits whole (rare), boxed
        };
        uint32_t bits = 0;
        // The sequence's offset from the buffer's base (kOffsetBits), the kind (2 bits: 0 the
        // entry waits whole, else analog, counter or digital input) and the source (8 bits).
        uint32_t packed = 0;

        // The value as its numbers, the sequence offset from base; false (nothing made) when
        // the event must wait whole or the sequence does not fit.
        static bool Plain(const Value::EventInterface& event, uint64_t sequence, uint64_t base, Waiting& made);
        static Waiting Whole(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence);
        bool IsWhole() const { return Kind() == 0; }
        unsigned Kind() const { return (packed >> kOffsetBits) & 3u; }
        uint32_t Offset() const { return packed & (kOffsetLimit - 1); }
        void SetOffset(uint32_t offset) { packed = (packed & ~(kOffsetLimit - 1)) | offset; }
        int8_t Source() const { return static_cast<int8_t>(static_cast<uint8_t>(packed >> 24)); }
        uint64_t GetSeq(uint64_t base) const { return IsWhole() ? (*whole)->GetSeq() : base + Offset(); }
        uint32_t Bits() const { return IsWhole() ? (*whole)->GetBits().Word() : bits; }
        // The entry a reader sees: the one that waited whole, or a new one like the event pushed.
        EntryPtr Entry(uint64_t base) const;
        // Tells the event's outcome to the buffer's listeners with an entry like the one a
        // reader would see, made on the stack (a full buffer drops one event a push).
        void Tell(DataEventBufferSqlite& buffer, Event_type outcome) const;
        // The row the event is stored as, and the value's object type.
        DatabaseRow Row(int& valueType) const;

    private:
        void Take(Waiting& other) noexcept {
            time = other.time;
            bits = other.bits;
            packed = other.packed;
            if (other.IsWhole()) {
                whole = other.whole;
                other.whole = nullptr;
            } else {
                number = other.number;
            }
        }
        void Release() noexcept {
            if (IsWhole()) delete whole;
        }
    };
    // A vector, unlike the window's deque, holds no memory while empty, which it is nearly
    // always: it matters with thousands of buffers.
    using Queue = std::vector<Waiting>;
    // Appends the event to the pending queue, which grows to its bound and no further.
    void AddPending(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence);
    uint64_t SeqOf(const Waiting& waiting) const { return waiting.GetSeq(seqBase_); }
    // Moves the base of the waiting sequences so that the sequence fits beside them; false
    // when they lie too far apart.
    bool Rebase(uint64_t sequence);

    static const log4cxx::LoggerPtr& Logger();
    static const log4cxx::LoggerPtr& SqlLogger();
    void ReadSetup();
    bool Stores() const;
    void RecordDeletion(uint64_t sequence);
    void Enlist();
    void Settle(bool committed);

    // The entries readers see, made with the first of them: most of thousands of buffers never
    // have a reader. Until then the buffer shows an empty window shared by all.
    std::unique_ptr<Window> window_;
    Window& Entries() { return window_ ? *window_ : NoEntries(); }
    Window& MadeWindow();
    static Window& NoEntries();
    Queue pending_;
    uint64_t seqBase_ = 0;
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
};

}  // namespace Gateway::Database
