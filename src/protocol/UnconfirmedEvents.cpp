/*
 * Keeps sent events in sending order until they are acknowledged, taken back, withdrawn or pushed
 * out by newer ones. An event erased from its buffer meanwhile is only marked; Erased then lists
 * the marked ones and Withdrawn removes them one at a time. erasedCount_ must equal the number of
 * marked entries in the queue, so each path that removes an entry also lowers it when the entry
 * was marked.
 */
#include "protocol/UnconfirmedEvents.h"

#include <algorithm>
#include <map>

namespace Gateway::Protocol {

void UnconfirmedEvents::Add(uint32_t kind, uint32_t index, Database::DataEventBufferInterface* buffer,
                            const Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At the limit the oldest event gives way, and an acknowledgement for it may then find
    // nothing.
    if (waiting_.size() >= kMaxWaiting) {
        if (waiting_.front().erased) erasedCount_.fetch_sub(1, std::memory_order_acq_rel);
        waiting_.pop_front();
    }
    waiting_.push_back(Waiting{kind, index, buffer, entry});
}

UnconfirmedEvents::Waiting UnconfirmedEvents::Acknowledge(uint32_t kind, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledgements come in the order the events were sent: the match is nearly always the
    // oldest.
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.kind == kind && w.index == index; });
    // An empty Waiting tells the caller that nothing matched.
    if (it == waiting_.end()) return {};
    Waiting found = std::move(*it);
    if (found.erased) erasedCount_.fetch_sub(1, std::memory_order_acq_rel);
    waiting_.erase(it);
    return found;
}

std::vector<UnconfirmedEvents::Entry> UnconfirmedEvents::Of(const Database::DataEventBufferInterface* buffer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> found;
    for (const Waiting& w : waiting_)
        if (w.buffer == buffer && w.entry && !w.erased) found.push_back(w.entry);
    return found;
}

// Removes all entries of the buffer but returns only those that hold an event and are not marked
// as erased.
std::vector<UnconfirmedEvents::Entry> UnconfirmedEvents::Take(const Database::DataEventBufferInterface* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> found;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->buffer != buffer) {
            ++it;
            continue;
        }
        if (it->entry && !it->erased) found.push_back(it->entry);
        if (it->erased) erasedCount_.fetch_sub(1, std::memory_order_acq_rel);
        it = waiting_.erase(it);
    }
    return found;
}

std::size_t UnconfirmedEvents::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

bool UnconfirmedEvents::MarkErased(const Database::DataEventBufferInterface* buffer, uint64_t eventId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiting& w : waiting_) {
        if (w.buffer != buffer || !w.entry || w.entry->GetSeq() != eventId) continue;
        // Marking the same event twice counts once, yet both calls return true because the event
        // was found.
        if (!w.erased) {
            w.erased = true;
            erasedCount_.fetch_add(1, std::memory_order_acq_rel);
            erasures_.fetch_add(1, std::memory_order_acq_rel);
        }
        return true;
    }
    return false;
}

std::vector<UnconfirmedEvents::ErasedAt> UnconfirmedEvents::Erased() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ErasedAt> found;
    if (erasedCount_.load(std::memory_order_acquire) == 0) return found;
    std::map<std::pair<uint32_t, uint32_t>, std::size_t> before;  // object -> its events so far
    for (const Waiting& w : waiting_) {
        // The position counts earlier events of the same object only, marked or not. In the queue
        // A, B, A, A with the third entry marked, the result is A at position 1.
        std::size_t& seen = before[{w.kind, w.index}];
        if (w.erased) found.push_back(ErasedAt{w.kind, w.index, seen});
        ++seen;
    }
    return found;
}

void UnconfirmedEvents::Withdrawn(const ErasedAt& at) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t position = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->kind != at.kind || it->index != at.index) continue;
        // Removing an entry lowers the later positions of the same object by one, so several
        // results of one Erased call must be withdrawn from the highest position down.
        if (position++ != at.position) continue;
        // If the queue has moved on and an unmarked event now stands at this position, it is kept.
        if (it->erased) {
            erasedCount_.fetch_sub(1, std::memory_order_acq_rel);
            waiting_.erase(it);
        }
        return;
    }
}

}  // namespace Gateway::Protocol
