/*
 * Turns the device element of a setup into lookup tables and a list of usable channels. Each
 * constructor runs Walk, which first records a kind per old identifier, then numbers the
 * identifiers within each kind, writes those numbers into the object elements, and only then
 * builds the channels from them. Handles share the XML nodes, so attributes and children added on
 * the way become part of the tree itself. The lookups at the end search the channels in document
 * order and raise MissingFromXml when nothing fits. ReleaseObjectModel later empties the tables
 * and object sets but keeps the tree and the channels.
 */
#include "xmlconfig/XmlGateway.h"

#include "xmlconfig/ObjectSide.h"

#include "runtime/Logging.h"

#include <log4cxx/logger.h>


namespace XmlConfig {

namespace {

LoggerPtr Logger() {
    // Created on the first call, not at program load, so it does not depend on the order in which
    // static objects are initialized.
    static LoggerPtr logger = GetChildLogger(log4cxx::Logger::getLogger("Gateway.Setup"), "Xml");
    return logger;
}

std::string TypeOf(const XMLNodeExt& object) { return ToString(object.GetAttribute("type")); }
uint32_t OldIdOf(const XMLNodeExt& object) { return ToUnsigned(object.getAttribute("oldId")); }

}  // namespace

XmlGateway::XmlGateway(const XMLNode& device) : deviceNode_(device) { Walk(); }
XmlGateway::XmlGateway(const XMLNodeExt& device) : deviceNode_(device) { Walk(); }
XmlGateway::XmlGateway(const char* xmlText) : deviceNode_(xmlText) { Walk(); }

// Visits (device element, object element) for every <Object> of the first <Objects> of every
// <Device> of every <Channel>, in document order.
template <class F>
void XmlGateway::ForEachChannelObject(F visit) const {
    int channelIndex = 0;
    for (XMLNodeExt channel = deviceNode_.GetChild("Channel", &channelIndex); !channel.isEmpty();
         channel = deviceNode_.GetChild("Channel", &channelIndex)) {
        int deviceIndex = 0;
        for (XMLNodeExt device = channel.GetChild("Device", &deviceIndex); !device.isEmpty();
             device = channel.GetChild("Device", &deviceIndex)) {
            // The lenient lookup is deliberate here: a device without objects yields the empty
            // node, the inner loop finds nothing in it and the walk goes on.
            XMLNodeExt objects = device.GetChild("Objects");
            int objectIndex = 0;
            for (XMLNodeExt object = objects.GetChild("Object", &objectIndex); !object.isEmpty();
                 object = objects.GetChild("Object", &objectIndex)) {
                visit(device, object);
            }
        }
    }
}

// Null means the kind has no running index; Walk then leaves such an object without a typeIndex.
std::map<uint32_t, uint32_t>* XmlGateway::IndexMapOf(const std::string& type) {
    if (type == "DI") return &indexByDiTypeMap_;
    if (type == "AI") return &indexByAiTypeMap_;
    if (type == "CN") return &indexByCiTypeMap_;
    if (type == "DO") return &indexByDoTypeMap_;
    if (type == "AO") return &indexByAoTypeMap_;
    return nullptr;
}

// The order of the steps matters. Numbering needs the kinds of both channel and global objects,
// typeIndex needs the finished numbering, and the channels are built last from elements that
// already carry it.
void XmlGateway::Walk() {
    const bool hasChannels = deviceNode_.nChildNode("Channel") > 0;

    // 1. Kinds of the channel objects by old identifier.
    if (hasChannels) {
        ForEachChannelObject([this](const XMLNodeExt&, const XMLNodeExt& object) {
            // One entry per old identifier: objects sharing one also share its index, and if their
            // kinds differ, the last in document order decides.
            oldIdToTypeMap_[OldIdOf(object)] = TypeOf(object);
        });
    }

    // 2. Global objects and formulas.
    XMLNodeExt global = deviceNode_.GetChild("Objects");
    int index = 0;
    for (XMLNodeExt object = global.GetChild("Object", &index); !object.isEmpty(); object = global.GetChild("Object", &index)) {
        uint32_t oldId = OldIdOf(object);
        // Overwrites the kind noted in step 1 when a channel object has the same old identifier.
        oldIdToTypeMap_[oldId] = TypeOf(object);
        // Provisional for identifiers also used in channels: step 4 replaces the entry if it meets
        // a master side object with the same one.
        oldIdToMasterObjectMap_[oldId] = object;
        globalObjects_.push_back(object);
    }
    // Formulas are searched from the first child again, since they may stand before or between the
    // objects.
    index = 0;
    for (XMLNodeExt formula = global.GetChild("Formula", &index); !formula.isEmpty();
         formula = global.GetChild("Formula", &index)) {
        uint32_t oldId = OldIdOf(formula);
        oldIdToTypeMap_[oldId] = TypeOf(formula);
        oldIdToMasterObjectMap_[oldId] = formula;
        formulas_.push_back(formula);
    }

    // 3. Running index per kind, in ascending old identifier order.
    for (const auto& entry : oldIdToTypeMap_) {
        // Old identifiers 5 (DI), 7 (AI) and 9 (DI) give DI indexes 0 and 1 for 5 and 9, and AI
        // index 0 for 7. Each kind counts from 0 without gaps, and other kinds use up no number.
        const std::string& type = entry.second;
        if (type == "DI") {
            indexByDiTypeMap_[entry.first] = diCount_++;
        } else if (type == "AI") {
            indexByAiTypeMap_[entry.first] = aiCount_++;
        } else if (type == "CN") {
            indexByCiTypeMap_[entry.first] = ciCount_++;
        } else if (type == "DO") {
            indexByDoTypeMap_[entry.first] = doCount_++;
        } else if (type == "AO") {
            indexByAoTypeMap_[entry.first] = aoCount_++;
        }
    }

    // 4. typeIndex attributes and the master and slave sides. The side of a device's protocol
    // is read once for all of its objects.
    if (hasChannels) {
        struct DeviceSide {
            bool master = false;
            std::string typeText;
            bool bothSides = false;
        };
        XMLNode sideOf;  // the device whose protocol side is held in side
        DeviceSide side;
        ForEachChannelObject([this, &sideOf, &side](const XMLNodeExt& device, const XMLNodeExt& constObject) {
            // Objects of one device arrive one after another, so the protocol is read again only
            // when the device changes. The empty check covers the very first object.
            if (sideOf.isEmpty() || !(sideOf == device)) {
                const XMLNodeExt protocolType = device.GetChild("Protocol").GetChild("Type");
                side.master = IsTrue(protocolType.getAttribute("isMaster"));
                side.typeText = ToString(protocolType.GetText());
                side.bothSides = HasObjectsOfBothSides(side.typeText);
                sideOf = device;
            }
            // The copy is a second handle to the same node, so SetAttribute below changes the tree
            // although the visitor was given a const handle.
            XMLNodeExt object = constObject;
            uint32_t oldId = OldIdOf(object);
            const std::string type = TypeOf(object);
            std::map<uint32_t, uint32_t>* kindMap = IndexMapOf(type);
            // A typeIndex already present in the XML wins over the computed one.
            if (object.getAttribute("typeIndex") == nullptr && kindMap != nullptr) {
                auto it = kindMap->find(oldId);
                // Happens when the identifier was recorded under another kind. If 12 is an AI in
                // one channel and a DI in a later one, only the DI map holds 12 and the AI object
                // misses.
                if (it == kindMap->end()) {
                    LOG4CXX_WARN(Logger(), "Object " << ToString(object.GetAttribute("id")) << " of type " << type
                                                     << " shares old id " << oldId << " with an object of type "
                                                     << oldIdToTypeMap_[oldId] << "; it gets type index 0");
                    // Storing the entry lets further objects of this kind and identifier find it,
                    // so the warning appears once for them.
                    it = kindMap->emplace(oldId, 0).first;
                }
                object.SetAttribute("typeIndex", it->second);
            }
            // Only reports; the side itself is decided by IsMasterSideObject below.
            if (object.getAttribute("isMaster") != nullptr && !side.bothSides) {
                LOG4CXX_WARN(Logger(), "Object " << ToString(object.GetAttribute("id")) << ": isMaster is read only in"
                                                 << " a balanced IEC 60870-5-101 protocol; the object stays on the"
                                                 << " side of its protocol");
            }
            // An identifier may end up in both maps, once for each side. Within one side the last
            // object visited replaces earlier ones.
            const bool master = IsMasterSideObject(side.master, side.typeText, object);
            if (master) {
                oldIdToMasterObjectMap_[oldId] = object;
            } else {
                oldIdToSlaveObjectMap_[oldId] = object;
            }
        });
    }

    // 5. Channels.
    channels_.reserve(static_cast<std::size_t>(deviceNode_.nChildNode("Channel")));
    index = 0;
    for (XMLNodeExt element = deviceNode_.GetChild("Channel", &index); !element.isEmpty();
         element = deviceNode_.GetChild("Channel", &index)) {
        // The channel is built first and judged afterwards, because its protocol and port counts
        // come from its own loading.
        channels_.emplace_back(element);
        XmlChannel& channel = channels_.back();
        // The protocol count must be tested first: GetProtocol(0) throws std::out_of_range on a
        // channel without protocols. An SMS channel may do without a port.
        if (channel.GetProtocolCount() == 0 ||
            (channel.GetPortCount() == 0 && channel.GetProtocol(0).GetType() != "SMS")) {
            LOG4CXX_INFO(Logger(), "empty channel: " << channel.GetId() << "." << channel.GetComment()
                                                     << " (no protocol or no port: not used)");
            // The reference channel is invalid from here on, hence the immediate continue.
            channels_.pop_back();
            continue;
        }
        XmlProtocol& first = channel.GetProtocol(0);
        // Only an absent attribute is filled in; an empty comment in the XML stays as written.
        if (!first.IsMaster() && first.getAttribute("comment") == nullptr) {
            first.SetAttribute("comment", channel.GetComment());
        }
        // The port names an interface, and the address is looked up in the device-wide Interfaces
        // list by that name. A port surely exists here, since a channel without one has been
        // dropped unless its type is exactly SMS.
        if (first.GetType().find("61850") != std::string::npos) {
            XMLNodeExt port = channel.GetChild("Port");
            const std::string name = ToString(port.GetChild("Interface").GetText());
            XMLNodeExt iface =
                deviceNode_.GetChild("Interfaces").getChildNodeWithAttribute("Interface", "name", name.c_str());
            const std::string address = ToString(iface.GetChild("IpAddress").GetText());
            XMLNodeExt providerIp = port.AddChild("ProviderIp");
            // When the interface or its address is not found, ProviderIp is still added but has no
            // text.
            if (!address.empty()) providerIp.SetText(address);
        }
    }

    // 6. Version of the setup tool.
    ReadVersion();
}

// Takes the number behind the last dot, so a text ending in ".57" gives 57. On each early return
// qnvVersion_ keeps its previous value and qnvVersionStatus_ says why.
void XmlGateway::ReadVersion() {
    const std::string text = ToString(deviceNode_.GetChild("QNV").GetChild("Version").GetText());
    if (text.empty()) {
        qnvVersionStatus_ = "Version string empty";
        return;
    }
    std::size_t dot = text.rfind('.');
    if (dot == std::string::npos) {
        qnvVersionStatus_ = "No . in string: " + text;
        return;
    }
    // A dot as the last character leaves no digits to convert.
    if (dot + 1 == text.size()) {
        qnvVersionStatus_ = "Invalid version string in XML: " + text;
        return;
    }
    qnvVersion_ = ToUnsigned(text.substr(dot + 1).c_str());
}

// Counted in the tree on every call, so the answer stays available after ReleaseObjectModel.
unsigned XmlGateway::GetGlobalObjectCount() const {
    return static_cast<unsigned>(deviceNode_.GetChild("Objects").nChildNode("Object"));
}

unsigned XmlGateway::GetFormulaObjectCount() const {
    return static_cast<unsigned>(deviceNode_.GetChild("Objects").nChildNode("Formula"));
}

// Builds a free-standing element that is not attached to the setup and is entered in none of the
// maps. For n = 7 the id and comment are "PLACEHOLDER_7" and oldId is "7".
XMLNodeExt XmlGateway::MakePlaceholderObject(unsigned n) {
    const std::string number = std::to_string(n);
    XMLNodeExt object = XMLNode::createXMLTopNode("Object");
    object.SetAttribute("type", "DI");
    object.SetAttribute("id", "PLACEHOLDER_" + number);
    object.SetAttribute("oldId", number);
    object.SetAttribute("comment", "PLACEHOLDER_" + number);
    object.AddChild("Address").SetText("0");
    object.AddChild("SubType").SetText("Single");
    return object;
}

// Call this only once nothing needs the tables or object sets any more. Channels keep their
// protocols and counts, but object lookups through them then end in MissingFromXml. The tree,
// globalObjects_ and formulas_ are left alone.
void XmlGateway::ReleaseObjectModel() {
    decltype(oldIdToTypeMap_)().swap(oldIdToTypeMap_);
    for (auto* map : {&indexByDiTypeMap_, &indexByAiTypeMap_, &indexByCiTypeMap_, &indexByDoTypeMap_, &indexByAoTypeMap_}) {
        std::map<uint32_t, uint32_t>().swap(*map);
    }
    decltype(oldIdToMasterObjectMap_)().swap(oldIdToMasterObjectMap_);
    decltype(oldIdToSlaveObjectMap_)().swap(oldIdToSlaveObjectMap_);
    for (XmlChannel& channel : channels_) channel.ReleaseObjects();
    objectModelReleased_ = true;
}

void XmlGateway::Print(std::ostream& os) const {
    // Explains the empty tables below, which could otherwise be taken for a setup without objects.
    if (objectModelReleased_) os << "XmlGateway object model released once the channels were built\n";
    os << "XmlGateway channels: " << "\n";
    for (const XmlChannel& channel : channels_) os << channel << "\n";
    os << "XmlGateway oldIdToTypeMap_:" << "\n";
    for (const auto& e : oldIdToTypeMap_) os << "old id: " << e.first << " type: " << e.second << "\n";
    const std::pair<const char*, const std::map<uint32_t, uint32_t>*> maps[] = {
        {"XmlGateway indexByDiTypeMap_:", &indexByDiTypeMap_}, {"XmlGateway indexByAiTypeMap_:", &indexByAiTypeMap_},
        {"XmlGateway indexByCiTypeMap_:", &indexByCiTypeMap_}, {"XmlGateway indexByDoTypeMap_:", &indexByDoTypeMap_},
        {"XmlGateway indexByAoTypeMap_:", &indexByAoTypeMap_},
    };
    for (const auto& m : maps) {
        os << m.first << "\n";
        for (const auto& e : *m.second) os << "old id: " << e.first << " type idx: " << e.second << "\n";
    }
}

const XmlChannel& XmlGateway::GetChannelByProtocolType(const std::string& text, bool master) const {
    for (const XmlChannel& c : channels_) {
        // Only the channel's first protocol is compared, and a part of its type is enough. The
        // first fitting channel wins, so a short text may select an earlier channel than intended.
        if (c.GetProtocolCount() > 0 && c.GetProtocol(0).IsMaster() == master &&
            c.GetProtocol(0).GetType().find(text) != std::string::npos) {
            return c;
        }
    }
    throw MissingFromXml(text);
}

const XmlChannel& XmlGateway::GetChannelByProtocolId(const std::string& text) const {
    for (const XmlChannel& c : channels_) {
        if (c.GetProtocolCount() > 0 && c.GetProtocol(0).GetId().find(text) != std::string::npos) return c;
    }
    throw MissingFromXml(text);
}

const XmlChannel& XmlGateway::GetChannelByComment(const std::string& text) const {
    for (const XmlChannel& c : channels_) {
        if (c.GetComment().find(text) != std::string::npos) return c;
    }
    throw MissingFromXml(text);
}

const XmlObject& XmlGateway::GetObjectByBufferId(const std::string& text) const {
    for (const XmlChannel& c : channels_) {
        if (c.GetProtocolCount() == 0) continue;
        try {
            return c.GetObjectByBufferId(text);
        } catch (const MissingFromXml&) {
            // not in this channel
        }
    }
    throw MissingFromXml(text);
}

std::vector<XmlObject> XmlGateway::FindObjectsByCommentPart(const std::string& text) const {
    std::vector<XmlObject> found;
    for (const XmlChannel& c : channels_) {
        std::vector<XmlObject> part = c.FindObjectsByCommentPart(text);
        found.insert(found.end(), part.begin(), part.end());
    }
    // A single channel returns an empty list when nothing matches; across the whole gateway that
    // becomes an exception, so a returned list has at least one object.
    if (found.empty()) throw MissingFromXml(text);
    return found;
}

}  // namespace XmlConfig
