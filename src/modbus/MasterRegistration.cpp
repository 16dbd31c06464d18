/*
 * Ties the master's protocol type to lambdas that build the master objects, one for the type
 * itself and one for each device variant.
 */
#include "modbus/MasterRegistration.h"

#include "modbus/ModbusMaster.h"
#include "modbus/ModbusMasterIki.h"
#include "modbus/ModbusMasterVip.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::Modbus {

// Registering builds no object: a master is made when its lambda is called.
void RegisterModbusMaster() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_MODBUS_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  // The lambda captures nothing, so it can outlive this call; the
                                  // new object goes to its caller as a raw pointer.
                                  return new ModbusMaster(a.channel, a.setupProtocol, a.node);
                              });
    ProtocolFactory::RegisterVariant(CSetupProtocol::PROTOCOL_MODBUS_MASTER, 13,
                                     [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                         return new ModbusMasterVip(a.channel, a.setupProtocol, a.node);
                                     });
    ProtocolFactory::RegisterVariant(CSetupProtocol::PROTOCOL_MODBUS_MASTER, 14,
                                     [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                         return new ModbusMasterIki(a.channel, a.setupProtocol, a.node);
                                     });
}

}  // namespace Gateway::Protocol::Modbus
