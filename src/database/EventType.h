#pragma once

namespace Gateway::Database {

// The outcome of an event that an event buffer reports through its event signal.
enum Event_type {
    Buffered = 0,         // the event was put into the buffer
    DroppedOverflow = 1,  // the event was dropped because the buffer was full
};

}  // namespace Gateway::Database
