#include "database/DataEventBufferInterface.h"

#include "database/Bitmask.h"

namespace Gateway::Database {

bool DataEventBufferInterface::IsNotKnown(const Value::EventInterface& event) {
    return event.GetBits().Test(Value::Bitmask::Invalid);
}

bool DataEventBufferInterface::PushValue(const boost::shared_ptr<Value::EventInterface>& event) {
    const bool replaced = HasStartPlaceholder() && DropUnsentStartPlaceholder();
    Push(event);
    if (!IsNotKnown(*event)) {
        if (!HasTakenValue()) state_.fetch_or(kValueKnown);
    } else if (!HasTakenValue()) {
        // A push of another thread between the two locks is no placeholder: only an invalid
        // entry is noted.
        NoteStartPlaceholder();
    }
    return replaced;
}

}  // namespace Gateway::Database
