/*
 * Keeps a buffer's events in a queue in memory, oldest at the front, and makes room by dropping
 * from that end. New events enter through Push, which numbers them; events that already have an id
 * enter through PushWithId or AppendReceived. With sync_ set, additions by Push and removals by
 * PopFront or EraseById are also sent as sync messages. Push takes mutex_ itself, while the other
 * queue methods here take no lock.
 */
#include "storage/MemoryBuffer.h"

#include "database/EventPool.h"
#include "storage/EventIds.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace Gateway::Database {

MemoryBuffer::MemoryBuffer(const XmlConfig::XMLNodeExt& node) : EventBufferBase(node) {
    // Depth is read before the id and the sync flag, so a throw on the way leaves the later ones
    // as they were before.
    try {
        ReadSetup();
    } catch (const std::runtime_error&) {
        // Keeps what was read so far.
    }
}

void MemoryBuffer::ReadSetup() {
    const XmlConfig::XMLNodeExt depth = node_->GetChild("Depth");
    uint32_t value = 0;
    if (!depth.isEmpty()) {
        const char* text = depth.GetText();
        if (text != nullptr && *text != '\0') {
            std::istringstream in(text);
            if (!(in >> value)) {
                value = 0;
            }
        }
    }
    // A missing, empty, unreadable or zero Depth all end as 0 and become 10. With a depth of 0,
    // Push would take the front of an empty queue.
    depth_ = value == 0 ? kDefaultDepth : value;
    id_ = node_->GetAttribute("id");
    if (node_->isAttributeSet("sync")) {
        sync_ = true;
    }
}

void MemoryBuffer::Push(const boost::shared_ptr<Value::EventInterface>& event) {
    uint64_t eventId = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EntryPtr entry;
        if (queue_.size() >= depth_) {
            // Fired before the entry is reused below, while it still holds the old event.
            FireEvent(queue_.front().get(), DroppedOverflow);
            entry = std::move(queue_.front());
            queue_.pop_front();
            if (!entry->IsAcknowledged()) {
                ++overflowCount_;
            }
        }
        eventId = eventCounter_ = EventIds::Next(eventCounter_);
        if (entry && entry.use_count() == 1) {
            // Nobody else holds the dropped entry (a reader's copy would): it takes the new event.
            entry->Reuse(event, eventId);
        } else {
            entry = boost::allocate_shared<Value::DataAcknowledgement>(
                Value::PooledAllocator<Value::DataAcknowledgement>(), event, eventId);
        }
        queue_.push_back(std::move(entry));
        FireEvent(event.get(), Buffered);
    }
    if (sync_) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The EventId of this event, not the counter after a concurrent push.
        SendSyncMessage(event.get(), eventId, 0);
    }
    // Raised with mutex_ released, so a handler that locks it does not block on its own thread.
    mChangeSignal();
}

void MemoryBuffer::AppendReceived(const EntryPtr& entry) {
    // PushWithId does not check the depth, so several entries may have to go: with depth 10 and 12
    // queued, three are dropped and the new one makes 10.
    while (!queue_.empty() && queue_.size() >= depth_) {
        EntryPtr dropped = queue_.front();
        FireEvent(dropped.get(), DroppedOverflow);
        if (!dropped->IsAcknowledged()) {
            ++overflowCount_;
        }
        queue_.pop_front();
    }
    queue_.push_back(entry);
}

// The queue must not be empty. The last argument of the sync message is 1 for a removal and 0 for
// an addition.
DataEventBufferInterface::EntryPtr MemoryBuffer::PopFront() {
    EntryPtr front = queue_.front();
    if (sync_) {
        SendSyncMessage(front.get(), front->GetSeq(), 1);
    }
    queue_.pop_front();
    return front;
}

// Returns the position after the erased entry. End() therefore means either that the id was not
// found or that it was the last in the queue.
DataEventBufferInterface::iterator MemoryBuffer::EraseById(uint64_t sequence) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->GetSeq() == sequence) {
            if (sync_) {
                SendSyncMessage(it->get(), sequence, 1);
            }
            return queue_.erase(it);
        }
    }
    return queue_.end();
}

void MemoryBuffer::PushWithId(const boost::shared_ptr<Value::EventInterface>& event, uint64_t eventId) {
    // The counter stays the highest id the buffer knows: an event put back is older than it.
    EventIds::Known(eventId);
    // With the counter at 7, putting back event 5 leaves it at 7, while event 12 raises it to 12.
    eventCounter_ = std::max(eventCounter_, eventId);
    queue_.push_back(boost::make_shared<Value::DataAcknowledgement>(event, eventId));
}

}  // namespace Gateway::Database
