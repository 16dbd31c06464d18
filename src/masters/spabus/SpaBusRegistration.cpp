/*
 * Puts a creator function for SPA-bus masters into the protocol factory, which builds a
 * SpaBusMasterProtocol from the factory's arguments. When these bring no setup protocol, the
 * creator searches the setup model, reached through the channel and its gateway, for the entry
 * that the Device node's Protocol id names.
 */
#include "masters/spabus/SpaBusRegistration.h"

#include "masters/spabus/SpaBusMaster.h"
#include "protocol/ChannelIface.h"
#include "protocol/GatewayIface.h"
#include "protocol/ProtocolFactory.h"
#include "setup/SetupIface.h"
#include "setup/SetupProtocol.h"
#include "setup/XmlSetupAdapter.h"

namespace Gateway::Protocol::SpaBus {

CSetupProtocol* FindSetupProtocol(ChannelIface* channel, const SetupNode& device) {
    GatewayIface* gateway = channel != nullptr ? channel->GetGateway() : nullptr;
    SetupIface* setup = gateway != nullptr ? gateway->GetSetup() : nullptr;
    const std::string id = XmlConfig::XMLNodeExt(device).GetChild("Protocol").GetAttribute("id");
    // A null channel, gateway or setup all end as a null setup, so this one test covers the three.
    if (setup == nullptr || id.empty()) return nullptr;
    const unsigned number = IdNumber(id);
    try {
        for (unsigned c = 0; c < setup->GetChannelCount(); ++c) {
            CSetupChannel* setupChannel = setup->GetChannel(c);
            if (setupChannel == nullptr) continue;
            for (unsigned p = 0; p < setupChannel->GetProtocolCount(); ++p) {
                CSetupProtocol* protocol = setupChannel->GetProtocol(static_cast<int>(p));
                // The number alone is not enough: an entry with the same id that is no master, or
                // is of another type, is passed over.
                if (protocol != nullptr && protocol->IsMaster() &&
                    protocol->GetType() == CSetupProtocol::PROTOCOL_SPABUS_MASTER &&
                    protocol->GetUniqueProtocolId() == number)
                    return protocol;
            }
        }
    } catch (const std::exception&) {
        // a setup model that cannot give its channels has no protocol for this one
    }
    return nullptr;
}

void RegisterSpaBusMaster() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_SPABUS_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  // A setup protocol given by the caller wins. The search may give
                                  // null, and the master is then built with a null setup.
                                  CSetupProtocol* setup = a.setupProtocol != nullptr
                                                              ? a.setupProtocol
                                                              : FindSetupProtocol(a.channel, a.setupNode);
                                  return new SpaBusMasterProtocol(a.channel, setup, a.setupNode);
                              });
}

}  // namespace Gateway::Protocol::SpaBus
