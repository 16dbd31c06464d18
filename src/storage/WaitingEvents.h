#pragma once
// The events of a stored buffer that wait for a synchronisation pass or a reader. Thousands of
// buffers hold up to 50 each while no reader takes them (analog values that only a reader
// stores), so the queue keeps them packed: a plain input value (a digital, analog or counter
// input event without a way back) as its numbers, its sequence and time as differences to the
// event before, each number in as few bytes as it needs (about 10 bytes an event instead of 24);
// anything else waits whole, its entry boxed.
#include "database/DataEventBufferInterface.h"
#include "database/DatabaseRow.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Gateway::Database {

// One waiting event, unpacked.
struct WaitingEvent {
    using EntryPtr = DataEventBufferInterface::EntryPtr;

    WaitingEvent() : whole(nullptr) {}
    WaitingEvent(WaitingEvent&& other) noexcept { Take(other); }
    WaitingEvent& operator=(WaitingEvent&& other) noexcept {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    WaitingEvent(const WaitingEvent&) = delete;
    WaitingEvent& operator=(const WaitingEvent&) = delete;
    ~WaitingEvent() { Release(); }

    // The value as its numbers; false (nothing made) when the event must wait whole.
    static bool Plain(const Value::EventInterface& event, uint64_t sequence, WaitingEvent& made);
    static WaitingEvent Whole(const boost::shared_ptr<Value::EventInterface>& event, uint64_t sequence);

    bool IsWhole() const { return kind == 0; }
    uint64_t GetSeq() const { return seq; }
    uint32_t Bits() const;
    // The entry a reader sees: the one that waited whole, or a new one like the event pushed.
    EntryPtr Entry() const;
    // Calls f with an entry like the one a reader would see, made on the stack for a plain value.
    void WithEntry(const std::function<void(const Value::DataAcknowledgement&)>& f) const;
    // The row the event is stored as, and the value's object type.
    DatabaseRow Row(int& valueType) const;

    boost::posix_time::ptime time;
    union {
        double number;    // the analog value, the state or the count
        EntryPtr* whole;  // kind 0: the entry that waits whole, boxed (owned)
    };
    uint64_t seq = 0;  // also of an entry that waits whole, which holds the same
    uint32_t bits = 0;
    uint8_t kind = 0;  // 0 the entry waits whole, 1 analog, 2 counter, 3 digital input
    int8_t source = 0;

private:
    void Take(WaitingEvent& other) noexcept;
    void Release() noexcept;
};

// The waiting events in their order, packed into one block that exists only while the queue
// holds something.
class WaitingQueue {
public:
    WaitingQueue() = default;
    ~WaitingQueue() { Clear(); }
    WaitingQueue(WaitingQueue&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    WaitingQueue& operator=(WaitingQueue&& other) noexcept;
    WaitingQueue(const WaitingQueue&) = delete;
    WaitingQueue& operator=(const WaitingQueue&) = delete;

    std::size_t size() const;
    bool empty() const { return block_ == nullptr; }
    // How many of them carry the periodical flag.
    std::size_t Periodic() const;
    // The bytes the queue takes from the allocator.
    std::size_t Footprint() const;

    void PushBack(WaitingEvent&& event);
    // The oldest event (the queue must not be empty), taken out.
    WaitingEvent PopFront();
    void Clear();
    // Takes out the events for which drop is true, the others keeping their order; how many.
    // It repacks the queue: for the rare event taken out of the middle.
    std::size_t RemoveIf(const std::function<bool(const WaitingEvent&)>& drop);

private:
    struct Block;
    Block* block_ = nullptr;
};

}  // namespace Gateway::Database
