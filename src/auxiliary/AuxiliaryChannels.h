#pragma once
// Registers the auxiliary channels that work through outside programs with the protocol
// factory; the program calls it once at start.
namespace Gateway::Protocol {

void RegisterAuxiliaryChannels();

}  // namespace Gateway::Protocol
