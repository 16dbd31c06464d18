#pragma once
// Every port of the system is made here: a port element of the setup becomes a port setup,
// then a port of the right class with its receive and transmit buffers. The factory keeps
// every port, buffer and buffer pair it made for its whole life, resolves a serial port's
// number to the board's hardware port, and lets buffers be declared by name so that two
// ports can share them.
#include "port/Buffer.h"
#include "port/Port.h"
#include "port/PortSetup.h"
#include "port/VirtualPort.h"

#include <log4cxx/logger.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Gateway {
class ObjectLocator;
}

namespace libcpp::Communication {
class ThreadSafeBuffer;
}

namespace Gateway::Port {

class SerialPortFinder;

namespace Network {
class SocketManager;
class InterfaceList;
}  // namespace Network

class Factory : public FactoryIface {
public:
    static constexpr uint32_t kDefaultRingSize = 65535;
    static constexpr uint32_t kNamedRingSize = 131071;

    // hardwarePorts: the hardware configuration's element that holds its Port elements.
    Factory(Network::SocketManager* socketManager, const SetupNode& hardwarePorts, Network::InterfaceList& interfaces);
    ~Factory() override;
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    // Makes the port of a port element and keeps it. With create false, TCP/IP ports are made
    // as fake ports. Errors of the TCP/IP setups (an unknown interface) reach the caller.
    PortPtr CreatePort(const SetupNode& port, bool create);
    // Makes the port of a setup (owned by the port from then on).
    PortPtr CreatePort(PortSetup* setup, bool create);
    // The setup of a port element (caller owns); an unknown class gives a NoPortSetup.
    PortSetup* CreateSetup(const SetupNode& port);
    PortPtr CreateSerialPort(PortSetup* setup);
    // The buffer pair declared by the element's Buffer and IoBuffer children, or two new rings.
    IoBuffer* CreateIoBuffers(const SetupNode& port);
    // Wraps the buffer in a mask for 7, 6 and 5 data bit lines (masks 127, 63, 31); other masks
    // give the buffer itself.
    Buffer* CreateBufferMask(Buffer* buffer, int mask);
    // A named-buffer ring through CreateBufferMask in a ThreadSafeBuffer (caller owns).
    libcpp::Communication::ThreadSafeBuffer* CreateThreadSafeBuffer(int mask);
    IoBuffer* CreateIoBuffer(Buffer* in, Buffer* out) override;
    // The hardware Port element whose index equals the text; std::runtime_error
    // "hardware port not found".
    SetupNode FindHardwarePort(const std::string& index) const;
    // The first made port whose setup's Name is the name; std::logic_error "port not found".
    Port* FindPort(const std::string& name) override;
    SerialPortFinder* CreatePortFinder(const SetupNode& hardwarePort);

    const std::vector<PortPtr>& GetPorts() const { return ports_; }
    log4cxx::LoggerPtr GetLogger() const { return logger_; }
    void SetLogger(log4cxx::LoggerPtr logger) { logger_ = std::move(logger); }

private:
    log4cxx::LoggerPtr logger_;
    SetupNode hardwarePorts_;
    Network::SocketManager* socketManager_;
    std::deque<std::unique_ptr<Buffer>> buffers_;
    std::deque<std::unique_ptr<IoBuffer>> pairs_;
    Network::InterfaceList& interfaces_;
    std::vector<std::pair<std::string, Buffer*>> names_;
    std::vector<PortPtr> ports_;
};

}  // namespace Gateway::Port
