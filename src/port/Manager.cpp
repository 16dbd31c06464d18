#include "port/Manager.h"

#include <algorithm>

#include "port/PortError.h"
#include "runtime/Watchdog.h"

#include <cstring>

namespace Gateway::Port {

PortIoThread::PortIoThread() : logger_(log4cxx::Logger::getLogger("Gateway.Port.IoThread")) {}

PortIoThread::~PortIoThread() {
    try {
        Stop();
    } catch (...) {
    }
}

void PortIoThread::Add(PortPtr port) {
    LOG4CXX_DEBUG(logger_, "Add port: " << *port);
    ports_.push_back(std::move(port));
}

void PortIoThread::SetWatchdog(boost::shared_ptr<Gateway::System::Watchdog> watchdog) {
    watchdog_ = std::move(watchdog);
}

void PortIoThread::RemoveAll() {
    while (!ports_.empty()) ports_.pop_front();
}

void PortIoThread::Serve(Port& port) {
    try {
        port.ReadWrite();
    } catch (const libcpp::Communication::PortError& e) {
        LOG4CXX_ERROR(port.GetLogger(), "PortIoThread. " << port << " - " << e.what());
    } catch (const std::exception& e) {
        // One failing port must not stop the others.
        LOG4CXX_ERROR(port.GetLogger(), "PortIoThread. " << port << " - " << e.what());
    }
}

bool PortIoThread::RunPass() {
    if (watchdog_) watchdog_->Kick();
    for (const PortPtr& port : ports_) {
        Serve(*port);
        if (IsStopRequested()) return false;
    }
    return true;
}

uint32_t PortIoThread::PauseMs() {
    const uint32_t sleep = sleepMs_;
    for (const PortPtr& port : ports_) {
        try {
            if (port->IsConnected()) return sleep;
        } catch (const std::exception&) {
            return sleep;
        }
    }
    return std::max(sleep, kClosedPauseMs);
}

void PortIoThread::main() {
    LOG4CXX_DEBUG(logger_, "Begin main procedure");
    while (!IsStopRequested()) {
        if (!RunPass()) break;
        libcpp::Sleep(PauseMs());
    }
    LOG4CXX_DEBUG(logger_, "End main procedure");
}

Manager::Manager(ObjectLocator& locator, const SetupNode& hardwarePorts, const SetupNode& interfaces)
    : logger_(log4cxx::Logger::getLogger("Gateway.Port.Manager")),
      interfaces_(interfaces),
      factory_(&socketManager_, locator, hardwarePorts, interfaces_) {}

Manager::~Manager() {
    try {
        socketManager_.Stop();
    } catch (...) {
    }
    try {
        ioThread_.Stop();
    } catch (...) {
    }
}

void Manager::SetInterfaces(const SetupNode& interfaces) { interfaces_.SetNode(interfaces); }

PortPtr Manager::Create(const SetupNode& element, bool create) {
    SetupNode mode = element.getChildNode("ReadWriteMode");
    if (!mode.isEmpty()) {
        const char* text = mode.getText();
        create = text && std::strcmp(text, "auto") == 0;
    }
    PortPtr port = factory_.CreatePort(element, create);
    if (create) ioThread_.Add(port);
    LOG4CXX_INFO(logger_, "Created: " << *port);
    return port;
}

void Manager::StartThreads() {
    socketManager_.Start();
    ioThread_.Start();
}

void Manager::StopThreads() {
    try {
        ioThread_.Stop();
    } catch (...) {
    }
    try {
        socketManager_.Stop();
    } catch (...) {
    }
}

std::ostream& operator<<(std::ostream& os, Manager& manager) {
    for (const auto& interface : manager.GetInterfaces().Interfaces()) os << interface->GetSetup().GetName() << "\n";
    return os << "\n";
}

}  // namespace Gateway::Port
