#pragma once
// The events a controlled station took from mirrored buffers and sent, until its peer has
// acknowledged them. The buffer forgets an event when the station takes it; the partner unit of
// a redundant pair keeps its copy until the acknowledgement, and a unit that stands by hands the
// unacknowledged events over with what its buffers hold.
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
    };

    // The station took the event of the object (kind, index) from the buffer. The caller holds
    // the buffer's lock.
    void Add(uint32_t kind, uint32_t index, Database::DataEventBufferInterface* buffer, const Entry& entry);
    // The peer acknowledged the oldest event sent of that object: it is taken out and returned
    // (no buffer when none waits).
    Waiting Acknowledge(uint32_t kind, uint32_t index);
    // The events of the buffer still waiting, oldest first; Take removes them.
    std::vector<Entry> Of(const Database::DataEventBufferInterface* buffer) const;
    std::vector<Entry> Take(const Database::DataEventBufferInterface* buffer);
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<Waiting> waiting_;
};

}  // namespace Gateway::Protocol
