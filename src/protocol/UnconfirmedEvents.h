#pragma once
// The events a controlled station took from mirrored buffers and sent, until its peer has
// acknowledged them. The buffer forgets an event when the station takes it; the partner unit of
// a redundant pair keeps its copy until the acknowledgement, and a unit that stands by hands the
// unacknowledged events over with what its buffers hold.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "database/DataEventBufferInterface.h"

namespace Gateway::Protocol {

class UnconfirmedEvents {
public:
    using Entry = Database::DataEventBufferInterface::EntryPtr;
    // At most this many wait (a peer that acknowledges keeps far fewer outstanding): past it,
    // the oldest is forgotten here and the partner keeps its copy.
    static constexpr std::size_t kMaxWaiting = 8192;

    struct Waiting {
        uint32_t kind = 0;
        uint32_t index = 0;
        Database::DataEventBufferInterface* buffer = nullptr;
        Entry entry;
        // The partner unit's centre acknowledged the event (the partner served meanwhile): the
        // station sends it no more where it can, and it is handed over or mirrored no more.
        bool erased = false;
    };
    // An erased event that waits for its station: the object and how many of the object's events
    // sent before it wait too.
    struct ErasedAt {
        uint32_t kind = 0;
        uint32_t index = 0;
        std::size_t position = 0;
    };

    // The station took the event of the object (kind, index) from the buffer. The caller holds
    // the buffer's lock.
    void Add(uint32_t kind, uint32_t index, Database::DataEventBufferInterface* buffer, const Entry& entry);
    // The peer acknowledged the oldest event sent of that object: it is taken out and returned
    // (no buffer when none waits).
    Waiting Acknowledge(uint32_t kind, uint32_t index);
    // The events of the buffer still waiting, oldest first; Take removes them.
    // Erased events are not among them.
    std::vector<Entry> Of(const Database::DataEventBufferInterface* buffer) const;
    std::vector<Entry> Take(const Database::DataEventBufferInterface* buffer);
    std::size_t Size() const;

    // The event of the buffer with the id left the partner, whose centre acknowledged it: it is
    // marked erased; false when it does not wait here.
    bool MarkErased(const Database::DataEventBufferInterface* buffer, uint64_t eventId);
    // Whether an erased event waits (cheap: read on every cycle of a station).
    bool HasErased() const { return erasedCount_.load(std::memory_order_acquire) != 0; }
    // Counts the events marked erased so far: a station looks again when it changed.
    uint64_t Erasures() const { return erasures_.load(std::memory_order_acquire); }
    // The erased events, oldest first.
    std::vector<ErasedAt> Erased() const;
    // The station took the erased event at the place out of what it sends: it waits no more.
    void Withdrawn(const ErasedAt& at);

private:
    mutable std::mutex mutex_;
    std::deque<Waiting> waiting_;
    std::atomic<std::size_t> erasedCount_{0};
    std::atomic<uint64_t> erasures_{0};
};

}  // namespace Gateway::Protocol
