/*
 * Registers with the protocol factory a creator that builds an OpcUaServer from the channel, setup
 * protocol and node.
 */
#include "opcua/Registration.h"

#include "opcua/OpcUaServer.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::OpcUa {

void RegisterOpcUaServer() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_OPC_UA, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
        return new OpcUaServer(a.channel, a.setupProtocol, a.node);
    });
}

}  // namespace Gateway::Protocol::OpcUa
