/*
 * Gives the protocol factory a function that builds an Iec61850Client from the channel, setup and
 * node it is handed; registering itself creates no client.
 */
#include "iec61850/ClientRegistration.h"

#include "iec61850/Iec61850Client.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::Iec61850 {

void RegisterIec61850Client() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_IEC61850_CLIENT,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new Iec61850Client(a.channel, a.setupProtocol, a.node);
                              });
}

}  // namespace Gateway::Protocol::Iec61850
