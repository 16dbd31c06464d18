#pragma once
// The setup of a unit whose setup lies in a binary setup file: the binary records turned into
// the setup model (channels, protocols, port setups, network interfaces), and an XML setup node
// generated from them in the vocabulary of the XML setup, so that channels and protocols can
// configure themselves from XML whichever kind of setup was loaded.
//
// Generated ids: "chan_<channel>" for a channel, "dev_<channel>_<protocol>" for the device that
// holds protocol "prot_<channel>_<protocol>".
#include "setup/Vx2Setup.h"
#include "xmlconfig/SetupNode.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Gateway::Port {
class PortSetup;
namespace Network {
class InterfaceSetup;
}
}  // namespace Gateway::Port

class Gateway3Setup : public CVx2Setup {
public:
    Gateway3Setup();
    ~Gateway3Setup() override;

    // The file's records, then the XML section of its comment tail when there is one (a parse
    // error is logged; the records stay).
    bool ReadSetupFromBinaryFile(const char* path) override;
    // Setup objects, interfaces and TCP/IP port setups, one channel per port record (with its
    // port setup and, on a slave port, its slave protocol), the master protocol of each device
    // record in its port's channel, and the internal channel last.
    void fillGatewaySetupStructures() override;
    // Never set by a binary setup: null.
    CSetupChannel* GetSystemChannel() override { return systemChannel_.get(); }
    // The last number of the generated setup's <QNV><Version> text ("2.1.0.2170" gives 2170),
    // else the General record's setup-tool version.
    unsigned GetQnvVersion() override;
    // A copy of the generated <Device> element; empty until GetNode has run.
    SetupNode& GetSetupNode() override { return deviceNode_; }
    // Generates the XML node (GetNode), then the printed channels.
    std::string GetSetupText() override;
    std::string GetQnvVersionStatus() override { return "no error"; }
    unsigned GetDefaultPortCount() override { return GetStoredDefaultPortCount(); }

    // The generated XML setup, root <Setup>: made on the first call from the channels, protocols
    // and port setups of that moment, returned unchanged afterwards.
    SetupNode& GetNode();
    // Writes one <Channel> element (with its port, devices and protocols) below the device element.
    void ChannelNode(SetupNode& device, CSetupChannel* channel, uint32_t index);
    // Writes one <Protocol> element below a channel's <Device> element.
    void ProtocolNode(SetupNode& device, CSetupChannel* channel, CSetupProtocol* protocol, uint32_t index,
                      const std::string& id);

    // Interface "eth0" from the General record, one alias per TCP/IP record with its own
    // address, and a TCP server or client setup per TCP/IP record. A record naming a port the
    // file does not have is skipped with a warning.
    void SetupTcpIpPorts();
    // A new setup for port record p: its TCP/IP setup (taken over from the TCP/IP setups), a
    // virtual port setup over the record when the port was declared virtual, else a serial setup
    // over the record.
    std::unique_ptr<Gateway::Port::PortSetup> GetPortSetup(unsigned portIndex);
    // The TCP/IP setup of port p, still held by the setup; std::logic_error
    // "TCP/IP port index( p ) is missing in configuration file" when there is none.
    Gateway::Port::PortSetup* GetTcpIpPortSetup(unsigned portIndex);

    // What fillGatewaySetupStructures made: the setup of the channel of port n (null past the end).
    Gateway::Port::PortSetup* GetPortSetupOf(unsigned portIndex) const;
    unsigned GetPortSetupCount() const { return static_cast<unsigned>(portSetups_.size()); }
    const std::deque<std::unique_ptr<Gateway::Port::Network::InterfaceSetup>>& GetInterfaces() const {
        return interfaces_;
    }
    // The parsed XML section of the file's comment tail (empty when there is none).
    const SetupNode& GetXmlSection() const { return xmlSection_; }

    // The <Type> text the generated protocol element carries for a protocol type code.
    static const char* TypeText(int type);

private:
    std::unique_ptr<CSetupChannel> systemChannel_;
    std::vector<std::unique_ptr<Gateway::Port::PortSetup>> portSetups_;
    std::map<unsigned, std::unique_ptr<Gateway::Port::PortSetup>> tcpIpPortSetups_;
    std::deque<std::unique_ptr<Gateway::Port::Network::InterfaceSetup>> interfaces_;
    SetupNode setupNode_;
    SetupNode deviceNode_;
    SetupNode xmlSection_;
    // Ports that redundancy group members placed in their group's channel element.
    std::vector<XMLNode> memberPorts_;
};

// A binary setup on a PC.
class PcSetup : public Gateway3Setup {
public:
    ~PcSetup() override = default;
};

// A binary setup on the unit's own board.
class DavoveVx3Setup : public Gateway3Setup {
public:
    ~DavoveVx3Setup() override = default;
};
