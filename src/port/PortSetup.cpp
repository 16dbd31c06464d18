/*
 * Turns port setups into XML elements and log text, and builds a serial setup from a port element.
 * ToXml and Print of a serial setup work through virtual getters, so they serve whatever class
 * stores the values, and a virtual port hands both calls to the serial setup it owns.
 * SerialPortConfTemplate goes the other way: its constructor looks up child elements and converts
 * their text to numbers, codes and a flag.
 */
#include "port/PortSetup.h"

#include "xmlconfig/Convert.h"

#include <boost/format.hpp>

#include <cstring>

namespace Gateway::Port {

std::ostream& operator<<(std::ostream& os, const PortSetup& setup) {
    setup.Print(os);
    return os;
}

void NoPortSetup::ToXml(SetupNode& port) const { port.updateAttribute("NoPort", nullptr, "class"); }

namespace {
void AddTextChild(SetupNode& port, const char* name, const std::string& text) {
    port.addChild(name).addText(text.c_str());
}
}  // namespace

void SerialPortSetup::ToXml(SetupNode& port) const {
    const int parity = GetParity();
    const int flow = GetFlowControl();
    port.updateAttribute("SerialPort", nullptr, "class");
    AddTextChild(port, "BaudRate", std::to_string(GetBaudrate()));
    AddTextChild(port, "DataBits", std::to_string(GetDataBits()));
    AddTextChild(port, "StopBits", std::to_string(GetStopBits()));
    AddTextChild(port, "Name", std::to_string(GetName()));
    AddTextChild(port, "Parity", parity == ParityOdd ? "odd" : parity == ParityEven ? "even" : "none");
    AddTextChild(port, "FlowControl", flow == FlowSoftware ? "software" : flow == FlowHardware ? "hardware" : "none");
    AddTextChild(port, "SuppressEcho", GetEchoSuppress() ? "1" : "0");
    port.addChild("Echo").addAttribute("suppress", GetEchoSuppress() ? "1" : "0");
}

void SerialPortSetup::Print(std::ostream& os) const {
    const int parity = GetParity();
    const int flow = GetFlowControl();
    // The three fields after the baud rate are joined without spaces, so 19200, 8, even and 1 give
    // "19200 8E1". boost::format throws when the arguments do not match the seven placeholders, so
    // change both together.
    os << boost::format("Port number: %1%, Serial port setup data: %2% %3%%4%%5% FC: %6% Echo: %7%") %
              GetPortNumber() % GetBaudrate() % GetDataBits() %
              (parity == ParityOdd ? 'O' : parity == ParityEven ? 'E' : 'N') % GetStopBits() %
              (flow == FlowSoftware ? "Software" : flow == FlowHardware ? "Hardware" : "None") %
              (GetEchoSuppress() ? "Suppress" : "Off");
}

void VirtualPortSetup::ToXml(SetupNode& port) const {
    // With a serial setup the element gets the class SerialPort; without one it stays untouched.
    if (serial_) serial_->ToXml(port);
}

void VirtualPortSetup::Print(std::ostream& os) const {
    if (serial_) serial_->Print(os);
}

}  // namespace Gateway::Port

namespace libcpp::Configuration {

namespace {
unsigned NumberOf(const SetupNode& port, const char* child) {
    return XmlConfig::ToUnsigned(port.getChildNode(child).getText());
}

// The first word gives 1 and the second 2, so callers must pass them in the order of the Parity
// and FlowControl enums. The comparison is case-sensitive: "Odd" gives 0.
int CodeOf(const SetupNode& port, const char* child, const char* one, const char* two) {
    const char* text = port.getChildNode(child).getText();
    if (text == nullptr) return 0;
    if (std::strcmp(text, one) == 0) return 1;
    if (std::strcmp(text, two) == 0) return 2;
    return 0;
}
}  // namespace

SerialPortConfTemplate::SerialPortConfTemplate(const SetupNode& port) : SerialPortSetup(port) {
    portNumber_ = NumberOf(port, "Name");
    baudrate_ = NumberOf(port, "Baudrate");
    dataBits_ = static_cast<uint8_t>(NumberOf(port, "DataBits"));
    parity_ = CodeOf(port, "Parity", "odd", "even");
    stopBits_ = static_cast<uint8_t>(NumberOf(port, "StopBits"));
    flowControl_ = CodeOf(port, "FlowControl", "software", "hardware");
    echoSuppress_ = XmlConfig::IsTrue(port.getChildNode("Echo").getAttribute("suppress"));
}

}  // namespace libcpp::Configuration
