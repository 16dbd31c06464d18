#pragma once
// Registers the SPA-bus master (protocol type 7) with the protocol factory. The program calls it
// once at start.
namespace Gateway::Protocol::SpaBus {

void RegisterSpaBusMaster();

}  // namespace Gateway::Protocol::SpaBus
