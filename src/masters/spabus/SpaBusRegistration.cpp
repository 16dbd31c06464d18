#include "masters/spabus/SpaBusRegistration.h"

#include "masters/spabus/SpaBusMaster.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::SpaBus {

void RegisterSpaBusMaster() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_SPABUS_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new SpaBusMasterProtocol(a.channel, a.setupProtocol, a.setupNode);
                              });
}

}  // namespace Gateway::Protocol::SpaBus
