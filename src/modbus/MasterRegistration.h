#pragma once
// Registers the Modbus master with the protocol factory: type 5, and its VIP410 (sub-type 13)
// and IKI (sub-type 14) device variants. The program calls it once at start.
namespace Gateway::Protocol::Modbus {

void RegisterModbusMaster();

}  // namespace Gateway::Protocol::Modbus
