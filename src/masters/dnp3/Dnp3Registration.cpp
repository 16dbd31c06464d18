#include "masters/dnp3/Dnp3Registration.h"

#include <memory>
#include <mutex>

#include "dnp3stack/DNP3Manager.h"
#include "masters/dnp3/Dnp3Master.h"
#include "protocol/ProtocolFactory.h"

namespace Gateway::Protocol::Dnp3 {

namespace {

std::mutex gMutex;
// Not a static object with a destructor: a program that ends without ShutdownDnp3Manager (its
// help text, say) leaves the idle thread to the end of the process.
Dnp3Stack::DNP3Manager* gManager = nullptr;

}  // namespace

void RegisterDnp3Master() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gManager == nullptr) gManager = new Dnp3Stack::DNP3Manager(1, "Gateway.Dnp3");
    }
    ProtocolFactory::Register(CSetupProtocol::PROTOCOL_DNP3_MASTER,
                              [](const ProtocolFactory::Arguments& a) -> CProtocol* {
                                  return new Dnp3Master(a.channel, nullptr, a.node, GetDnp3Manager());
                              });
}

Dnp3Stack::DNP3Manager* GetDnp3Manager() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gManager;
}

void ShutdownDnp3Manager() {
    std::unique_ptr<Dnp3Stack::DNP3Manager> manager;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        manager.reset(gManager);
        gManager = nullptr;
    }
    // Gone while logging still works.
    if (manager) manager->Shutdown();
}

}  // namespace Gateway::Protocol::Dnp3
