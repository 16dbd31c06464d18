#pragma once
// Registers the IEC 61850 client (protocol type 8) with the protocol factory. The program
// calls it once at start.
namespace Gateway::Protocol::Iec61850 {

void RegisterIec61850Client();

}  // namespace Gateway::Protocol::Iec61850
