/*
 * Loads one channel element into parallel vectors, then answers settings and object lookups. Load
 * takes one protocol, one object set and one object count per device, so position i means the same
 * device in all three. Settings are read from the XML on each call, while object lookups ask the
 * sets in device order. ReleaseObjects drops the sets but not the counts, which is how printing
 * and HoldsObjects notice the release.
 */
#include "xmlconfig/XmlChannel.h"

#include <ostream>

namespace XmlConfig {

XmlChannel::XmlChannel(const XMLNodeExt& channel) : XMLNodeExt(channel) { Load(); }
XmlChannel::XmlChannel(const XMLNode& channel) : XMLNodeExt(channel) { Load(); }
XmlChannel::XmlChannel(const char* xmlText) : XMLNodeExt(xmlText) { Load(); }

void XmlChannel::Load() {
    protocols_.clear();
    objects_.clear();
    objectCounts_.clear();
    int index = 0;
    // GetChild moves index past the device it found, so each round resumes behind the last one and
    // the empty node ends the loop.
    for (XMLNodeExt device = GetChild("Device", &index); !device.isEmpty(); device = GetChild("Device", &index)) {
        // Unlike the objects, the protocol is mandatory: a device without one lets
        // EmptyNodeException leave the constructor.
        protocols_.emplace_back(device.GetRequiredChild("Protocol"));
        try {
            objects_.emplace_back(device.GetRequiredChild("Objects"));
        } catch (const EmptyNodeException&) {
            // The empty set keeps later devices at their positions; without it, objects_[i] would
            // belong to another device than protocols_[i].
            objects_.emplace_back();  // a device without objects
        }
        // Held apart from the sets so that GetObjectCount still answers after ReleaseObjects.
        objectCounts_.push_back(objects_.back().GetObjectCount());
    }
    portCount_ = static_cast<unsigned>(nChildNode("Port"));
    protocolCount_ = static_cast<unsigned>(protocols_.size());
}

// Swapping with a temporary gives the vector's storage back, which clear() need not do. With at
// least one device the sizes now differ, so HoldsObjects becomes false.
void XmlChannel::ReleaseObjects() { std::vector<XmlObjects>().swap(objects_); }

std::string XmlChannel::GetId() const { return ToString(GetAttribute("id")); }
std::string XmlChannel::GetComment() const { return ToString(GetAttribute("comment")); }
std::string XmlChannel::GetLoggerName() const { return ToString(GetAttribute("logger")); }
bool XmlChannel::IsPriorityChannel() const { return IsTrue(GetChild("PriorityChannel").getText()); }
unsigned XmlChannel::GetInitializationTimeout() const {
    return ToUnsigned(GetChild("InitializationTimeout").getText());
}

XMLNodeExt XmlChannel::Port(int p) const { return GetChild("Port", p); }

std::string XmlChannel::GetPortClass(int p) const { return ToString(Port(p).GetAttribute("class")); }
std::string XmlChannel::GetParity(int p) const { return ToString(Port(p).GetChild("Parity").GetText()); }
unsigned XmlChannel::GetBaudRate(int p) const { return ToUnsigned(Port(p).GetChild("BaudRate").getText()); }
unsigned XmlChannel::GetStopBits(int p) const { return ToUnsigned(Port(p).GetChild("StopBits").getText()); }
unsigned XmlChannel::GetDataBits(int p) const { return ToUnsigned(Port(p).GetChild("DataBits").getText()); }
bool XmlChannel::IsEchoSuppressed(int p) const { return IsTrue(Port(p).GetChild("Echo").getAttribute("suppress")); }

std::vector<XmlObject> XmlChannel::FindObjectsByCommentPart(const std::string& text) const {
    std::vector<XmlObject> found;
    for (const XmlObjects& set : objects_) {
        try {
            std::vector<XmlObject> part = set.FindObjectsByCommentPart(text);
            // Reached only when the set's lookup did not throw, so a failing set adds nothing and
            // the matches of earlier sets stay.
            found.insert(found.end(), part.begin(), part.end());
        } catch (const std::exception&) {
            // no match (or an object without comment) in this set
        }
    }
    return found;
}

namespace {

// Returns the answer of the first set whose lookup does not throw; later sets are not asked. With
// no sets, as after ReleaseObjects, it goes straight to MissingFromXml. The result is a reference
// handed out by a set, so callers should not keep it across a release.
template <class F>
const XmlObject& FirstAnswer(const std::vector<XmlObjects>& sets, const std::string& text, F lookup) {
    for (const XmlObjects& set : sets) {
        try {
            return lookup(set);
        } catch (const std::exception&) {
            // not in this set
        }
    }
    throw MissingFromXml(text);
}

}  // namespace

const XmlObject& XmlChannel::GetObjectByComment(const std::string& text) const {
    return FirstAnswer(objects_, text, [&](const XmlObjects& s) -> const XmlObject& { return s.GetObjectByComment(text); });
}
const XmlObject& XmlChannel::GetObjectByBufferId(const std::string& text) const {
    return FirstAnswer(objects_, text,
                       [&](const XmlObjects& s) -> const XmlObject& { return s.GetObjectByBufferId(text); });
}
const XmlObject& XmlChannel::GetObjectById(const std::string& text) const {
    return FirstAnswer(objects_, text, [&](const XmlObjects& s) -> const XmlObject& { return s.GetObjectById(text); });
}

std::ostream& operator<<(std::ostream& os, const XmlChannel& channel) {
    for (unsigned i = 0; i < channel.GetObjectContainerCount(); ++i) os << channel.GetProtocol(i) << "\n";
    // After a release GetObjects(i) would throw std::out_of_range, so only the kept counts are
    // printed.
    if (!channel.HoldsObjects()) {
        for (unsigned i = 0; i < channel.GetObjectContainerCount(); ++i) {
            os << "Objects: " << channel.GetObjectCount(i) << " (released once the channel was built)\n";
        }
        return os;
    }
    for (unsigned i = 0; i < channel.GetObjectContainerCount(); ++i) os << channel.GetObjects(i) << "\n";
    return os;
}

}  // namespace XmlConfig
