#pragma once
// Child processes of the peer tests: socat's pseudo-terminal pair (the pymodbus field device is
// a ChildProcess of its own).
#include "support/PtyPair.h"
