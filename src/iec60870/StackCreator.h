#pragma once
// The creator of IEC 60870-5 stacks that the program installs behind the protocol adapter's
// iec_create.
#include <cstdint>

#include "protocol/IecStack.h"

namespace iec60870 {

// A stack from a 72-byte parameter block: null for another size, and null (logged at ERROR) when
// the block's protocol handle names no protocol. Logs the 104 timers it works out at INFO on the
// protocol's logger. Layer constructors' exceptions leave it.
protocol::iec::StackIface* CreateStack(const uint8_t* block, uint32_t size);

// Installs CreateStack with protocol::iec::InstallStackCreator.
void InstallStackCreator();

}  // namespace iec60870
