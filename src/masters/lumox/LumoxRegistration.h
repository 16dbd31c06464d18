#pragma once
// Registers the Lumox master (protocol type 6) with the protocol factory. The program calls it
// once at start.
namespace Gateway::Protocol::Lumox {

void RegisterLumoxMaster();

}  // namespace Gateway::Protocol::Lumox
