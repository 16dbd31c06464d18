/*
 * Ties three protocol types (GPRS modem, SMS and ICMP) to functions that build their channel
 * protocols, so the factory can make them without knowing the classes.
 */
#include "auxiliary/AuxiliaryChannels.h"

#include "auxiliary/GprsModem.h"
#include "auxiliary/Pinger.h"
#include "auxiliary/Sms.h"
#include "protocol/ProtocolFactory.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol {

void RegisterAuxiliaryChannels() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_GPRS_MODEM,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new GprsModemVxq(a.channel, nullptr, a.node);
                              });
    // This maker alone hands on the protocol setup; the modem and the pinger are built with null
    // in its place.
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_SMS, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
        return new Sms::Sms(a.channel, a.setupProtocol, a.node);
    });
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_ICMP, [](const ProtocolFactory::Arguments& a) -> CProtocol* {
        return new Pinger::Impl(a.channel, nullptr, a.node);
    });
}

}  // namespace Gateway::Protocol
