/*
 * Builds the TCP server and client settings of a port from its XML element, along with the network
 * interfaces those settings refer to. The two read functions at the end look the interface up by
 * name in an InterfaceList, which creates it from its own XML on first request and hands out the
 * same object afterwards. The port settings keep a bare pointer to that interface's setup, so the
 * list has to outlive them. Interface applies a setup to the system by running network tools,
 * after checking the name and addresses that go into the commands.
 */
#include "port/TcpIpSetup.h"

#include "runtime/SystemActions.h"
#include "runtime/TextPattern.h"
#include "xmlconfig/Convert.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace Gateway::Port::Network {

namespace {

// A missing or empty child reads as an empty string here, whereas RequiredText raises.
std::string TextOf(const SetupNode& node, const char* child) {
    const char* text = node.getChildNode(child).getText();
    return text ? text : "";
}

// The text of a required child; a missing or empty child raises the XML reader's empty-node error.
std::string RequiredText(const SetupNode& node, const char* child) {
    const char* text = node.GetRequiredChild(child).getText();
    if (!text) throw EmptyNodeException(child);
    return text;
}

void AddTextChild(SetupNode& node, const char* name, const std::string& text) {
    node.addChild(name).addText(text.c_str());
}

}  // namespace

InterfaceSetup::InterfaceSetup(const std::string& name, const IpAddress& address, unsigned prefixLength,
                               const IpAddress& defaultGateway)
    : name_(name), address_(address), netmask_(NetmaskOf(prefixLength)), gateway_(defaultGateway) {}

// Prefix 24 shifts the all-ones word left by 8, giving 0xFFFFFF00, that is 255.255.255.0. Lengths
// above 32 count as 32.
IpAddress InterfaceSetup::NetmaskOf(unsigned prefixLength) {
    if (prefixLength > 32) prefixLength = 32;
    // Prefix 0 needs its own case: shifting a 32-bit value by 32 is undefined in C++.
    const uint32_t mask = prefixLength == 0 ? 0u : ~uint32_t(0) << (32 - prefixLength);
    return IpAddress(static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                     static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask));
}

void InterfaceSetup::SetNetmask(unsigned prefixLength) { netmask_ = NetmaskOf(prefixLength); }

void InterfaceSetup::Print(std::ostream& os) const {
    os << "InterfaceSetup:\n"
       << "Name: " << name_ << "\n"
       << "Ip address: " << address_.ToString() << "\n"
       << "Subnet mask: " << netmask_.ToString() << "\n"
       << "Default gw: " << gateway_.ToString() << "\n";
}

SetupNode InterfaceSetup::ToXml() const {
    SetupNode node = SetupNode::CreateTopNode("Interface");
    node.addAttribute("name", name_.c_str());
    AddTextChild(node, "IpAddress", address_.ToString());
    AddTextChild(node, "Netmask", netmask_.ToString());
    AddTextChild(node, "Gateway", gateway_.ToString());
    return node;
}

Interface::Interface(InterfaceSetup* setup)
    : setup_(setup), logger_(log4cxx::Logger::getLogger("Gateway.Port.Interface")) {}

bool Interface::IsValidName(const std::string& name) {
    static const libcpp::TextPattern pattern("[A-Za-z0-9_.:-]{1,15}");
    return pattern.Matches(name);
}

// inet_pton returns 1 only for four complete decimal parts, so a short form such as "10.1" is
// refused.
bool Interface::IsDottedQuad(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// True means that the name was accepted and the command handed over; the outcome of the tool is
// not looked at.
bool Interface::Down() {
    const std::string& name = setup_->GetName();
    if (!IsValidName(name)) {
        LOG4CXX_ERROR(logger_, "Interface name refused, nothing run: '" << name << "'");
        return false;
    }
    libcpp::GetSystemActions()->RunNetworkTool({"ifconfig", name, "down"});
    return true;
}

// Name and addresses are all checked before the first command, so a refused value leaves the
// interface as it was rather than taken down and half configured.
bool Interface::Up() {
    const std::string& name = setup_->GetName();
    const std::string address = setup_->GetIpAddress().ToString();
    const std::string netmask = setup_->GetNetmask().ToString();
    const std::string gateway = setup_->GetDefaultGateway().ToString();
    if (!IsValidName(name)) {
        LOG4CXX_ERROR(logger_, "Interface name refused, nothing run: '" << name << "'");
        return false;
    }
    for (const std::string* text : {&address, &netmask, &gateway}) {
        if (!IsDottedQuad(*text)) {
            LOG4CXX_ERROR(logger_, "Interface " << name << ": address refused, nothing run: '" << *text << "'");
            return false;
        }
    }
    Down();
    auto actions = libcpp::GetSystemActions();
    actions->RunNetworkTool({"ifconfig", name, address, "netmask", netmask});
    if (gateway != "0.0.0.0") actions->RunNetworkTool({"route", "add", "default", "gw", gateway});
    return true;
}

void Interface::PrintLong(std::ostream& os) const {
    os << setup_->GetName();
    setup_->Print(os);
    os << "\n";
}

InterfaceList::InterfaceList(const SetupNode& interfaces) { SetNode(interfaces); }

// Keeps a deep copy, so later changes to the caller's tree do not show here. Interfaces already
// created stay in the list; the new node serves only names not yet found there.
void InterfaceList::SetNode(const SetupNode& interfaces) {
    node_ = interfaces.isEmpty() ? SetupNode::CreateTopNode("Interfaces") : SetupNode(interfaces.deepCopy());
}

Interface& InterfaceList::Find(const std::string& name) {
    for (auto& interface : interfaces_)
        if (interface->GetSetup().GetName() == name) return *interface;
    throw std::runtime_error("interface not found");
}

// Looks among the interfaces already created, then in the XML. Find reports a miss by raising,
// which is swallowed here because it just means that the element has to be read.
Interface& InterfaceList::GetInterface(const std::string& name) {
    try {
        return Find(name);
    } catch (const std::runtime_error&) {
    }
    const int count = node_.nChildNode("Interface");
    for (int i = 0; i < count; ++i) {
        SetupNode element = node_.getChildNode("Interface", i);
        if (name != element.GetAttribute("name")) continue;
        IpAddress address(RequiredText(element, "IpAddress"));
        // The prefix 0 is a placeholder until the next line sets the mask from the XML. The
        // unique_ptr frees the setup if reading that mask raises.
        auto setup = std::make_unique<InterfaceSetup>(name, address, 0, IpAddress(0, 0, 0, 0));
        setup->SetNetmask(IpAddress(RequiredText(element, "Netmask")));
        Add(new Interface(setup.release()));
        return *interfaces_.back();
    }
    throw std::runtime_error("Failed to find interface");
}

// Null is refused because Find and the output operator dereference every entry unchecked.
void InterfaceList::Add(Interface* interface) {
    if (!interface) throw std::runtime_error("Null pointer in 'push_back()'");
    interfaces_.emplace_back(interface);
}

std::ostream& operator<<(std::ostream& os, const InterfaceList& list) {
    for (const auto& interface : list.Interfaces()) {
        interface->PrintLong(os);
        os << "\n";
    }
    return os;
}

// The unnamed int is ignored. The interface may be null: ToXml then writes an empty name and
// ListenAddress gives 0.0.0.0.
TcpIpServerSetup::TcpIpServerSetup(InterfaceSetup* interface, uint16_t portNumber, int,
                                   const IpAddress& clientIpMask)
    : interface_(interface), portNumber_(portNumber), clientIpMask_(clientIpMask) {}

void TcpIpServerSetup::ToXml(SetupNode& port) const {
    port.updateAttribute("TcpIpServer", nullptr, "class");
    AddTextChild(port, "PortNumber", std::to_string(portNumber_));
    AddTextChild(port, "ClientIpMask", clientIpMask_.ToString());
    AddTextChild(port, "Interface", interface_ ? interface_->GetName() : "");
}

// Shows the mask for clients, not the address listened on; that comes from ListenAddress.
void TcpIpServerSetup::Print(std::ostream& os) const { os << clientIpMask_.ToString() << ":" << portNumber_; }

// The highest byte is the first part: 0xC0A8010A becomes 192.168.1.10.
std::string TcpIpServerSetup::ListenAddress() const {
    const uint32_t address = interface_ != nullptr ? interface_->GetIpAddress().ToUInt32() : 0;
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

TcpIpClientSetup::TcpIpClientSetup(InterfaceSetup* interface, const IpAddress& address, uint16_t portNumber)
    : interface_(interface), address_(address), portNumber_(portNumber) {}

void TcpIpClientSetup::ToXml(SetupNode& port) const {
    port.updateAttribute("TcpIpClient", nullptr, "class");
    AddTextChild(port, "PortNumber", std::to_string(portNumber_));
    AddTextChild(port, "IpAddress", address_.ToString());
    AddTextChild(port, "Interface", interface_ ? interface_->GetName() : "");
}

void TcpIpClientSetup::Print(std::ostream& os) const { os << address_.ToString() << ":" << portNumber_; }

// Returns 0 for whatever is not a plain decimal number from 1 to 65535, surrounding blanks aside:
// " 2404 " gives 2404, while "+80" and "80a" give 0.
uint16_t ParseTcpPortNumber(const char* text) {
    if (text == nullptr) return 0;
    std::string trimmed(text);
    const auto first = trimmed.find_first_not_of(" \t\r\n");
    const auto last = trimmed.find_last_not_of(" \t\r\n");
    trimmed = first == std::string::npos ? std::string() : trimmed.substr(first, last - first + 1);
    // Five digits hold every valid port and keep the sum at 99999 or less, so it cannot overflow;
    // "70000" passes here and fails the range check at the end.
    if (trimmed.empty() || trimmed.size() > 5) return 0;
    unsigned long value = 0;
    for (const char c : trimmed) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// The caller owns the result. An unknown interface name raises, but an unusable port number does
// not: it is stored as 0.
TcpIpServerSetup* ReadTcpIpServerSetup(const SetupNode& port, InterfaceList& interfaces) {
    Interface& interface = interfaces.GetInterface(TextOf(port, "Interface"));
    const uint16_t number = ParseTcpPortNumber(port.getChildNode("PortNumber").getText());
    auto* setup = new TcpIpServerSetup(&interface.GetSetup(), number, 1, IpAddress(TextOf(port, "ClientIpMask")));
    // TcpIpPort later reads further children, such as ManualOverride, through the setup's node.
    setup->SetNode(port);
    return setup;
}

// Same course and ownership as the server's, with IpAddress as the remote address to connect to.
TcpIpClientSetup* ReadTcpIpClientSetup(const SetupNode& port, InterfaceList& interfaces) {
    Interface& interface = interfaces.GetInterface(TextOf(port, "Interface"));
    const uint16_t number = ParseTcpPortNumber(port.getChildNode("PortNumber").getText());
    auto* setup = new TcpIpClientSetup(&interface.GetSetup(), IpAddress(TextOf(port, "IpAddress")), number);
    setup->SetNode(port);
    return setup;
}

}  // namespace Gateway::Port::Network
