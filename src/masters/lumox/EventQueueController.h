#pragma once
// The walk through an outstation's event memory: INQUIRY_OF_LAST_EVENT gives the newest record,
// each INQUIRY_OF_PREV_EVENT the one before it, until the newest record already known is met.
// The controller keeps that reference (by relative address) and the new digital input events
// of the walk, oldest first.
#include <cstdint>
#include <deque>
#include <vector>

#include "masters/lumox/LumoxEvent.h"
#include "masters/lumox/LumoxObjects.h"

namespace Gateway::Protocol::Lumox {

class EventQueueController {
public:
    // The relative address that stands for "no reference yet".
    static constexpr uint8_t kNoReference = 201;

    bool IsInitialized() const { return mLastRelAddr != kNoReference; }
    bool IsFetching() const { return mFetching; }
    bool IsNewEvent(const LumoxEvent& event) const;
    bool IsEndOfNewEvents(const LumoxEvent& event) const;
    bool ContinueFetching(const LumoxEvent& event) const;
    void StartFetching();
    void Init(const LumoxEvent& event) { Init(static_cast<uint8_t>(event.GetRelAddr())); }
    void Init(uint8_t relAddr);
    // Takes the first new record as the new reference; every record goes to the front.
    void Push(const LumoxEventPtr& event);
    // Drops the queued events and ends the walk.
    void Clear();
    // Forgets the reference and drops the queued events (after a time-out nothing that an
    // interrupted walk collected is applied later).
    void Reset();
    uint8_t LastRelAddr() const { return mLastRelAddr; }
    const std::deque<LumoxEventPtr>& Events() const { return mEvents; }

private:
    bool mFetching = false;
    bool mNewSeen = false;
    uint8_t mLastRelAddr = kNoReference;
    uint8_t mPrevRelAddr = kNoReference;
    std::deque<LumoxEventPtr> mEvents;
};

// Gives the queued events, oldest first, to the first digital input whose input number each
// names, with the event's own time. Records without a time and numbers no input has are
// skipped.
void ApplyQueuedEvents(const EventQueueController& queue, const std::vector<LumoxDigitalInput*>& inputs);

}  // namespace Gateway::Protocol::Lumox
