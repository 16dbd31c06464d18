#pragma once
// The number that stands for an event's value in a stored row and in the partner's mirror. A
// digital input's is its state (0 intermediate, 1 off, 2 on, 3 faulty): an intermediate or faulty
// state, a start placeholder among them, reads back as it was, not as off or on. Every other kind
// keeps its McValue::GetDoublePoint number; a stored off (1) and on (2) read as ever.
#include "database/EventInterface.h"

namespace Gateway::Value {

double StorageNumber(const EventInterface& event);
void SetFromStorageNumber(EventInterface& event, double number);

}  // namespace Gateway::Value
