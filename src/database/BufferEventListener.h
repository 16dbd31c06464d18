#pragma once
// The one listener an event buffer keeps without a signal connection: the object the buffer
// belongs to hears of every event's outcome (thousands of objects each own a buffer, and a
// signal with one connection costs some 900 bytes). Buffer and listener let go of each other
// whichever goes first.
#include "database/EventType.h"

namespace Gateway::Value {
class EventInterface;
}

namespace Gateway::Database {

class DataEventBufferInterface;

class BufferEventListener {
public:
    virtual void OnBufferEvent(const Value::EventInterface* event, Event_type type) = 0;

protected:
    BufferEventListener() = default;
    BufferEventListener(const BufferEventListener&) = delete;
    BufferEventListener& operator=(const BufferEventListener&) = delete;
    ~BufferEventListener();

private:
    friend class DataEventBufferInterface;
    DataEventBufferInterface* buffer_ = nullptr;
};

}  // namespace Gateway::Database
