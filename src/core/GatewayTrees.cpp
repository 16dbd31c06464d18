// Descriptions of the running configuration for the web interface.
#include "core/CGateway.h"

#include "core/CoreSeams.h"
#include "formula/FormulaAccess.h"
#include "database/Access.h"
#include "protocol/CProtocol.h"

#include <boost/property_tree/ptree.hpp>

using boost::property_tree::ptree;

namespace {

// The key is the list's size before the push, so items are numbered from "0" in the order they
// arrive and the third one gets "2". This holds as long as a list is filled through this function
// alone.
void AppendToList(ptree& list, const ptree& item) {
    list.push_back(ptree::value_type(std::to_string(list.size()), item));
}

// The port part of a record; a failing read keeps what was written so far.
void AddPortPart(ptree& record, const XmlConfig::XMLNodeExt& channelNode) {
    // The order of the writes decides what survives a failure. A TCP port whose PortNumber is not
    // a number makes std::stoi throw after the address was written, so the record keeps port_class
    // and ip_address but gets neither port_number nor interface.
    try {
        const XmlConfig::XMLNodeExt port = channelNode.GetChild("Port");
        const std::string cls = port.GetAttribute("class");
        record.put("port_class", cls);
        // A port of a class not named in these branches is still reported, with port_class alone.
        if (cls == "TcpIpClient" || cls == "TcpIpServer") {
            record.put("ip_address", port.GetChild("IpAddress").GetText());
            record.put("port_number", std::stoi(port.GetChild("PortNumber").GetRequiredText()));
            record.put("interface", port.GetChild("Interface").GetText());
        } else if (cls == "SerialPort") {
            record.put("baud_rate", std::stoi(port.GetChild("BaudRate").GetRequiredText()));
        }
    } catch (const std::exception&) {
        // the record keeps the keys written so far
    }
}

// The keys that the master and the slave list have in common; AddPortPart adds to them afterwards.
// The type is passed in because the callers treat a missing one differently: the slave list skips
// such a protocol. Both pointers are dereferenced unchecked.
ptree BaseRecord(ChannelIface* channel, CProtocol* protocol, const std::string& type) {
    ptree record;
    record.put("channel_id", channel->GetXmlNode().GetAttribute("id"));
    record.put("channel_comment", channel->GetName());
    record.put("device_id", protocol->GetXmlNode().GetAttribute("id"));
    record.put("protocol_id", protocol->GetProtocolXmlNode().GetAttribute("id"));
    record.put("protocol_comment", protocol->GetComment());
    record.put("proto_type", type);
    return record;
}

}  // namespace

// Lists the configured channels first and then three fixed entries that stand for no channel. Ids
// come from the position in the result: with two channels these are chan_0 and chan_1, and the
// fixed entries become chan_2, chan_3 and chan_4. An id therefore shifts when channels are added
// or removed.
ptree CGateway::GetChannelsTree() {
    ptree tree;
    // Adds a channel with exactly one device. The tree is captured by reference so that its size,
    // and with it the id, counts on from the entries already there.
    auto fixed = [&tree](const std::string& comment, const std::string& deviceId, const std::string& deviceComment) {
        ptree channel;
        channel.put("id", "chan_" + std::to_string(tree.size()));
        channel.put("comment", comment);
        ptree devices;
        ptree device;
        device.put("id", deviceId);
        device.put("comment", deviceComment);
        AppendToList(devices, device);
        channel.add_child("devices", devices);
        AppendToList(tree, channel);
    };
    for (ChannelIface* channel : channels_) {
        ptree entry;
        entry.put("id", "chan_" + std::to_string(tree.size()));
        entry.put("comment", channel->GetName());
        ptree devices;
        for (std::size_t i = 0; i < channel->GetProtocolCount(); ++i) {
            CProtocol* protocol = channel->GetProtocols().at(i);
            ptree device;
            device.put("id", protocol->GetXmlNode().GetAttribute("id"));
            device.put("comment", protocol->GetComment());
            AppendToList(devices, device);
        }
        // add_child stores a copy, so the device list has to be complete by now. A channel without
        // protocols still gets its "devices" node, which is then empty.
        entry.add_child("devices", devices);
        AppendToList(tree, entry);
    }
    // GetDeviceObjectsTree compares against this same setup id and the literal "formula", so the
    // device ids given here and there have to stay in step.
    fixed("Gateway", setupNode_.GetAttribute("id"), "Gateway");
    fixed("Formula", "formula", "Formula");
    fixed("1-Wire", "1-wire", "1-Wire");
    return tree;
}

// Looks the id up among the protocols of every channel first, then tries the gateway's own id and
// "formula". The first match ends the search, so a protocol that carries one of those two ids
// hides the built-in device. An id that matches nothing throws.
ptree CGateway::GetDeviceObjectsTree(const std::string& id) {
    for (ChannelIface* channel : channels_) {
        for (std::size_t i = 0; i < channel->GetProtocolCount(); ++i) {
            CProtocol* protocol = channel->GetProtocols().at(i);
            if (id != protocol->GetXmlNode().GetAttribute("id")) continue;
            // Once the device is known, a missing access object or a failing read gives an empty
            // tree. The caller can thus tell a device without readable objects from an unknown
            // one, which throws.
            try {
                Gateway::Database::Access* access = protocol->Access();
                return access != nullptr ? access->ObjectsToPtree() : ptree();
            } catch (const std::exception&) {
                return ptree();
            }
        }
    }
    // Without its access object the gateway's id falls through to the checks below instead of
    // giving an empty tree.
    if (id == setupNode_.GetAttribute("id") && dbAccess_ != nullptr) return dbAccess_->ObjectsToPtree();
    if (id == "formula" && formulaAccess_ != nullptr) return formulaAccess_->ObjectsToPtree();
    throw std::runtime_error("device not found");
}

ptree CGateway::GetMasterStatusTree() { return GetMasterStatusTree(setupNode_); }

// Pairs each master protocol with the digital input that shows its status. The Status node's ref
// plus "_value" must equal the MxValue ref of a DI object: ref "m1" looks for "m1_value". Masters
// without a ref or without such an object are left out of the result.
ptree CGateway::GetMasterStatusTree(const XmlConfig::XMLNodeExt& objectsNode) {
    ptree tree;
    const XmlConfig::XMLNodeExt objects = objectsNode.GetChild("Objects");
    // A missing Objects node counts as zero objects, so the search below never runs and the result
    // stays empty.
    const int objectCount = objects.isEmpty() ? 0 : objects.nChildNode("Object");
    for (ChannelIface* channel : channels_) {
        for (std::size_t i = 0; i < channel->GetProtocolCount(); ++i) {
            CProtocol* protocol = channel->GetProtocols().at(i);
            if (!protocol->IsMaster()) continue;
            const std::string ref = protocol->GetProtocolXmlNode().GetChild("Status").GetAttribute("ref");
            if (ref.empty()) continue;
            const std::string key = ref + "_value";
            bool found = false;
            int address = 0;
            for (int o = 0; o < objectCount && !found; ++o) {
                try {
                    const XmlConfig::XMLNodeExt object = objects.getChildNode("Object", o);
                    if (std::string(object.GetAttribute("type")) != "DI") continue;
                    if (key != object.GetChild("MxValue").GetAttribute("ref")) continue;
                    address = std::stoi(object.GetChild("Address").GetRequiredText());
                    // Set only after the address was converted. A matching object with an
                    // unreadable address therefore does not end the search, and a later object
                    // with the same ref can still supply it.
                    found = true;
                } catch (const std::exception&) {
                    // an unreadable object is skipped
                }
            }
            if (!found) continue;
            ptree record = BaseRecord(channel, protocol, protocol->GetProtocolXmlNode().GetChild("Type").GetText());
            record.put("status_di_address", address);
            AddPortPart(record, channel->GetXmlNode());
            AppendToList(tree, record);
        }
    }
    return tree;
}

// Takes the protocols that are not masters. One without a Type node is skipped because the
// required read throws, and the type WebServer is left out on purpose.
ptree CGateway::GetSlaveProtocolsTree() {
    ptree tree;
    for (ChannelIface* channel : channels_) {
        for (std::size_t i = 0; i < channel->GetProtocolCount(); ++i) {
            CProtocol* protocol = channel->GetProtocols().at(i);
            if (protocol->IsMaster()) continue;
            std::string type;
            try {
                type = protocol->GetProtocolXmlNode().GetRequiredChild("Type").GetText();
            } catch (const std::exception&) {
                continue;
            }
            if (type == "WebServer") continue;
            ptree record = BaseRecord(channel, protocol, type);
            AddPortPart(record, channel->GetXmlNode());
            AppendToList(tree, record);
        }
    }
    return tree;
}
