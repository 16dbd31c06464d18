/*
 * Ties the two setup protocol types to functions that build the matching object, so that code
 * using the factory needs neither class.
 */
#include "masters/iec62056/Iec62056Registration.h"

#include "masters/iec62056/Iec62056Master.h"
#include "masters/iec62056/Iec62056Slave.h"
#include "protocol/ProtocolFactory.h"
#include "setup/SetupProtocol.h"

namespace Gateway::Protocol::Iec62056 {

void RegisterIec62056() {
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_IEC62056_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  // Runs only when the factory asks for a master; the new object
                                  // is handed over as a bare pointer and not kept here.
                                  return new Master(a.channel, a.setupProtocol, a.node);
                              });
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_IEC62056_SLAVE,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new Slave(a.channel, a.setupProtocol, a.node);
                              });
}

}  // namespace Gateway::Protocol::Iec62056
