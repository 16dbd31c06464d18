// Channels, ports and protocols from the setup, and the registration of the setup's own objects.
#include "core/CGateway.h"

#include "board/w1/W1SensorObject.h"
#include "core/RegisterGatewayObjects.h"
#include "core/CoreSeams.h"
#include "database/Access.h"
#include "database/Database.h"
#include "port/Manager.h"
#include "port/Port.h"
#include "port/TcpIpSetup.h"
#include "protocol/CProtocol.h"
#include "runtime/Logging.h"
#include "runtime/ObjectLocator.h"
#include "setup/SetupIface.h"
#include "setup/SetupProtocol.h"
#include "xmlconfig/SetupQuery.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace Gateway::Core {

// Gives the name used for a kind in text. The fourth name differs from its enumerator: Dali
// becomes "DaliChannel".
const char* ChannelKindName(ChannelKind kind) {
    switch (kind) {
    case ChannelKind::CChannel: return "CChannel";
    case ChannelKind::Channel2: return "Channel2";
    case ChannelKind::Channel3: return "Channel3";
    case ChannelKind::Dali: return "DaliChannel";
    }
    // Reached only by a value outside the enumerators, for example one cast from a number. Callers
    // then get an empty string, not null.
    return "";
}

}  // namespace Gateway::Core

namespace {

// The type is read along the path Device, Protocol, Type, so one Device element decides for the
// whole channel, also when the channel has several devices.
std::string TypeOf(const XmlConfig::XMLNodeExt& channelNode) {
    return channelNode.GetChild("Device").GetChild("Protocol").GetChild("Type").GetText();
}

// The Channel child of the setup node whose id is the text; the empty node when none.
XmlConfig::XMLNodeExt FindChannelNode(const XmlConfig::XMLNodeExt& setupNode, const std::string& id) {
    // The search compares the whole id text, and on duplicate ids the first element wins.
    if (setupNode.isEmpty()) return {};
    const int count = setupNode.nChildNode("Channel");
    for (int i = 0; i < count; ++i) {
        XmlConfig::XMLNodeExt channel = setupNode.getChildNode("Channel", i);
        if (id == channel.GetAttribute("id")) return channel;
    }
    // The setup-model path accepts this empty node and goes on with a channel that has no Port
    // elements.
    return {};
}

// Whether every TCP/IP port of the channel element has a number in 1-65535; an ERROR names
// the channel and the number otherwise.
bool TcpPortNumbersUsable(const XmlConfig::XMLNodeExt& channelNode, const log4cxx::LoggerPtr& logger) {
    // A channel without an element has no ports to check, so it passes.
    if (channelNode.isEmpty()) return true;
    const int count = channelNode.nChildNode("Port");
    for (int i = 0; i < count; ++i) {
        const XmlConfig::XMLNodeExt port = channelNode.getChildNode("Port", i);
        const std::string cls = port.GetAttribute("class");
        // Searching backwards from position 0 makes this a prefix test: a class "TcpIpX" is
        // checked, "XTcpIp" is skipped.
        if (cls.rfind("TcpIp", 0) != 0) continue;
        const char* text = port.getChildNode("PortNumber").getText();
        // The parser's result 0 means unusable, so any other value lets the loop go on to the next
        // port.
        if (Gateway::Port::Network::ParseTcpPortNumber(text) != 0) continue;
        // The text can be null, and streaming a null char pointer is undefined, hence the fallback
        // to an empty string. The first bad port ends the check, so later ones are not reported.
        LOG4CXX_ERROR(logger, "Channel " << channelNode.GetAttribute("id") << ": TCP/IP port number '"
                                         << (text ? text : "") << "' is not a number in 1-65535; the channel is dropped");
        return false;
    }
    return true;
}

// A Device element for a log line: its id, or its position in the channel.
std::string DeviceText(const XmlConfig::XMLNodeExt& device, const XmlConfig::XMLNodeExt& channelNode) {
    const std::string id = device.GetAttribute("id");
    if (!id.empty()) return id;
    // The position counts from 0, in the order of the Device elements under the channel.
    for (int i = 0; i < channelNode.nChildNode("Device"); ++i)
        if (channelNode.getChildNode("Device", i) == device) return "at position " + std::to_string(i);
    // Reached when the device has no id and is not a direct Device child of this channel node.
    return "without id";
}

}  // namespace

// Picks the class from the XML alone and passes a null setup channel to the maker. "DALI" gives
// Dali, "ModBus" with two or more Port elements gives Channel3, and the rest gives Channel2,
// including "ModBus" with one port.
ChannelIface* CGateway::ChooseXmlChannelClass(GatewayIface* gateway, const XmlConfig::XMLNodeExt& node) {
    const std::string type = TypeOf(node);
    Gateway::Core::ChannelKind kind = Gateway::Core::ChannelKind::Channel2;
    if (type == "DALI") {
        kind = Gateway::Core::ChannelKind::Dali;
    } else if (type == "ModBus" && node.nChildNode("Port") >= 2) {
        kind = Gateway::Core::ChannelKind::Channel3;
    }
    return channelMaker_(kind, gateway, nullptr, node);
}

// The setup-model counterpart of ChooseXmlChannelClass. It decides by the numeric type of the
// channel's first protocol, so later protocols have no say. The setup channel must not be null, as
// it is dereferenced at once.
ChannelIface* CGateway::CreateChannel(CSetupChannel* setupChannel, const XmlConfig::XMLNodeExt& node) {
    using Kind = Gateway::Core::ChannelKind;
    Kind kind = Kind::Channel2;
    CSetupProtocol* first = setupChannel->GetProtocolCount() > 0 ? setupChannel->GetProtocol(0) : nullptr;
    // Without a protocol there is no type to decide by. Note that this gives CChannel, while an
    // unlisted type gives Channel2.
    if (first == nullptr) {
        kind = Kind::CChannel;
    } else {
        switch (static_cast<int>(first->GetType())) {
        case 0: case 1: case 2: case 3: case 4: case 8: case 9: case 401: case 1000: kind = Kind::CChannel; break;
        // The same port rule as on the XML path: type 5 needs at least two Port elements to get
        // Channel3.
        case 5: kind = node.nChildNode("Port") >= 2 ? Kind::Channel3 : Kind::Channel2; break;
        case 37: kind = Kind::Dali; break;
        default: kind = Kind::Channel2; break;
        }
    }
    return channelMaker_(kind, this, setupChannel, node);
}

ChannelIface* CGateway::GetChannelById(int id) {
    // Without this check the cast below would turn -1 into 4294967295 and compare it with real
    // ids.
    if (id < 0) return nullptr;
    for (ChannelIface* channel : channels_) {
        // Channels without a setup channel are passed over before their id is asked for. They can
        // therefore not be found through this method.
        if (channel->GetSetupChannel() != nullptr && channel->GetId() == static_cast<uint32_t>(id)) return channel;
    }
    return nullptr;
}

// Sets up loggers only: one below the channel's logger, with "read" and "write" children for the
// two data directions. It does not add the port to the channel; callers that need this call
// AddPort themselves.
void CGateway::AddPortToChannel(ChannelIface* channel, const std::shared_ptr<Gateway::Port::Port>& port,
                                const std::string& loggerName) {
    const log4cxx::LoggerPtr portLogger = GetChildLogger(channel->GetLogger(), loggerName);
    port->SetLogger(portLogger);
    port->SetReceiveDataLogger(GetChildLogger(portLogger, "read"));
    port->SetTransmitDataLogger(GetChildLogger(portLogger, "write"));
}

// Emplace does not overwrite, so on a clash the port entered first keeps the key. The new port is
// then missing from mPortMap, and only the log line tells of it.
void CGateway::EnterPort(unsigned key, const std::shared_ptr<Gateway::Port::Port>& port,
                         const log4cxx::LoggerPtr& logger, const std::string& clashText) {
    if (!mPortMap.emplace(key, port).second) LOG4CXX_ERROR(logger, clashText << key);
}

// Builds one channel from its XML element: check the port numbers, make the channel, create the
// ports, then make one protocol per Device. An exception from a port or protocol step leaves the
// method, with what was built so far still held in channels_ and protocols_.
void CGateway::CreateChannelWithProtocolsXmlIface(const XmlConfig::XMLNodeExt& node) {
    // Checked before anything is made, so a rejected channel leaves no object and no map entry
    // behind.
    if (!TcpPortNumbersUsable(node, logger_)) return;
    ChannelIface* channel = ChooseXmlChannelClass(this, node);
    // Must be taken before the push_back below, because it is the index the channel is about to
    // get and goes into its port keys.
    const unsigned position = static_cast<unsigned>(channels_.size());
    // The core owns the channel from here, so that a failing protocol leaves nothing behind.
    channels_.push_back(channel);
    channel->ResetInitialization();
    const std::string type = TypeOf(node);

    // For these types Port elements are ignored, even when the setup has some.
    const bool noPorts = type == "OPC UA" || type == "DALI" || type == "DNP3 v";
    // Handed to the port manager as its second argument, in the place where the setup-model path
    // passes autoReadWrite.
    const bool create = !(type == "FTDIBitBang" || type == "JQTIO" || type == "GPRS Modem" || type == "ICMP");
    if (!noPorts) {
        const log4cxx::LoggerPtr creationLogger = GetChildLogger(channel->GetLogger(), "CreateChannelWithProtocols1");
        const int count = node.nChildNode("Port");
        for (int i = 0; i < count; ++i) {
            auto port = portManager_->Create(SetupNode(node.getChildNode("Port", i)), create);
            std::ostringstream text;
            port->Print(text);
            LOG4CXX_TRACE(channel->GetLogger(), "Created port " << i << ": " << text.str());
            channel->AddPort(port);
            // Logger names start at "port" and continue with "port2", "port3"; there is no
            // "port1".
            AddPortToChannel(channel, port, i == 0 ? std::string("port") : "port" + std::to_string(i + 1));
            // Ports of the XML path take keys of their own, after every key the setup-model
            // path can use (channel id + 1 + 1000 * i, redundancy ports up to id + 3001).
            const unsigned key = 1000000u + position * 1000u + static_cast<unsigned>(i);
            // For the third channel (position 2) the second port (i = 1) gets key 1000000 + 2000 +
            // 1 = 1002001. Keys of neighbouring channels stay apart as long as a channel has at
            // most 1000 ports.
            EnterPort(key, port, creationLogger,
                      "CGateway::mPortMap index clash in CreateChannelWithProtocolsXmlIface for idx: ");
        }
    }

    const int devices = node.nChildNode("Device");
    for (int d = 0; d < devices; ++d) {
        XmlConfig::XMLNodeExt device = node.getChildNode("Device", d);
        XmlConfig::XMLNodeExt protocolNode = device.GetChild("Protocol");
        std::string id;
        // An id that cannot be read is treated like an empty one: the protocol is still made, but
        // gets no id and is not registered under it.
        try {
            id = protocolNode.GetAttribute("id");
        } catch (const std::exception&) {
            id.clear();
        }
        const std::string protocolType = protocolNode.GetChild("Type").GetText();
        // Protocols of these two types are configured from the whole channel element, the others
        // from their own Device element.
        const XmlConfig::XMLNodeExt setupNode = (protocolType == "OPC UA" || protocolType == "DNP3 v") ? node : device;
        CProtocol* protocol = protocolMaker_(channel, nullptr, setupNode);
        if (protocol == nullptr) continue;
        protocols_.push_back(protocol);  // owned from here, also when the steps below throw
        if (!id.empty()) {
            protocol->SetId(id);
            RegisterProtocolId(*locator_, protocol, id);
        }
        // The device id serves as a second name in the locator. The throw for an empty id uses the
        // same exit as a failed registration, so neither stops the protocol from starting.
        try {
            const std::string deviceId = device.GetAttribute("id");
            if (deviceId.empty()) throw std::runtime_error("empty device id");
            RegisterProtocolId(*locator_, protocol, deviceId);
        } catch (const std::exception&) {
            // a second name that cannot be registered is not needed
        }
        // Comes after the id and the locator names are set; the setup-model path keeps the same
        // order.
        protocol->Register();
        protocol->ConfigureProtocolNode();
    }
}

// Fills in what a port element lacks and leaves existing children alone. For a port named "A" it
// adds the buffers portBufferInA and portBufferOutA and an IoBuffer that refers to both. One
// existing Buffer is enough to skip all three.
void CGateway::CompletePortNode(XmlConfig::XMLNodeExt& portNode, int dataMask) {
    if (portNode.GetChild("DataMask").isEmpty()) portNode.AddChild("DataMask").SetText(dataMask);
    if (portNode.GetChild("Buffer").isEmpty()) {
        const std::string name = portNode.GetChild("Name").GetText();
        portNode.AddChild("Buffer").SetAttribute("id", "portBufferIn" + name);
        portNode.AddChild("Buffer").SetAttribute("id", "portBufferOut" + name);
        XmlConfig::XMLNodeExt io = portNode.AddChild("IoBuffer");
        io.SetAttribute("in", "portBufferIn" + name);
        io.SetAttribute("out", "portBufferOut" + name);
    }
}

// Builds a channel from the setup model, with ports and details from the matching XML element if
// there is one. The result is null for an unusable TCP/IP port number or a type 4 channel without
// ports, and may be an already existing channel for a redundancy group. Callers must expect all
// three outcomes.
ChannelIface* CGateway::CreateChannelWithProtocolsBinIface(CSetupChannel* setupChannel, uint32_t channelId) {
    log4cxx::LoggerPtr creationLogger = GetChildLogger(logger_, "CreateChannelWithProtocols1");
    if (setup_ != nullptr) setupChannel->SetTimeSyncCorrectionMs(setup_->GetTimeSyncCorrectionMs(channelId + 1));

    CSetupProtocol* first = setupChannel->GetProtocolCount() > 0 ? setupChannel->GetProtocol(0) : nullptr;
    // 402 stands in when the channel has no protocol. It matches none of the type tests below, so
    // such a channel gets automatic read and write.
    const int firstType = first != nullptr ? static_cast<int>(first->GetType()) : 402;
    const bool autoReadWrite =
        !(firstType == 8 || firstType == 12 || firstType == 13 || firstType == 14 || firstType == 200 ||
          firstType == 400);

    // Channel 7 is looked up as "chan_7".
    XmlConfig::XMLNodeExt channelNode = FindChannelNode(setupNode_, "chan_" + std::to_string(channelId));
    if (!TcpPortNumbersUsable(channelNode, logger_)) return nullptr;
    // The unique_ptr destroys the channel on the early returns below. Ownership passes to
    // channels_ only after the last of them.
    std::unique_ptr<ChannelIface> made(CreateChannel(setupChannel, channelNode));
    ChannelIface* channel = made.get();
    channel->ResetInitialization();
    // Messages from here on go below the channel's own logger instead of the gateway's.
    creationLogger = GetChildLogger(channel->GetLogger(), "CreateChannelWithProtocols1");

    if (setupChannel->redundancyGroupIndex >= 0) {
        // The group index is used as a channel id. If that channel already exists it is returned,
        // and the one just made is destroyed with no ports or protocols created for it.
        if (ChannelIface* existing = GetChannelById(setupChannel->redundancyGroupIndex)) return existing;
    }

    LOG4CXX_DEBUG(creationLogger, "Create ports " << (autoReadWrite ? "(auto r/w)" : ""));
    const int portCount = channelNode.isEmpty() ? 0 : channelNode.nChildNode("Port");
    int made_ports = 0;
    if (!channelNode.isEmpty()) {
        LOG4CXX_INFO(creationLogger, "Number of ports: " << portCount);
        for (int i = 0; i < portCount; ++i) {
            XmlConfig::XMLNodeExt portNode = channelNode.getChildNode("Port", i);
            // Has to happen before the port is created, since the manager is given this node.
            if (firstType == 10) CompletePortNode(portNode, 127);
            auto port = portManager_->Create(SetupNode(portNode), autoReadWrite);
            channel->AddPort(port);
            ++made_ports;
            // A single port is just "port". With several, group index 2 gives
            // "redundancyGroup2.port1", "redundancyGroup2.port2" and so on; a channel outside a
            // group shows its negative index here.
            const std::string name = portCount == 1 ? std::string("port")
                                                    : "redundancyGroup" +
                                                          std::to_string(setupChannel->redundancyGroupIndex) +
                                                          ".port" + std::to_string(i + 1);
            AddPortToChannel(channel, port, name);
            // Channel 7 gets key 8 for its first port and 1008 for its second.
            EnterPort(channelId + 1 + 1000u * static_cast<unsigned>(i), port, creationLogger,
                      "CGateway::mPortMap index clash in CreateChannelWithProtocolsBinIface for idx: ");
        }
    }
    // This is the last early return. No port exists at this point, so nothing of the channel
    // remains in mPortMap.
    if (made_ports == 0 && firstType == 4) return nullptr;

    // The core owns the channel from here, so that a failing protocol leaves nothing behind.
    channels_.push_back(made.release());
    LOG4CXX_INFO(creationLogger, "Number of Protocols: " << setupChannel->GetProtocolCount());
    // Which protocol each Device element of the channel went to; a Device goes to one protocol.
    std::vector<std::pair<XmlConfig::XMLNodeExt, std::string>> bound;
    // Becomes true once any protocol had to be matched by number or position, and switches on the
    // check for leftover devices after the loop.
    bool byDeviceNumber = false;
    const std::string channelText = channelNode.isEmpty() ? "chan_" + std::to_string(channelId)
                                                          : std::string(channelNode.GetAttribute("id"));
    for (unsigned p = 0; p < setupChannel->GetProtocolCount(); ++p) {
        CSetupProtocol* setupProtocol = setupChannel->GetProtocol(static_cast<int>(p));
        const int d = setupProtocol->GetDeviceNr();
        const std::string name = "prot_" + std::to_string(channelId) + "_" + std::to_string(d);
        const std::string deviceId = "dev_" + std::to_string(channelId) + "_" + std::to_string(d);
        const std::string named = name + " (" + setupProtocol->GetComment() + ")";
        XmlConfig::XMLNodeExt protocolNode;
        const std::string& ownId = setupProtocol->GetDeviceElementId();
        if (!channelNode.isEmpty() && !ownId.empty()) {
            // The setup names the element it read the protocol from.
            protocolNode = channelNode.FindByAttribute("id", ownId, -1);
            // The protocol is still made, with an empty node. It is then registered under its
            // device number name and configured, but Register is not called on it.
            if (protocolNode.isEmpty())
                LOG4CXX_ERROR(creationLogger, "Channel " << channelText << ": protocol " << named
                                                         << " has no Device element with id " << ownId);
        } else if (!channelNode.isEmpty()) {
            byDeviceNumber = true;
            protocolNode = channelNode.FindByAttribute("id", deviceId, -1);
            // For instance, protocol 0 with device number 5 on channel 7 looks for "dev_7_5" and,
            // failing that, takes the first Device. The bound check keeps the protocol at position
            // p from being dropped for a missing element only.
            if (protocolNode.isEmpty() && static_cast<int>(p) < channelNode.nChildNode("Device")) {
                // A setup whose Device ids do not follow the device numbers: the Device at the
                // protocol's position describes it.
                protocolNode = channelNode.getChildNode("Device", static_cast<int>(p));
                LOG4CXX_DEBUG(creationLogger, "No element with id " << deviceId << ", using Device " << p);
            }
        }
        if (!protocolNode.isEmpty()) {
            // Compares the nodes themselves, not their ids, so devices with equal or missing ids
            // are still told apart.
            const auto taken = std::find_if(bound.begin(), bound.end(),
                                            [&](const auto& entry) { return entry.first == protocolNode; });
            if (taken != bound.end()) {
                // Two protocols on one element would read the same objects, and one device's
                // objects none: the later protocol is not made.
                LOG4CXX_ERROR(creationLogger, "Channel " << channelText << ": Device "
                                                         << DeviceText(protocolNode, channelNode) << " matches protocol "
                                                         << taken->second << " and protocol " << named << "; "
                                                         << named << " is not created");
                continue;
            }
            // Recorded before the protocol is made. A Device whose protocol the maker cannot
            // supply therefore still counts as taken and is not reported as unmatched later.
            bound.emplace_back(protocolNode, named);
        }
        CProtocol* protocol = protocolMaker_(channel, setupProtocol, protocolNode);
        if (protocol == nullptr) continue;
        protocols_.push_back(protocol);
        protocol->SetId(name);
        RegisterProtocolId(*locator_, protocol, name);
        // The second name is the element's own id. If that is empty or cannot be registered, the
        // name built from channel and device number is used, and a failure there is no longer
        // caught.
        try {
            const std::string nodeId = protocolNode.GetAttribute("id");
            if (nodeId.empty()) throw std::runtime_error("empty id");
            RegisterProtocolId(*locator_, protocol, nodeId);
        } catch (const std::exception&) {
            RegisterProtocolId(*locator_, protocol, deviceId);
        }
        if (!protocolNode.isEmpty()) protocol->Register();
        protocol->ConfigureProtocolNode();
        // The switch uses the type of the channel's first protocol, not of the current one, so all
        // protocols of a channel go into the same list.
        switch (firstType) {
        case 5: modbusClients_.push_back(protocol); break;
        case 8: iec61850Clients_.push_back(protocol); break;
        case 1:
        case 3:
        case 9:
            LOG4CXX_TRACE(creationLogger, "SERPORT " << firstType << " " << protocol->GetComment());
            iec60870Clients_.push_back(protocol);
            break;
        case 400:
            // The web server protocol gets the address of the gateway's own object collection, so
            // it sees later changes to it. If several such protocols are made, webServerProtocol_
            // points to the last.
            protocol->SetLinkedObject(&gatewayObjects_);
            webServerProtocol_ = protocol;
            break;
        default: break;
        }
    }

    // Where device numbers chose the elements, a Device that no protocol took is not run.
    if (byDeviceNumber) {
        // Uses the same node comparison as the matching above and only reports; nothing is created
        // or removed here.
        for (int i = 0; i < channelNode.nChildNode("Device"); ++i) {
            const XmlConfig::XMLNodeExt device = channelNode.getChildNode("Device", i);
            if (std::none_of(bound.begin(), bound.end(), [&](const auto& entry) { return entry.first == device; }))
                LOG4CXX_ERROR(creationLogger, "Channel " << channelText << ": Device "
                                                         << DeviceText(device, channelNode)
                                                         << " matches no protocol of the setup; it is not run");
        }
    }

    // Redundancy: channels and ports that take part in the primary/secondary link.
    unsigned redundancyId = 0;
    for (int i = 0; i < portCount; ++i) {
        XmlConfig::XMLNodeExt portNode = channelNode.getChildNode("Port", i);
        // The first port that carries the attribute decides for the channel, even when its value
        // turns out unusable.
        if (portNode.isAttributeSet("priSecId")) {
            try {
                redundancyId = static_cast<unsigned>(std::stoul(portNode.GetAttribute("priSecId")));
            } catch (const std::exception&) {
                // 0 means no redundancy link, so text that is not a number switches the link off
                // for this channel instead of stopping the setup.
                redundancyId = 0;
            }
            break;
        }
    }
    const std::string comment = channelNode.GetAttribute("comment");
    if (comment.find("ps_ch_u_5692") != std::string::npos) {
        LOG4CXX_INFO(priSecLogger_,
                     "SEC Serial Server Channel comment on ps_ch_u_5692. Channel comment: " << comment);
        // The counter supplies the key here, in the same map that the redundancy ids use below.
        priSecChannels_[serialServerCounter_++] = channel;
        XmlConfig::addSyncAttrToBuffers(channelNode);
    }
    // An id alone is not enough: the gateway must also have a primary or secondary role. Both
    // roles enter the channel in the map, but only the secondary goes on to create the TxPort and
    // RxPort.
    if (redundancyId != 0 && (IsPriSecPrimary() || IsPriSecSecondary())) {
        priSecChannels_[redundancyId] = channel;
        if (IsPriSecPrimary()) {
            LOG4CXX_INFO(priSecLogger_, "PRI setup channel " << channel->GetName());
        } else {
            LOG4CXX_INFO(priSecLogger_, "SEC setup channel " << channel->GetName());
            struct Side {
                const char* element;
                int loggerNumber;
                unsigned keyOffset;
                std::map<unsigned, std::shared_ptr<Gateway::Port::Port>>* map;
            };
            // Channel 7 gets keys 2008 and 3008 here. These are the keys its third and fourth
            // ordinary ports would have, which is why the logger numbers are 3 and 4 and why a
            // channel with three Port elements clashes.
            for (const Side& side : {Side{"TxPort", 3, 2001, &priSecTxPorts_}, Side{"RxPort", 4, 3001, &priSecRxPorts_}}) {
                XmlConfig::XMLNodeExt sideNode = channelNode.GetChild(side.element);
                if (sideNode.isEmpty()) {
                    LOG4CXX_ERROR(priSecLogger_, "Channel '" << channel->GetName() << "': No " << side.element);
                    LOG4CXX_ERROR(channel->GetLogger(), "PRISEC: No " << side.element);
                    // A missing side is logged and the other one is still set up.
                    continue;
                }
                auto port = portManager_->Create(SetupNode(sideNode), true);
                const std::string name =
                    made_ports == 1 ? std::string("port")
                                    : "redundancyGroup" + std::to_string(setupChannel->redundancyGroupIndex) + ".port" +
                                          std::to_string(side.loggerNumber);
                AddPortToChannel(channel, port, name);
                const unsigned key = channelId + side.keyOffset;
                // A clash affects mPortMap only: the port is still stored under the redundancy id
                // in the map of its side.
                if (!mPortMap.emplace(key, port).second) {
                    LOG4CXX_ERROR(creationLogger, "Channel '" << channel->GetName()
                                                              << "': CGateway::mPortMap index clash in "
                                                                 "CreateChannelWithProtocolsBinIface for idx: "
                                                              << key);
                    LOG4CXX_ERROR(channel->GetLogger(),
                                  "PRISEC: CGateway::mPortMap index clash in CreateChannelWithProtocolsBinIface for idx: "
                                      << key);
                }
                (*side.map)[redundancyId] = port;
            }
        }
    }
    return channel;
}

void CGateway::InitializeSystemChannel() {
    const bool enabled = setup_ != nullptr && setup_->IsSystemChannelEnabled();
    LOG4CXX_INFO(logger_, "System channel is: " << (enabled ? "enabled" : "disabled"));
    if (!enabled) return;
    // Takes the normal path with the fixed id 65534, so its element would be "chan_65534" and its
    // first port key 65535. The pointer can be null if creation is refused, and a new channel is
    // owned through channels_ like the others.
    systemChannel_ = CreateChannelWithProtocolsBinIface(setup_->GetSystemChannel(), 65534);
}

void CGateway::CreateW1SensorObjects(const XmlConfig::XMLNodeExt& node, const std::string& kind) {
    const uint32_t cap = Gateway::Protocol::w1::Sensor::CapOfElementName(kind);
    // An element name that yields 0 is no sensor kind, and nothing is made for it.
    if (cap == 0 || node.isEmpty()) return;
    // Gives null when the access object is missing or of another class. The sensors are then still
    // made, but without value holder, filter chain and buffer.
    auto* access = dynamic_cast<Gateway::Database::Access*>(dbAccess_);
    const int count = node.nChildNode(kind.c_str());
    for (int i = 0; i < count; ++i) {
        XmlConfig::XMLNodeExt element = node.getChildNode(kind.c_str(), i);
        // A sensor object is an analog input, also when its element does not say so.
        if (std::string(element.GetAttribute("type")).empty()) element.SetAttribute("type", "AI");
        // The comment text becomes part of the logger name, so elements with the same comment
        // share a logger.
        const std::string comment = element.GetAttribute("comment");
        const log4cxx::LoggerPtr logger = GetChildLogger(logger_, "1-wire." + comment);
        Gateway::Database::ValueHolder* holder = nullptr;
        Gateway::Filter::FilterInterface* chain = nullptr;
        Gateway::Database::DataEventBufferInterface* buffer = nullptr;
        // Both start as the gateway's logger and are replaced only when the access object has one
        // of its own, so the sensor gets a usable logger either way.
        log4cxx::LoggerPtr dbLogger = logger_;
        log4cxx::LoggerPtr eventsLogger = logger_;
        std::string accessName;
        if (access != nullptr) {
            holder = access->RegisterValue(element, logger, true);
            chain = access->RegisterFilter(element, logger, tasks_);
            buffer = access->RegisterBuffer(element, false, false, true);
            if (access->GetLogger()) dbLogger = access->GetLogger();
            if (access->GetEventsLogger()) eventsLogger = access->GetEventsLogger();
            accessName = access->GetName();
        }
        // The bus is passed as a plain pointer and stays owned by w1Bus_, while the new sensor
        // object is kept in w1Sensors_.
        w1Sensors_.push_back(Gateway::Protocol::w1::Sensor::MakeSensorObject(
            cap, w1Bus_.get(), element, logger, holder, chain, buffer, dbLogger, eventsLogger, accessName, timeZone_,
            tasks_));
    }
}

// Hands the gateway's members to the free registration function. The callback leads back to
// CreateW1SensorObjects, which needs this object's bus, sensor list and database access.
void CGateway::Register() {
    Gateway::Core::RegisterGatewayObjectsStandalone(
        setupNode_, keptNodes_, *locator_, database_.get(), dbAccess_, formulaAccess_, pythonAccess_, logger_,
        timeZone_, tasks_, registrationNode_, gatewayObjects_,
        [this](const XmlConfig::XMLNodeExt& node, const std::string& kind) { CreateW1SensorObjects(node, kind); });
}
