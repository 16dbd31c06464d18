/*
 * Tells new event records from known ones by relative address alone while a walk runs from newest
 * to oldest. StartFetching must precede the pushes of a walk, since it re-arms the search for a
 * new reference; Clear afterwards keeps that reference for the next walk.
 */
#include "masters/lumox/EventQueueController.h"

#include <exception>

#include "database/McValue.h"

namespace Gateway::Protocol::Lumox {

bool EventQueueController::IsNewEvent(const LumoxEvent& event) const {
    return static_cast<uint8_t>(event.GetRelAddr()) != mLastRelAddr && !mNewSeen;
}

bool EventQueueController::IsEndOfNewEvents(const LumoxEvent& event) const {
    // Compares with the previous reference, because the first new record has already replaced the
    // last one.
    return event.GetCode() == kNoEvent || static_cast<uint8_t>(event.GetRelAddr()) == mPrevRelAddr;
}

bool EventQueueController::ContinueFetching(const LumoxEvent& event) const {
    return mFetching && static_cast<uint8_t>(event.GetRelAddr()) != mLastRelAddr;
}

void EventQueueController::StartFetching() {
    mFetching = true;
    mNewSeen = false;
}

void EventQueueController::Init(uint8_t relAddr) {
    mLastRelAddr = relAddr;
    mFetching = false;
    mNewSeen = true;
}

void EventQueueController::Push(const LumoxEventPtr& event) {
    // With reference 7 and records 9, 8, 7, pushing 9 makes it the reference and keeps 7 as the
    // previous one; 8 changes neither, and 7 then ends the walk.
    if (IsNewEvent(*event)) {
        mPrevRelAddr = mLastRelAddr;
        mLastRelAddr = static_cast<uint8_t>(event->GetRelAddr());
        mNewSeen = true;
    }
    mEvents.push_front(event);
}

void EventQueueController::Clear() {
    mEvents.clear();
    mFetching = false;
}

void EventQueueController::Reset() {
    mLastRelAddr = kNoReference;
    mFetching = false;
    mEvents.clear();
}

void ApplyQueuedEvents(const EventQueueController& queue, const std::vector<LumoxDigitalInput*>& inputs) {
    for (const LumoxEventPtr& event : queue.Events()) {
        if (!event->HasTime()) continue;
        for (LumoxDigitalInput* input : inputs) {
            if (input->mAddress != event->GetAddress()) continue;
            // An exception from one input is dropped here, so that the events still queued are
            // applied.
            try {
                input->NewState(event->GetState() ? Gateway::Value::DigitalValueImpl::On
                                                  : Gateway::Value::DigitalValueImpl::Off,
                                event->GetTime());
            } catch (const std::exception&) {
            }
            break;
        }
    }
}

}  // namespace Gateway::Protocol::Lumox
