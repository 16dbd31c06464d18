// lumox-app: the gateway's main program.
#include "auxiliary/AuxiliaryChannels.h"
#include "auxiliary/EventGenerator.h"
#include "board/dali/DaliMaster.h"
#include "board/jqtio/JqtioController.h"
#include "core/LumoxAppMain.h"
#include "iec60870/StackCreator.h"
#include "iec61850/ClientRegistration.h"
#include "masters/dnp3/Dnp3Registration.h"
#include "masters/iec62056/Iec62056Registration.h"
#include "masters/lumox/LumoxRegistration.h"
#include "masters/spabus/SpaBusRegistration.h"
#include "modbus/MasterRegistration.h"
#include "modbus/ModbusSlave.h"
#include "opcua/Registration.h"
#include "web/WebServerRegistration.h"

int main(int argc, char* argv[]) {
    // Every protocol library of this build registers its classes with the protocol factory.
    Gateway::Protocol::Modbus::RegisterModbusMaster();
    Gateway::Protocol::Modbus::RegisterModbusSlave();
    // The IEC 60870-5 stacks behind the IEC protocols' adapter.
    iec60870::InstallStackCreator();
    Gateway::Web::RegisterWebServer();
    Gateway::Protocol::Lumox::RegisterLumoxMaster();
    Gateway::Protocol::SpaBus::RegisterSpaBusMaster();
    Gateway::Protocol::Dnp3::RegisterDnp3Master();
    Gateway::Protocol::Iec62056::RegisterIec62056();
    Gateway::Protocol::Iec61850::RegisterIec61850Client();
    Gateway::Protocol::OpcUa::RegisterOpcUaServer();
    Gateway::Protocol::jqtio::RegisterJqtio();
    Gateway::Protocol::Dali::RegisterDali();
    Gateway::Protocol::EventGenerator::RegisterEventGenerator();
    Gateway::Protocol::RegisterAuxiliaryChannels();
    Lumox::App::AppParts parts = Lumox::App::DefaultParts();
    // The DNP3 manager's thread outlives every DNP3 master, and no more.
    parts.afterCore = Gateway::Protocol::Dnp3::ShutdownDnp3Manager;
    Lumox::App::RunLumoxApp(argc, argv, parts);
}
