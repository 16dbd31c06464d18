#pragma once
// The sunrise and sunset calculator of the auxiliary channels, as the OPC UA server names it.
#include "auxiliary/Sunset.h"

namespace Gateway::Protocol::OpcUa {
using Sunset = ::Sunset;
}  // namespace Gateway::Protocol::OpcUa
