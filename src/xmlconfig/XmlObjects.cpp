/*
 * Turns the <Object> children of one element into searchable lists. Read, run by every constructor
 * that takes a node or text, copies each readable object into all_ and into one list for its kind,
 * and gathers (key, position in all_) pairs for ids, numeric addresses and text addresses. Those
 * pairs are sorted once at the end; Find then searches them by bisection and hands out pointers
 * into all_. Comments and buffer ids have no index, so their lookups scan all_ in document order.
 */
#include "xmlconfig/XmlObjects.h"

#include "runtime/Logging.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <utility>

namespace XmlConfig {

namespace {

LoggerPtr XmlLogger() {
    // Created at the first call, so no logger is requested while the program's static objects are
    // still being initialised.
    static LoggerPtr logger = GetChildLogger(log4cxx::Logger::getLogger("Gateway.Setup"), "Xml");
    return logger;
}

// "device <protocol id>" of the device holding the <Objects> element, for log lines.
std::string OwnerText(const XMLNodeExt& objects) {
    // The element's parent is asked twice: first for the id of its <Protocol> child, then for its
    // own id.
    XMLNodeExt device = objects.getParentNode();
    std::string protocolId = ToString(device.GetChild("Protocol").GetAttribute("id"));
    if (!protocolId.empty()) return "protocol " + protocolId;
    std::string deviceId = ToString(device.GetAttribute("id"));
    return deviceId.empty() ? std::string("the setup") : "device " + deviceId;
}

}  // namespace

XmlObjects::XmlObjects(const XMLNodeExt& objects) : XMLNodeExt(objects) { Read(); }
XmlObjects::XmlObjects(const XMLNode& objects) : XMLNodeExt(objects) { Read(); }
XmlObjects::XmlObjects(const char* xmlText) : XMLNodeExt(xmlText) { Read(); }

void XmlObjects::Read() {
    int index = 0;
    int position = 0;
    // The loop header advances position, so a skipped object still uses up its number: if the
    // second of three objects is unreadable, the third gets protocol index 2 although it stands at
    // 1 in all_.
    for (XMLNodeExt element = GetChild("Object", &index); !element.isEmpty();
         element = GetChild("Object", &index), ++position) {
        XmlObject object(element);
        object.SetProtocolIndex(position);
        bool numeric = true;
        uint32_t address = 0;
        std::string addressText;
        std::string id;
        int kind = XmlObject::kOther;
        try {
            // Only a failed conversion leads to the text form of the address. Other exceptions,
            // and a failure of the text form itself, reach the outer handler. All reads that may
            // throw come before the first insertion, so a skipped object leaves no entry in any
            // list or index.
            try {
                address = object.GetAddress<uint32_t>();
            } catch (const ConversionError&) {
                numeric = false;
                addressText = object.GetAddress<std::string>();
            }
            id = object.GetId();
            kind = object.GetTypeEnum();
        } catch (const std::exception& e) {
            // One unreadable object must not cost the others: it is left out, named in the log.
            std::string name = ToString(element.GetAttribute("id"));
            LOG4CXX_WARN(XmlLogger(), "Object " << position << (name.empty() ? std::string() : " (" + name + ")")
                                             << " of " << OwnerText(*this) << " skipped: " << e.what());
            continue;
        }
        const auto at = static_cast<uint32_t>(all_.size());
        // An object enters just one of the two address indexes, so one with a numeric address is
        // not found by the string overload of GetObjectByAddress.
        if (numeric) {
            byAddress_.emplace_back(address, at);
        } else {
            byAddressText_.emplace_back(std::move(addressText), at);
        }
        byId_.emplace_back(std::move(id), at);
        all_.push_back(object);
        std::vector<XmlObject>* list = &other_;
        switch (kind) {
        case XmlObject::kDi: list = &di_; break;
        case XmlObject::kAi: list = &ai_; break;
        case XmlObject::kCn: list = &ci_; break;
        case XmlObject::kDo: list = &do_; break;
        case XmlObject::kAo: list = &ao_; break;
        default: break;
        }
        // The list size before the insertion is the object's number within its kind. The copy in
        // all_ was made earlier and does not carry this number.
        object.SetProtocolTypeIndex(static_cast<int>(list->size()));
        list->push_back(object);
    }
    // Pairs compare by key, then by position: of several objects with one key, the last read
    // is found.
    std::sort(byId_.begin(), byId_.end());
    std::sort(byAddress_.begin(), byAddress_.end());
    std::sort(byAddressText_.begin(), byAddressText_.end());
    for (auto* list : {&all_, &di_, &ai_, &ci_, &do_, &ao_, &other_}) list->shrink_to_fit();
}

template <class Key>
XmlObject* XmlObjects::Find(const std::vector<std::pair<Key, uint32_t>>& index, const Key& key) {
    // The entry before the upper bound is the last one whose key is not greater. With (5,0),
    // (5,3), (7,1), key 5 yields (5,3) and so all_[3]; key 6 also lands on (5,3), but the keys
    // differ and the result is null. The test against begin covers an empty index and a key below
    // the first.
    auto it = std::upper_bound(index.begin(), index.end(), key,
                               [](const Key& k, const std::pair<Key, uint32_t>& e) { return k < e.first; });
    if (it == index.begin() || std::prev(it)->first != key) return nullptr;
    return &all_[std::prev(it)->second];
}

XmlObject& XmlObjects::At(std::vector<XmlObject>& list, unsigned i) {
    if (i >= list.size()) throw MissingFromXml("object not found by index: " + std::to_string(i));
    return list[i];
}

XmlObject& XmlObjects::GetObject(unsigned i) { return At(all_, i); }
XmlObject& XmlObjects::GetDiObject(unsigned i) { return At(di_, i); }
XmlObject& XmlObjects::GetAiObject(unsigned i) { return At(ai_, i); }
XmlObject& XmlObjects::GetCiObject(unsigned i) { return At(ci_, i); }
XmlObject& XmlObjects::GetDoObject(unsigned i) { return At(do_, i); }
XmlObject& XmlObjects::GetAoObject(unsigned i) { return At(ao_, i); }

XmlObject& XmlObjects::GetObjectById(const std::string& id) {
    XmlObject* found = Find(byId_, id);
    if (found == nullptr) throw MissingFromXml("object not found by id: " + id);
    return *found;
}

XmlObject& XmlObjects::GetObjectByAddress(uint32_t address) {
    XmlObject* found = Find(byAddress_, address);
    if (found == nullptr) throw MissingFromXml("object not found by address: " + std::to_string(address));
    return *found;
}

XmlObject& XmlObjects::GetObjectByAddress(const std::string& address) {
    XmlObject* found = Find(byAddressText_, address);
    if (found == nullptr) throw MissingFromXml("object not found by address: " + address);
    return *found;
}

XmlObject& XmlObjects::GetObjectByComment(const std::string& comment) {
    // The first match in document order wins here, whereas the sorted indexes return the last
    // object read.
    for (XmlObject& o : all_) {
        if (o.GetComment() == comment) return o;
    }
    throw MissingFromXml(comment);
}

XmlObject& XmlObjects::GetObjectByBufferId(const std::string& bufferId) {
    for (XmlObject& o : all_) {
        if (o.GetBufferId() == bufferId) return o;
    }
    throw MissingFromXml(bufferId);
}

std::vector<XmlObject> XmlObjects::FindObjectsByCommentPart(const std::string& text) const {
    std::vector<XmlObject> found;
    for (const XmlObject& o : all_) {
        // An empty text is found in every comment. The result holds copies, so setting an index on
        // one does not change this set.
        if (o.GetComment().find(text) != std::string::npos) found.push_back(o);
    }
    if (found.empty()) throw MissingFromXml(text);
    return found;
}

int XmlObjects::CountObjectsByCommentPrefix(const std::string& prefix) const {
    int count = 0;
    for (const XmlObject& o : all_) {
        // Read directly from the node because GetComment raises AttributeNotFound on an object
        // without the attribute.
        const char* comment = o.GetNode().getAttribute("comment");
        if (comment != nullptr && std::string(comment).compare(0, prefix.size(), prefix) == 0) ++count;
    }
    return count;
}

std::ostream& operator<<(std::ostream& os, const XmlObjects& objects) {
    const std::pair<const char*, const std::vector<XmlObject>*> lists[] = {
        {"DI:\n", &objects.di_}, {"AI:\n", &objects.ai_}, {"CI:\n", &objects.ci_},
        {"DO:\n", &objects.do_}, {"AO:\n", &objects.ao_}, {"Other:\n", &objects.other_},
    };
    for (const auto& list : lists) {
        os << list.first;
        for (const XmlObject& o : *list.second) os << o << "\n";
    }
    return os;
}

}  // namespace XmlConfig
