#pragma once
// The configuration of the TCP side: the setups of server and client ports, the network
// interfaces they belong to, and the list that makes interface objects from the setup's
// Interfaces element when a port first names them.
#include "port/IpAddress.h"
#include "port/PortSetup.h"

#include <log4cxx/logger.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Gateway::Port::Network {

class InterfaceSetup {
public:
    // The netmask is made from the prefix length (above 32 counts as 32).
    InterfaceSetup(const std::string& name, const IpAddress& address, unsigned prefixLength,
                   const IpAddress& defaultGateway);
    virtual ~InterfaceSetup() = default;

    virtual const std::string& GetName() const { return name_; }
    virtual void SetName(const std::string& name) { name_ = name; }
    virtual const IpAddress& GetIpAddress() const { return address_; }
    virtual void SetIpAddress(const IpAddress& address) { address_ = address; }
    virtual const IpAddress& GetNetmask() const { return netmask_; }
    virtual void SetNetmask(const IpAddress& netmask) { netmask_ = netmask; }
    virtual void SetNetmask(unsigned prefixLength);
    virtual const IpAddress& GetDefaultGateway() const { return gateway_; }
    virtual void SetDefaultGateway(const IpAddress& gateway) { gateway_ = gateway; }
    virtual void PrintOn(std::ostream& os) const { Print(os); }
    // "InterfaceSetup:", "Name: ", "Ip address: ", "Subnet mask: ", "Default gw: ", one per line.
    virtual void Print(std::ostream& os) const;

    // A new detached Interface element with the attribute name and the children IpAddress,
    // Netmask and Gateway.
    SetupNode ToXml() const;

    // The mask of a prefix length, first octet most significant.
    static IpAddress NetmaskOf(unsigned prefixLength);

private:
    std::string name_;
    IpAddress address_;
    IpAddress netmask_;
    IpAddress gateway_;
};

class InterfaceBase {
public:
    virtual ~InterfaceBase() = default;
    // Configures the operating system's interface; false when nothing was run.
    virtual bool Up() = 0;
    virtual bool Down() = 0;
    virtual InterfaceSetup& GetSetup() = 0;
    virtual const InterfaceSetup& GetSetup() const = 0;
    virtual void PrintShort(std::ostream& os) const { PrintLong(os); }
    virtual void PrintLong(std::ostream& os) const { os << GetSetup().GetName(); }
};

// One network interface. Up and Down run the network tools through the system actions with
// argument vectors, after checking the name and the addresses: a name that is not 1 to 15 of
// [A-Za-z0-9_.:-] or an address that is not a dotted quad is refused with a log line and
// nothing runs.
class Interface : public InterfaceBase {
public:
    // Takes ownership of the setup.
    explicit Interface(InterfaceSetup* setup);

    // Down, then "ifconfig <name> <address> netmask <mask>", then, for a default gateway other
    // than 0.0.0.0, "route add default gw <gateway>".
    bool Up() override;
    // "ifconfig <name> down".
    bool Down() override;
    InterfaceSetup& GetSetup() override { return *setup_; }
    const InterfaceSetup& GetSetup() const override { return *setup_; }
    // The name, the setup's print and a line end.
    void PrintLong(std::ostream& os) const override;

    static bool IsValidName(const std::string& name);
    static bool IsDottedQuad(const std::string& text);

private:
    std::unique_ptr<InterfaceSetup> setup_;
    log4cxx::LoggerPtr logger_;
};

class InterfaceList {
public:
    // Starts with a copy of the given Interfaces element (an empty one when none is given).
    explicit InterfaceList(const SetupNode& interfaces = SetupNode());

    // Replaces the stored element with a copy of the given one.
    void SetNode(const SetupNode& interfaces);
    const SetupNode& GetNode() const { return node_; }

    // The interface of that name: one already made, else one made from the first Interface
    // element of that name; std::runtime_error "Failed to find interface" when there is none.
    Interface& GetInterface(const std::string& name);
    // An interface already made; std::runtime_error "interface not found" when there is none.
    Interface& Find(const std::string& name);
    // Takes ownership; a null interface raises "Null pointer in 'push_back()'".
    void Add(Interface* interface);
    std::size_t Size() const { return interfaces_.size(); }
    const std::deque<std::unique_ptr<Interface>>& Interfaces() const { return interfaces_; }

private:
    SetupNode node_;
    std::deque<std::unique_ptr<Interface>> interfaces_;
};

// Each interface's long print followed by a line end.
std::ostream& operator<<(std::ostream& os, const InterfaceList& list);

class TcpIpServerSetup : public PortSetup {
public:
    TcpIpServerSetup(InterfaceSetup* interface, uint16_t portNumber, int reserved, const IpAddress& clientIpMask);

    // class "TcpIpServer" and the children PortNumber, ClientIpMask and Interface.
    void ToXml(SetupNode& port) const override;
    uint32_t GetTypeId() const override { return kTcpIpServerSetupId; }
    // "<client ip mask>:<port number>".
    void Print(std::ostream& os) const override;
    virtual const IpAddress& GetClientIpMask() const { return clientIpMask_; }
    virtual uint16_t GetPortNumber() const { return portNumber_; }
    InterfaceSetup* GetInterface() const { return interface_; }
    // The address the port listens on, in dotted decimal: its interface's, or "0.0.0.0" (every
    // address) when it names none or the interface's address is 0.0.0.0.
    std::string ListenAddress() const;

private:
    InterfaceSetup* interface_;
    uint16_t portNumber_;
    IpAddress clientIpMask_;
};

class TcpIpClientSetup : public PortSetup {
public:
    TcpIpClientSetup(InterfaceSetup* interface, const IpAddress& address, uint16_t portNumber);

    // class "TcpIpClient" and the children PortNumber, IpAddress and Interface.
    void ToXml(SetupNode& port) const override;
    uint32_t GetTypeId() const override { return kTcpIpClientSetupId; }
    // "<ip address>:<port number>".
    void Print(std::ostream& os) const override;
    InterfaceSetup* GetInterface() const { return interface_; }
    const IpAddress& GetIpAddress() const { return address_; }
    uint16_t GetPortNumber() const { return portNumber_; }

private:
    InterfaceSetup* interface_;
    IpAddress address_;
    uint16_t portNumber_;
};

// Setups read from a port element: PortNumber (0 when absent or not a number), ClientIpMask
// or IpAddress (0.0.0.0 when absent), and the interface named by Interface through the list.
// The setup keeps the element.
// The TCP port number of a setup's <PortNumber> text: a decimal number in 1-65535, surrounding
// blanks allowed; 0 for anything else (the core refuses channels with such a port).
uint16_t ParseTcpPortNumber(const char* text);

TcpIpServerSetup* ReadTcpIpServerSetup(const SetupNode& port, InterfaceList& interfaces);
TcpIpClientSetup* ReadTcpIpClientSetup(const SetupNode& port, InterfaceList& interfaces);

}  // namespace Gateway::Port::Network
