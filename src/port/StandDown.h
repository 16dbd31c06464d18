#pragma once
// Ports that stand down: a unit that stands by switches its ports off, and whatever a protocol
// keeps for the peer of such a port's connection (frames sent but not acknowledged, their
// numbers) is void from then on. The count of a port's stand-downs is read by protocols on
// their own threads; a change since they last looked tells them to drop that state.
#include <cstdint>

namespace Gateway::Port {

class Port;

// Counts a stand-down of the port.
void NoteStandDown(const Port* port);
// The stand-downs of the port so far (0 for one that never stood down).
uint64_t GetStandDownCount(const Port* port);

}  // namespace Gateway::Port
