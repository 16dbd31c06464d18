#pragma once
// Port setups: the typed description of one port, read from the port's element of the setup.
// The type id tells which kind of port it describes.
#include "xmlconfig/SetupNode.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace Gateway::Port {

enum PortSetupTypeId : uint32_t {
    kNoPortSetupId = 6000,
    kSerialPortSetupId = 6001,
    kTcpIpServerSetupId = 6002,
    kTcpIpClientSetupId = 6003,
    kVirtualPortSetupId = 6004,
};

class PortSetup {
public:
    PortSetup() = default;
    explicit PortSetup(const SetupNode& node) : node_(node) {}
    virtual ~PortSetup() = default;

    // Writes the setup into a port element.
    virtual void ToXml(SetupNode& port) const = 0;
    // The port's element, shared with the setup tree (empty when the setup was not read
    // from XML).
    virtual SetupNode& GetNode() { return node_; }
    virtual const SetupNode& GetNode() const { return node_; }
    virtual void SetNode(const SetupNode& node) { node_ = node; }
    virtual uint32_t GetTypeId() const = 0;
    // One-line description for logs.
    virtual void Print(std::ostream& os) const = 0;

private:
    SetupNode node_;
};

std::ostream& operator<<(std::ostream& os, const PortSetup& setup);

// Any port element whose class names no known port.
class NoPortSetup : public PortSetup {
public:
    using PortSetup::PortSetup;
    // Sets the attribute class to "NoPort".
    void ToXml(SetupNode& port) const override;
    uint32_t GetTypeId() const override { return kNoPortSetupId; }
    void Print(std::ostream& os) const override { os << "No setup"; }
};

// The settings of a serial line. Parity: 0 none, 1 odd, 2 even. Flow control: 0 none,
// 1 software, 2 hardware.
class SerialPortSetup : public PortSetup {
public:
    enum Parity : int { ParityNone = 0, ParityOdd = 1, ParityEven = 2 };
    enum FlowControl : int { FlowNone = 0, FlowSoftware = 1, FlowHardware = 2 };

    using PortSetup::PortSetup;
    // class "SerialPort" and the children BaudRate, DataBits, StopBits, Name, Parity,
    // FlowControl and SuppressEcho, then Echo with the attribute suppress, which is what the
    // port element reader takes echo suppression from.
    void ToXml(SetupNode& port) const override;
    uint32_t GetTypeId() const override { return kSerialPortSetupId; }
    // "Port number: 1, Serial port setup data: 9600 8N1 FC: None Echo: Off".
    void Print(std::ostream& os) const override;

    virtual void SetBaudrate(uint32_t bitsPerSecond) = 0;
    virtual uint32_t GetBaudrate() const = 0;
    virtual void SetStopBits(int count) = 0;
    virtual int GetStopBits() const = 0;
    virtual void SetParity(int parity) = 0;
    virtual int GetParity() const = 0;
    virtual void SetDataBits(int count) = 0;
    virtual int GetDataBits() const = 0;
    virtual void SetFlowControl(int flowControl) = 0;
    virtual int GetFlowControl() const = 0;
    virtual bool GetEchoSuppress() const = 0;
    virtual unsigned GetName() const = 0;
    virtual unsigned GetPortNumber() const = 0;

    // The same operations under the spelling the binary setup uses.
    uint32_t GetBaudRate() const { return GetBaudrate(); }
    void SetBaudRate(uint32_t bitsPerSecond) { SetBaudrate(bitsPerSecond); }
    bool GetSuppressEcho() const { return GetEchoSuppress(); }
};

// A port that the factory joins to another port's buffers (made from a "VirtualPort" element),
// or a port of the binary setup declared virtual, which carries that port's serial setup.
class VirtualPortSetup : public PortSetup {
public:
    explicit VirtualPortSetup(const SetupNode& node) : PortSetup(node) {}
    // Takes ownership of the serial setup.
    VirtualPortSetup(const SetupNode& node, SerialPortSetup* serial) : PortSetup(node), serial_(serial) {}

    // The serial setup's element; nothing without one.
    void ToXml(SetupNode& port) const override;
    uint32_t GetTypeId() const override { return kVirtualPortSetupId; }
    // The serial setup's line; nothing without one.
    void Print(std::ostream& os) const override;
    SerialPortSetup* GetSerialSetup() const { return serial_.get(); }

private:
    std::unique_ptr<SerialPortSetup> serial_;
};

}  // namespace Gateway::Port

namespace libcpp::Configuration {

// The serial setup of a port element of the XML setup, or made with its setters (which store
// the values as given).
class SerialPortConfTemplate : public Gateway::Port::SerialPortSetup {
public:
    SerialPortConfTemplate() = default;
    // Reads the children Name, Baudrate, DataBits, Parity, StopBits, FlowControl and the
    // attribute suppress of Echo. A missing or non-numeric number reads as 0; a parity or flow
    // control text other than the known ones as 0 (none); echo suppression is on only for
    // suppress "1" or "true".
    explicit SerialPortConfTemplate(const SetupNode& port);

    void SetBaudrate(uint32_t bitsPerSecond) override { baudrate_ = bitsPerSecond; }
    uint32_t GetBaudrate() const override { return baudrate_; }
    void SetStopBits(int count) override { stopBits_ = static_cast<uint8_t>(count); }
    int GetStopBits() const override { return stopBits_; }
    void SetParity(int parity) override { parity_ = parity; }
    int GetParity() const override { return parity_; }
    void SetDataBits(int count) override { dataBits_ = static_cast<uint8_t>(count); }
    int GetDataBits() const override { return dataBits_; }
    void SetFlowControl(int flowControl) override { flowControl_ = flowControl; }
    int GetFlowControl() const override { return flowControl_; }
    void SetEchoSuppress(bool on) { echoSuppress_ = on; }
    bool GetEchoSuppress() const override { return echoSuppress_; }
    void SetPortNumber(uint32_t number) { portNumber_ = number; }
    unsigned GetName() const override { return portNumber_; }
    unsigned GetPortNumber() const override { return portNumber_; }

private:
    uint32_t portNumber_ = 0;
    uint32_t baudrate_ = 0;
    uint8_t dataBits_ = 0;
    int parity_ = ParityNone;
    uint8_t stopBits_ = 0;
    int flowControl_ = FlowNone;
    bool echoSuppress_ = false;
};

}  // namespace libcpp::Configuration
