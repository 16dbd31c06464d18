#pragma once
// Registers the IEC 62056-21 master (protocol type 10) and slave (type 11) with the protocol
// factory. The program calls it once at start.
namespace Gateway::Protocol::Iec62056 {

void RegisterIec62056();

}  // namespace Gateway::Protocol::Iec62056
