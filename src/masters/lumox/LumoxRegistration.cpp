/*
 * Gives the protocol factory a captureless lambda that builds a new LumoxMaster from the channel,
 * protocol setup and node in the factory's arguments.
 */
#include "masters/lumox/LumoxRegistration.h"

#include "masters/lumox/LumoxMaster.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::Lumox {

void RegisterLumoxMaster() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_LUMOX_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new LumoxMaster(a.channel, a.setupProtocol, a.node);
                              });
}

}  // namespace Gateway::Protocol::Lumox
