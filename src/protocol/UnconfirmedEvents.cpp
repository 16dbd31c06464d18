#include "protocol/UnconfirmedEvents.h"

#include <algorithm>

namespace Gateway::Protocol {

void UnconfirmedEvents::Add(uint32_t kind, uint32_t index, Database::DataEventBufferInterface* buffer,
                            const Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
    waiting_.push_back(Waiting{kind, index, buffer, entry});
}

UnconfirmedEvents::Waiting UnconfirmedEvents::Acknowledge(uint32_t kind, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Acknowledgements come in the order the events were sent: the match is nearly always the
    // oldest.
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.kind == kind && w.index == index; });
    if (it == waiting_.end()) return {};
    Waiting found = std::move(*it);
    waiting_.erase(it);
    return found;
}

std::vector<UnconfirmedEvents::Entry> UnconfirmedEvents::Of(const Database::DataEventBufferInterface* buffer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> found;
    for (const Waiting& w : waiting_)
        if (w.buffer == buffer && w.entry) found.push_back(w.entry);
    return found;
}

std::vector<UnconfirmedEvents::Entry> UnconfirmedEvents::Take(const Database::DataEventBufferInterface* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> found;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->buffer != buffer) {
            ++it;
            continue;
        }
        if (it->entry) found.push_back(it->entry);
        it = waiting_.erase(it);
    }
    return found;
}

std::size_t UnconfirmedEvents::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

}  // namespace Gateway::Protocol
