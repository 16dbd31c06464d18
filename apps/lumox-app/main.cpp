// lumox-app: the gateway's main program.
#include "core/LumoxAppMain.h"
#include "modbus/MasterRegistration.h"
#include "modbus/ModbusSlave.h"

int main(int argc, char* argv[]) {
    // Every protocol library of this build registers its classes with the protocol factory.
    Gateway::Protocol::Modbus::RegisterModbusMaster();
    Gateway::Protocol::Modbus::RegisterModbusSlave();
    Lumox::App::RunLumoxApp(argc, argv, Lumox::App::DefaultParts());
}
