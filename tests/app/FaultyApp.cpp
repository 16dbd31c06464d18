// lumox-app with a failure injected after one start-up stage, for the exit-code tests:
// LUMOX_TEST_FAULT_STAGE names the stage ("database", "configured", "running"),
// LUMOX_TEST_FAULT the failure ("db-init", "db-create", "db-runtime", "runtime").
#include "core/LumoxAppMain.h"
#include "modbus/MasterRegistration.h"
#include "modbus/ModbusSlave.h"
#include "storage/StorageErrors.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

int main(int argc, char* argv[]) {
    Gateway::Protocol::Modbus::RegisterModbusMaster();
    Gateway::Protocol::Modbus::RegisterModbusSlave();
    auto parts = Lumox::App::DefaultParts();
    const char* stage = std::getenv("LUMOX_TEST_FAULT_STAGE");
    const std::string fault = std::getenv("LUMOX_TEST_FAULT") ? std::getenv("LUMOX_TEST_FAULT") : "";
    const std::string at = stage ? stage : "";
    parts.afterStage = [at, fault](const std::string& name) {
        if (name != at) return;
        if (fault == "db-init") throw Gateway::Database::DbInitError("injected init failure");
        if (fault == "db-create") throw Gateway::Database::DbCreateError("injected create failure");
        if (fault == "db-runtime") throw Gateway::Database::DbRuntimeError("injected query failure");
        throw std::runtime_error("injected failure");
    };
    Lumox::App::RunLumoxApp(argc, argv, parts);
}
