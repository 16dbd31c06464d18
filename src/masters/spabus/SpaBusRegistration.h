#pragma once
// Registers the SPA-bus master (protocol type 7) with the protocol factory. The program calls it
// once at start.
class ChannelIface;
class CSetupProtocol;
class SetupNode;

namespace Gateway::Protocol::SpaBus {

void RegisterSpaBusMaster();

// The setup model's protocol of a Device node (its Protocol's id names it), for a master the
// core builds from the XML setup without one; null when the setup model has none.
CSetupProtocol* FindSetupProtocol(ChannelIface* channel, const SetupNode& device);

}  // namespace Gateway::Protocol::SpaBus
