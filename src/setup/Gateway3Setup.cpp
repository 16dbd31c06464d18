/*
 * Turns the records of a binary gateway setup into channels, protocols and port setups, and
 * describes them in an XML tree. fillGatewaySetupStructures creates one channel and one port setup
 * for each port, adds slave protocols while walking the ports and master protocols while walking
 * the subdevices, and appends an internal channel last. GetNode builds the tree once and keeps it,
 * so the structures have to be filled before its first call. Channel i and portSetups_[i] belong
 * together, and the XML ids are formed from the same index.
 */
#include "setup/Gateway3Setup.h"

#include "port/PortSetup.h"
#include "port/TcpIpSetup.h"
#include "setup/Vx2PortSetup.h"

#include <log4cxx/logger.h>

#include <boost/format.hpp>

#include <algorithm>
#include <sstream>
#include <stdexcept>

using Gateway::Port::PortSetup;
using Gateway::Port::VirtualPortSetup;
using Gateway::Port::Network::InterfaceSetup;
using Gateway::Port::Network::IpAddress;
using Gateway::Port::Network::TcpIpClientSetup;
using Gateway::Port::Network::TcpIpServerSetup;

namespace {

log4cxx::LoggerPtr Logger(const char* name) { return log4cxx::Logger::getLogger(name); }

// The first child of that name, or a new one appended.
SetupNode GetOrAddSetupChild(SetupNode& node, const char* name) {
    // A missing child is reported by an exception, which here just means that the child has to be
    // added.
    try {
        return node.GetRequiredChild(name);
    } catch (const std::exception&) {
        return node.AddChild(name);
    }
}

// The first child of that name whose attribute has the value (compared without regard to
// case), or a new one appended and given the attribute.
SetupNode GetOrAddSetupChildWithId(SetupNode& node, const char* name, const char* attribute, const std::string& value) {
    XMLNode child = node.getChildNodeWithAttribute(name, attribute, value.c_str());
    if (!child.isEmpty()) return child;
    SetupNode added = node.AddChild(name);
    added.addAttribute(attribute, value.c_str());
    return added;
}

// The value is written with operator<<, so an argument of a character type comes out as a
// character, not as a number.
template <class T>
SetupNode AddValue(SetupNode& node, const char* name, const T& value) {
    std::ostringstream text;
    text << value;
    SetupNode child = node.AddChild(name);
    child.addText(text.str().c_str());
    return child;
}

// Preferred over the template for a const char*, such as the results of Bool and TypeText. A null
// or empty text still gives the element, but without content.
SetupNode AddValue(SetupNode& node, const char* name, const char* value) {
    SetupNode child = node.AddChild(name);
    if (value && *value) child.addText(value);
    return child;
}

template <class T>
SetupNode AddValueWithUnit(SetupNode& node, const char* name, const char* unit, const T& value) {
    SetupNode child = AddValue(node, name, value);
    child.addAttribute("unit", unit);
    return child;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// These are the types that TypeText names IEC101, IEC103 or IEC104: 9 is one, 5 (MODBUS) is not.
// ProtocolNode uses this to choose between a structured address and a single number.
bool IsIec60870(int type) { return (type >= 0 && type <= 4) || type == 9; }

}  // namespace

Gateway3Setup::Gateway3Setup() = default;

Gateway3Setup::~Gateway3Setup() {
    LOG4CXX_DEBUG(Logger("Gateway3Setup"), "Destructor");
    // The port setups point at the interfaces and at the port records: they go first.
    portSetups_.clear();
    tcpIpPortSetups_.clear();
}

// The result speaks for the binary read alone: an XML parse error is logged but does not turn it
// into a failure. Without XML text xmlSection_ stays untouched, and if it is empty GetNode
// generates the whole tree.
bool Gateway3Setup::ReadSetupFromBinaryFile(const char* path) {
    const bool result = CVx2Setup::ReadSetupFromBinaryFile(path);
    if (!XmlText().empty()) {
        XMLResults results;
        xmlSection_ = XMLNode::parseString(XmlText().c_str(), "Setup", &results);
        if (results.error != eXMLErrorNone)
            LOG4CXX_ERROR(Logger("Gateway.Setup"), "Failed to parse XML setup: " << XMLNode::getError(results.error));
    }
    return result;
}

std::string Gateway3Setup::GetSetupText() {
    // Called for its effect: the tree has to be built before the base class produces the text.
    GetNode();
    return CSetupBase::GetSetupText();
}

// Takes the number after the last dot of the QNV version in deviceNode_, which GetNode fills:
// "3.2.17" gives 17. A missing element, a text without a dot or one ending in a dot falls back to
// the version in the general record, but a tail that does not start with a number, as in "3.2.x",
// gives 0.
unsigned Gateway3Setup::GetQnvVersion() {
    try {
        const char* text = deviceNode_.GetRequiredChild("QNV").GetRequiredChild("Version").getText();
        const std::string version = text ? text : "";
        const auto dot = version.rfind('.');
        // The exception does not leave the method; it is the way to the fallback in the handler
        // below.
        if (version.empty() || dot == std::string::npos || dot + 1 == version.size())
            throw std::runtime_error("setup tool version not readable");
        std::istringstream in(version.substr(dot + 1));
        unsigned number = 0;
        if (!(in >> number)) return 0;
        return number;
    } catch (const std::exception&) {
        return General().getSetupToolVersion();
    }
}

// ---------------------------------------------------------------------------------------------
// Channels, protocols and port setups from the records.

void Gateway3Setup::fillGatewaySetupStructures() {
    // Port indices are used directly as indices into channels and portSetups_, which are only
    // appended to here, so both have to be empty at the start.
    static const log4cxx::LoggerPtr logger = Logger("fillGatewaySetupStructures");
    delete objects;
    objects = configureObjects();
    // Has to run before the port loop: it marks the TCP/IP ports with mode 3 and prepares the
    // setups that GetPortSetup then takes over.
    SetupTcpIpPorts();
    std::unique_ptr<CSetupChannel> internal(CreateInternalChannel());

    const unsigned portCount = static_cast<unsigned>(Ports().size());
    LOG4CXX_DEBUG(logger, boost::format("Port count: %1%") % portCount);
    std::map<unsigned, unsigned> deviceCount;
    for (unsigned p = 0; p < portCount; ++p) {
        deviceCount[p] = 0;
        std::unique_ptr<CSetupChannel> channel(CreatePortChannel(p));
        portSetups_.push_back(GetPortSetup(p));
        const auto found = Ports().comments().find(p);
        std::string comment = found != Ports().comments().end() ? found->second : std::string();
        if (comment.empty()) comment = "channel" + std::to_string(p);
        channel->SetComment(comment);
        LOG4CXX_DEBUG(logger, "Port index: " << p << ". Channel setup created with comment: " << comment);
        CSetupChannel* added = channel.release();
        channels.push_back(added);
        // A slave port gets its one protocol here. A master port gets none yet: the subdevice loop
        // below adds one for each device in use that has objects.
        if (Ports().isSlavePort(p)) {
            CSetupProtocol* protocol = CreateSlaveProtocol(p);
            added->AddProtocol(protocol);
            LOG4CXX_DEBUG(logger, "Port index: " << p << ". Add protocol to channel. Protocol type: "
                                                 << ProtocolTypeName(protocol->GetType()) << " num "
                                                 << static_cast<int>(protocol->GetType()));
            if (!protocol->IsSlaveLinksDisabled() && protocol->GetType() != CSetupProtocol::PROTOCOL_OPC_UA)
                protocol->AddConf(configureSlaveObjectLinks(protocol, p));
        }
    }

    // Index of the current device's first object. The objects of all devices follow one another in
    // device order: with counts 3, 0 and 5, device 0 starts at 0 and device 2 at 3.
    unsigned o = 0;
    for (unsigned d = 0; d < Subdevices().size(); ++d) {
        const unsigned p = Subdevices().getPortIndex(d);
        LOG4CXX_DEBUG(logger, boost::format("Port index: %1%, device index: %2%") % p % d);
        const unsigned count = Subdevices().getObjectCount(d);
        // A device without objects gets no protocol and takes no number in deviceCount either.
        if (count == 0) continue;
        // The internal channel is not in the list yet, so the size check admits real port indices
        // only.
        if (p < channels.size() && Subdevices().isDeviceInUse(d) && !Ports().isSlavePort(p)) {
            CSetupChannel* channel = channels[p];
            LOG4CXX_DEBUG(logger, "Using channel setup with comment: " << channel->GetComment());
            CSetupProtocol* protocol = CreateMasterProtocol(p, d);
            protocol->SetUniqueProtocolId(deviceCount[p]);
            channel->AddProtocol(protocol);
            const auto found = Subdevices().comments().find(d);
            std::string comment = found != Subdevices().comments().end() ? found->second : std::string();
            if (comment.empty()) comment = "protocol" + std::to_string(d);
            protocol->SetComment(comment);
            LOG4CXX_DEBUG(logger, "Protocol setup created with comment: " << comment << ", device nr in channel: "
                                                                          << deviceCount[p]);
            const unsigned blocking = Subdevices().SignalBlockAddress(d);
            if (blocking != 0) {
                // An address that names no object is logged and leaves the protocol without a
                // blocking address; the device is still set up.
                const auto index = slaveAddressIndex.find(blocking);
                if (index != slaveAddressIndex.end()) {
                    LOG4CXX_DEBUG(logger,
                                  boost::format("Signal blocking address: %1% index %2%") % blocking % index->second);
                    protocol->SetSignalBlockingAddress(static_cast<int>(index->second));
                } else {
                    LOG4CXX_ERROR(logger, "Signal blocking address " << blocking << " of device " << d
                                                                     << " names no object; the protocol's signals "
                                                                        "are not blocked");
                }
            }
            bool statusDi = false;
            // A digital input in the first place is taken as the device's status signal and not as
            // an ordinary object. If the object built from it has another type, it is left to the
            // ordinary links.
            if (o < Objects().size() && Objects().getObjectType(o) == CVx2SetupObject::DI) {
                CSetupObjectBase* object = objects->getObjectByInsertionIndex(static_cast<int>(o));
                if (object->getType() != CSetupObjectBase::DIGITAL_INPUT) {
                    LOG4CXX_WARN(logger, "status DI not digital");
                } else {
                    protocol->AddConf(new CSetupStatusDi(object));
                    configureObjectComment(protocol, o);
                    statusDi = true;
                }
            }
            // With o = 10 and count = 4, a status input at 10 leaves objects 11 to 13 (start 11,
            // count 3); without one all four are linked from 10.
            configureMasterObjectLinks(protocol, statusDi ? o + 1 : o, statusDi ? count - 1 : count);
            // The count belongs to the channel, so one IEC104 master protocol sets it for all
            // protocols there.
            if (protocol->GetType() == CSetupProtocol::PROTOCOL_IEC104_MASTER) channel->SetTimeoutRemoveCount(1);
        }
        // Devices that are not in use are counted as well, so the protocol numbers keep the
        // position on the port: if the first of two devices is unused, the second still gets 1.
        ++deviceCount[p];
        // Must advance for skipped devices too, or every later device would be linked to the wrong
        // objects.
        o += count;
    }
    // Appended last so that the channels before it keep their port index. It has no entry in
    // portSetups_, which is why ChannelNode checks the index against that size.
    channels.push_back(internal.release());
}

// Builds a client or server setup for each TCP/IP record and stores it by port index in
// tcpIpPortSetups_, from where GetPortSetup fetches it. A record that names a port outside the
// setup is skipped with a warning.
void Gateway3Setup::SetupTcpIpPorts() {
    static const log4cxx::LoggerPtr logger = Logger("Binary_SetupTcpIpPorts");
    // The general interface has to come first: front() below is what records without an address of
    // their own use.
    interfaces_.emplace_back(General().CreateInterfaceSetup());
    for (size_t i = 0; i < Ports().tcpIpCount(); ++i) {
        const CVx2SetupPort::STcpIpSetup& record = Ports().GetTcpIpConfig(i);
        const unsigned p = record.portIndex();
        if (p >= Ports().size()) {
            LOG4CXX_WARN(logger, "TCP/IP record " << i << " names port index " << p << ", but the setup has "
                                                  << Ports().size() << " ports; the record is skipped");
            continue;
        }
        InterfaceSetup* interface = interfaces_.front().get();
        const auto own = record.ownIp();
        // A first octet of 0 means that the record has no own address. Otherwise the port gets an
        // interface of its own, named after its index: port 3 gives "eth0:3".
        if (own[0] != 0) {
            interfaces_.emplace_back(new InterfaceSetup("eth0:" + std::to_string(p),
                                                        IpAddress(own[0], own[1], own[2], own[3]),
                                                        record.prefixLength(), IpAddress(0, 0, 0, 0)));
            interface = interfaces_.back().get();
            std::ostringstream text;
            interface->Print(text);
            LOG4CXX_DEBUG(logger, boost::format("Interfaces().push_back( %1% )") % text.str());
        } else {
            std::ostringstream text;
            interface->Print(text);
            LOG4CXX_DEBUG(logger, boost::format("%1%") % text.str());
        }
        CVx2SetupPort::SPortSetup& port = Ports().GetPortSetupStruct(p);
        const unsigned mode = port.communicationMode();
        // Master ports are always clients; a slave port is one only in mode 4 or 5, otherwise it
        // listens as a server. The mode has to be read before the next line overwrites it with 3.
        const bool client = mode == 4 || mode == 5 || !Ports().isSlavePort(p);
        // From here on 3 marks the port as TCP/IP, and GetPortSetup goes by this value.
        port.setCommunicationMode(3);
        const auto peer = record.peerIp();
        const IpAddress peerAddress(peer[0], peer[1], peer[2], peer[3]);
        const auto tcpPort = static_cast<uint16_t>(record.tcpPort());
        std::unique_ptr<PortSetup> setup;
        if (client)
            setup.reset(new TcpIpClientSetup(interface, peerAddress, tcpPort));
        else
            setup.reset(new TcpIpServerSetup(interface, tcpPort, 1, peerAddress));
        LOG4CXX_DEBUG(logger, boost::format("m_setupPorts.SetTcpIpConfig() %1%") % p);
        tcpIpPortSetups_[p] = std::move(setup);
    }
}

// The map keeps ownership of the returned setup. An index without a setup, or with a null one,
// throws std::logic_error.
PortSetup* Gateway3Setup::GetTcpIpPortSetup(unsigned portIndex) {
    const auto found = tcpIpPortSetups_.find(portIndex);
    if (found == tcpIpPortSetups_.end() || !found->second)
        throw std::logic_error(
            (boost::format("TCP/IP port index( %1% ) is missing in configuration file") % portIndex).str());
    return found->second.get();
}

// Hands the port's setup over to the caller. A TCP/IP setup is moved out of the map, so a second
// call for the same port throws; a serial one is created from the record on each call.
std::unique_ptr<PortSetup> Gateway3Setup::GetPortSetup(unsigned portIndex) {
    CVx2SetupPort::SPortSetup& record = Ports().GetPortSetupStruct(portIndex);
    if (record.communicationMode() == 3) {
        // Called only for its check: operator[] on a missing index would insert a null entry and
        // return it as if it were a setup.
        GetTcpIpPortSetup(portIndex);
        std::unique_ptr<PortSetup> setup = std::move(tcpIpPortSetups_[portIndex]);
        tcpIpPortSetups_.erase(portIndex);
        return setup;
    }
    // The record counts physical ports from 0, the list of virtual ports from 1: id 0 is looked up
    // as 1.
    const unsigned portNumber = record.physicalPortId() + 1;
    const auto& virtualPorts = GetVirtualPorts();
    if (std::find(virtualPorts.begin(), virtualPorts.end(), portNumber) != virtualPorts.end())
        return std::make_unique<VirtualPortSetup>(SetupNode(), new SerialPortSetupBin(&record));
    // The setup is given the record's address, so the port records have to outlive it.
    return std::make_unique<SerialPortSetupBin>(&record);
}

// Gives null for an index without a port setup, such as the internal channel's; the pointer stays
// owned by portSetups_.
PortSetup* Gateway3Setup::GetPortSetupOf(unsigned portIndex) const {
    return portIndex < portSetups_.size() ? portSetups_[portIndex].get() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The XML setup node.

const char* Gateway3Setup::TypeText(int type) {
    // Several types share one text, so the number cannot be recovered from it: 4 and 9 both give
    // "IEC104". Types 5 and 15 differ only in letter case. An unknown type gives an empty text,
    // and ProtocolNode then writes an empty Type element.
    switch (type) {
    case 0:
    case 1: return "IEC101UnBalanced";
    case 2: return "IEC101Balanced";
    case 3: return "IEC103";
    case 4:
    case 9: return "IEC104";
    case 5: return "MODBUS";
    case 6:
    case 12:
    case 13:
    case 310:
    case 401:
    case 402: return "None";
    case 7: return "SPA-bus";
    case 8: return "IEC61850";
    case 10:
    case 11: return "IEC62056-21";
    case 14: return "SMS";
    case 15: return "ModBus";
    case 37: return "DALI";
    case 200: return "GwModule";
    case 255: return "Virtual";
    case 300: return "Vx3Rtc";
    case 400: return "Webserver";
    default: return "";
    }
}

SetupNode& Gateway3Setup::GetNode() {
    // The finished tree is returned as it is; channels added after the first call do not appear in
    // it.
    if (!setupNode_.isEmpty()) return setupNode_;
    static const log4cxx::LoggerPtr logger = Logger("Gateway.Setup.Node");
    std::string deviceId = "Gateway";
    bool generate = true;
    if (xmlSection_.isEmpty()) {
        setupNode_ = SetupNode::CreateTopNode("Setup");
        setupNode_.addAttribute("device", "Gateway");
        LOG4CXX_INFO(logger, "XML Setup not found in binary file. Generate");
    } else {
        const char* device = xmlSection_.getAttribute("device");
        if (device) deviceId = device;
        // An XMLNode is a handle to shared data, so what is added below also appears in
        // xmlSection_.
        setupNode_ = xmlSection_;
        // An existing XML section is extended only if the general record asks for it; without a
        // section the tree is always generated.
        generate = General().isGenerateBitSet();
        LOG4CXX_INFO(logger, "XML Setup found in binary file. Device Id: " << deviceId);
    }
    // Done even when nothing is generated, so that the lookup at the end finds a Device element to
    // copy.
    SetupNode device = GetOrAddSetupChildWithId(setupNode_, "Device", "id", deviceId);
    if (!generate) {
        LOG4CXX_INFO(logger, "Bin Setup generate bit not set");
    } else {
        LOG4CXX_INFO(logger, "Bin Setup generate bit set. Generating additional info into XML");
        const unsigned count = GetChannelCount();
        // The first pass writes the master channels, the second the slave channels. The ids still
        // follow the channel index, so chan_4 may come before chan_1 in the tree.
        for (unsigned pass = 0; pass < 2; ++pass) {
            for (unsigned i = 0; i < count; ++i) {
                CSetupChannel* channel = GetChannel(i);
                if (channel->GetProtocolCount() == 0) continue;
                const bool master = channel->IsMaster();
                if ((pass == 0) != master) continue;
                LOG4CXX_DEBUG(logger, (master ? "Create master channel: " : "Create slave channel: ") << i);
                ChannelNode(device, channel, i);
            }
        }
        SetupNode interfaces = GetOrAddSetupChild(device, "Interfaces");
        for (const auto& interface : interfaces_) interfaces.AddChild(interface->ToXml());
    }
    // A deep copy, so later changes to the tree do not reach deviceNode_.
    deviceNode_ = SetupNode(setupNode_.getChildNodeWithAttribute("Device", "id", deviceId.c_str())).deepCopy();
    return setupNode_;
}

// Writes one channel with its port and protocols, or, for a later member of a redundancy group,
// only puts its port into the group's element. With channels 2 and 5 in one group, the port of 5
// goes into chan_2 and no chan_5 element remains.
void Gateway3Setup::ChannelNode(SetupNode& device, CSetupChannel* channel, uint32_t index) {
    static const log4cxx::LoggerPtr logger = Logger("Gateway.Setup.Node.Channel");
    const std::string id = "chan_" + std::to_string(index);

    if (channel->redundancyGroupIndex >= 0) {
        SetupNode group;
        SetupNode member;
        for (uint32_t k = 0; k < index && k < GetChannelCount(); ++k) {
            if (GetChannel(k)->redundancyGroupIndex != channel->redundancyGroupIndex) continue;
            // The group's element may be created here, before its own channel is written; that
            // channel then finds it by id and fills it.
            group = GetOrAddSetupChildWithId(device, "Channel", "id", "chan_" + std::to_string(k));
            member = GetOrAddSetupChildWithId(device, "Channel", "id", id);
        }
        if (!group.isEmpty()) {
            // The group's <Channel> element holds the ports of all its members: this member's
            // port goes there, with this member's own settings, and its own element goes.
            if (group.nChildNode("Port") != 2 && index < portSetups_.size()) {
                // A Port already present in the member's element is kept with its settings; only
                // without one is it written from the port setup.
                SetupNode port = member.getChildNode("Port");
                if (port.isEmpty()) {
                    port = SetupNode::CreateTopNode("Port");
                    portSetups_[index]->ToXml(port);
                }
                LOG4CXX_DEBUG(logger, "Create Port node");
                group.AddChild(port);
                portSetups_[index]->SetNode(port);
                // Remembered so that the channel owning the group's element does not later take
                // this port for its own.
                memberPorts_.push_back(port);
            }
            // Comes after the port has been handed to the group, since it removes the member's
            // element with all it holds.
            member.deleteNodeContent();
            return;
        }
    }

    SetupNode element = GetOrAddSetupChildWithId(device, "Channel", "id", id);
    bool writePort = index < portSetups_.size();
    CSetupProtocol* first = channel->GetProtocol(0);
    // A channel whose first protocol is PROTOCOL_NONE gets no new Port: it needs an existing one
    // with an IoBuffer, otherwise the port part is skipped.
    if (first && first->GetType() == CSetupProtocol::PROTOCOL_NONE) {
        XMLNode port = element.getChildNode("Port");
        if (port.isEmpty() || port.getChildNode("IoBuffer").isEmpty()) writePort = false;
    }
    if (writePort) {
        LOG4CXX_DEBUG(logger, "Create Port node");
        SetupNode port = element.getChildNode("Port");
        // Happens when a master member was written in the first pass and the slave channel with
        // the lower index comes in the second: with channels 1 (slave) and 4 (master) in one
        // group, chan_1 already holds the port of 4.
        const bool memberPort =
            std::find(memberPorts_.begin(), memberPorts_.end(), static_cast<const XMLNode&>(port)) != memberPorts_.end();
        if (port.isEmpty() || memberPort) {
            // A group member written before this channel left its port here: this channel's own
            // port goes first.
            port = element.addChild("Port", false, memberPort ? 0 : -1);
            portSetups_[index]->ToXml(port);
        }
        portSetups_[index]->SetNode(port);
    }

    // A comment the setup tool wrote stays; a second attribute of the same name would make the
    // written setup malformed.
    if (!element.isAttributeSet("comment")) element.addAttribute("comment", channel->GetComment().c_str());
    AddValueWithUnit(element, "InitializationTimeout", "second", channel->GetInitializationTimeout());
    if (channel->redundancyGroupIndex >= 0) AddValue(element, "RedundancyGroupIndex", channel->redundancyGroupIndex);
    AddValue(element, "PriorityChannel", Bool(channel->IsPriorityChannel()));

    for (unsigned m = 0; m < channel->GetProtocolCount(); ++m) {
        LOG4CXX_DEBUG(logger, "Create Device node " << m);
        // Channel 3 with two protocols gives dev_3_0 and dev_3_1, each with a Protocol element
        // named prot_3_0 and prot_3_1. Existing elements with these ids are extended.
        const std::string suffix = std::to_string(index) + "_" + std::to_string(m);
        SetupNode deviceElement = GetOrAddSetupChildWithId(element, "Device", "id", "dev_" + suffix);
        CSetupProtocol* protocol = channel->GetProtocol(static_cast<int>(m));
        // The protocol keeps the id of its Device element, which ties the object to its place in
        // the tree.
        protocol->SetDeviceElementId("dev_" + suffix);
        ProtocolNode(deviceElement, channel, protocol, m, "prot_" + suffix);
    }
}

void Gateway3Setup::ProtocolNode(SetupNode& device, CSetupChannel* channel, CSetupProtocol* protocol, uint32_t,
                                 const std::string& id) {
    SetupNode element = GetOrAddSetupChildWithId(device, "Protocol", "id", id);
    if (!element.isAttributeSet("comment")) element.addAttribute("comment", protocol->GetComment().c_str());
    // -1 stands for no blocking address; 0 is a valid object index and is written.
    if (protocol->GetSignalBlockingAddress() != -1)
        AddValue(element, "SignalBlockingAddress", static_cast<unsigned>(protocol->GetSignalBlockingAddress()));

    const int type = static_cast<int>(protocol->GetType());
    unsigned interval = 0;
    // Null when the first configuration is missing or of another kind. Then address, delay and
    // polling time are left out, and the interval stays 0, which turns time synchronisation off.
    auto* general = dynamic_cast<CSetupGeneralConf*>(protocol->GetConf(0));
    if (general) {
        interval = general->IsTimeSyncForwarding() ? 30 : 0;
        if (IsIec60870(type)) {
            SetupNode address = element.AddChild("Address");
            AddValue(address, "LinkAddress", general->GetLinkAddress());
            AddValue(address, "LinkAddressLength", 1);
            AddValue(address, "AsduAddress", general->GetAsduAddress());
            AddValue(address, "AsduAddressLength", general->GetAsduAddressLength());
            AddValue(address, "ObjectAddressLength", general->GetObjectAddressLength());
        } else {
            AddValue(element, "Address", general->GetLinkAddress());
        }
        AddValueWithUnit(element, "CommunicationDelay", "millisecond", general->GetCommDelayMsec());
        AddValueWithUnit(element, "PollingTimeout", "millisecond", general->GetPollingTimeoutMsec());
    }
    // Lengthens an interval that is already on, from 30 to 60 seconds; it does not switch
    // synchronisation on by itself.
    if (protocol->minuteTimeSyncEnabled && interval != 0) interval = 60;

    // The element is written in both cases, so a reader finds an explicit "false" when
    // synchronisation is off.
    SetupNode timeSync = element.AddChild("TimeSync");
    if (interval != 0) {
        timeSync.addAttribute("isEnabled", "true");
        AddValueWithUnit(timeSync, "Interval", "second", interval);
        SetupNode correction = timeSync.AddChild("Correction");
        SetupNode absolute = AddValue(correction, "Absolute", channel->GetTimeSyncCorrectionMs());
        absolute.addAttribute("isEnabled", "true");
        absolute.addAttribute("unit", "millisecond");
        correction.AddChild("ConnectionSpeed").addAttribute("isEnabled", "true");
    } else {
        timeSync.addAttribute("isEnabled", "false");
    }

    // These values belong to the channel, so all its protocols show the same ones.
    AddValue(element, "TimeoutRemoveCount", channel->GetTimeoutRemoveCount());
    AddValueWithUnit(element, "TimeoutRemoveTime", "second", channel->GetTimeoutRemoveTime());
    AddValue(element, "ReplaceTime", Bool(channel->replaceTime));
    SetupNode typeElement = AddValue(element, "Type", TypeText(type));
    // The text alone does not tell all types apart; the sub-version and the master flag are added
    // as attributes.
    typeElement.addAttribute("SubVersion", std::to_string(protocol->GetSubVersion()).c_str());
    typeElement.addAttribute("isMaster", Bool(protocol->IsMaster()));
}
