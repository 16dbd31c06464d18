// lumox-app: the gateway's main program.
#include "core/LumoxAppMain.h"
#include "iec60870/StackCreator.h"
#include "iec61850/ClientRegistration.h"
#include "masters/lumox/LumoxRegistration.h"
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
    Gateway::Protocol::Iec61850::RegisterIec61850Client();
    Gateway::Protocol::OpcUa::RegisterOpcUaServer();
    Lumox::App::RunLumoxApp(argc, argv, Lumox::App::DefaultParts());
}
