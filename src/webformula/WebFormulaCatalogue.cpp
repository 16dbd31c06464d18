// The formula editor's catalogues: channels, control outputs and inputs of the running setup,
// and the operations.
#include "webformula/WebFormulaApi.h"

#include "webformula/WebFormulaOperations.h"
#include "webformula/WebFormulaText.h"
#include "webformula/WebFormulaValidator.h"
#include "xmlconfig/Convert.h"

#include <map>
#include <utility>

namespace Gateway {

using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// The first non-empty of the attribute and the text of the child of that name.
std::string attributeOrChild(const XMLNodeExt& object, const char* attribute, const char* child) {
    // The attribute wins. An attribute that is present but empty counts as missing, so type=""
    // with a child Type of "AI" gives "AI".
    std::string value = text(object.GetAttribute(attribute));
    return value.empty() ? text(object.GetChild(child).GetText()) : value;
}

struct ProtocolInfo {
    bool isMaster = false;
    std::string typeText;
};

// The master flag may stand on the Type child or on the Protocol itself, and either one being true
// is enough: "false" on Type does not override "true" on Protocol. Without a Type child typeText
// stays empty, and callers must cope with that.
ProtocolInfo protocolInfo(const XMLNodeExt& protocol) {
    ProtocolInfo info;
    XMLNodeExt type = protocol.GetChild("Type");
    if (!type.isEmpty()) {
        info.isMaster = isTrueText(text(type.GetAttribute("isMaster")));
        info.typeText = text(type.GetText());
    }
    if (!info.isMaster) info.isMaster = isTrueText(XmlConfig::ToString(protocol.GetAttribute("isMaster")));
    return info;
}

// The types a formula can read. handleAvailableInputs uses this both to choose between mirrors and
// to filter the final list, so a type added here appears in the catalogue.
bool isInputType(const std::string& type) { return type == "DI" || type == "AI" || type == "CN"; }

// Any kind other than "digital" and "all" falls through to the analog pair AI and CN, so a new
// kind in the operations table needs its own case here if it means something else.
json inputTypes(const char* kind) {
    const std::string k = kind;
    if (k == "digital") return json::array({"DI"});
    if (k == "all") return json::array({"AI", "DI", "CN"});
    return json::array({"AI", "CN"});
}

void addOperation(json& operations, const WebFormulaOperation& row) {
    operations.push_back({{"name", row.name},
                          {"label", row.label},
                          {"arity", row.arity},
                          {"inputTypes", inputTypes(row.inputTypes)},
                          {"outputType", row.outputType},
                          {"category", row.category},
                          {"description", row.description}});
}

}  // namespace

std::string readObjectType(const XMLNodeExt& object) { return attributeOrChild(object, "type", "Type"); }

// The address stands either in an IOA child or directly as the text of Address; IOA wins when
// present. No Address at all gives 0, the value used for "no address".
int readIoaAddress(const XMLNodeExt& object) {
    XMLNodeExt address = object.GetChild("Address");
    if (address.isEmpty()) return 0;
    XMLNodeExt ioa = address.GetChild("IOA");
    return FromString<int>(ioa.isEmpty() ? address.GetText() : ioa.GetText());
}

// Accepts just objects that own a value, that is, whose MxValue has an id. An object whose MxValue
// merely refers to another value by "ref" is turned down, which keeps the web server's mirrors out
// of the collected inputs. On false, info may be partly filled and must not be used.
bool readSetupObjectInfo(const XMLNodeExt& object, const std::string& origin, SetupObjectInfo& info) {
    info.id = text(object.GetAttribute("id"));
    XMLNodeExt value = object.GetChild("MxValue");
    if (info.id.empty() || value.isEmpty()) return false;
    info.valueId = text(value.GetAttribute("id"));
    if (info.valueId.empty()) return false;
    info.type = readObjectType(object);
    info.subType = attributeOrChild(object, "subType", "SubType");
    info.ioaAddress = readIoaAddress(object);
    info.comment = attributeOrChild(object, "comment", "Comment");
    info.origin = origin;
    return true;
}

json WebFormulaApi::handleAvailableChannels() const {
    json reply = okReply("available-channels");
    json& list = reply["channels"] = json::array();
    for (const auto& channel : channels_) {
        ProtocolInfo info;
        std::string protocolName;
        // One Protocol stands for the whole channel, taken from its first Device. A channel
        // without one is still listed, as no master and with an empty protocol name.
        XMLNodeExt protocol = channel.GetChild("Device").GetChild("Protocol");
        if (!protocol.isEmpty()) {
            info = protocolInfo(protocol);
            protocolName = info.typeText;
            // Falls back to the Protocol's class so that a protocol without Type text still has a
            // name.
            if (protocolName.empty()) protocolName = XmlConfig::ToString(protocol.GetAttribute("class"));
        }
        list.push_back({{"id", XmlConfig::ToString(channel.GetAttribute("id"))},
                        {"comment", XmlConfig::ToString(channel.GetAttribute("comment"))},
                        {"isMaster", info.isMaster},
                        {"protocol", protocolName}});
    }
    return reply;
}

// One OutputObject is reused for all objects of a device, so a visitor that wants to keep
// something past its call must copy it. The type is read from the attribute alone, unlike
// readObjectType, which also accepts a Type child.
void forEachOutputObject(const std::vector<XMLNodeExt>& channels, const std::function<void(const OutputObject&)>& visit) {
    for (const auto& channel : channels) {
        for (int d = 0, nd = channel.nChildNode("Device"); d < nd; ++d) {
            XMLNodeExt device = channel.GetChild("Device", d);
            OutputObject output{channel, device.GetChild("Protocol"), XMLNodeExt(), "", "", "", ""};
            if (output.protocol.isEmpty()) continue;
            output.statusRef = text(output.protocol.GetChild("Status").GetAttribute("ref"));
            XMLNodeExt objects = device.GetChild("Objects");
            for (int i = 0, n = objects.nChildNode("Object"); i < n; ++i) {
                output.object = objects.GetChild("Object", i);
                output.type = text(output.object.GetAttribute("type"));
                output.id = text(output.object.GetAttribute("id"));
                if ((output.type != "DO" && output.type != "AO") || output.id.empty()) continue;
                XMLNodeExt filter = output.object.GetChild("Filter");
                // Assigned for each visited object, also when empty; otherwise the filter ref of
                // the previous object would carry over to this one.
                output.refFilter = text(filter.GetAttribute("class")) == "Ref" ? text(filter.GetAttribute("ref")) : "";
                visit(output);
            }
        }
    }
}

// Lists the outputs a formula can control and how. A Ref filter gives "virtual-ref" whatever the
// protocol's role; without it the protocol must be master and have a Status ref, which gives
// "status-assert". So a DO with Status ref "S1" on a protocol that is not master and without a Ref
// filter is left out.
json WebFormulaApi::handleAvailableControlOutputs() const {
    json reply = okReply("available-control-outputs");
    json& list = reply["outputs"] = json::array();
    forEachOutputObject(channels_, [&list](const OutputObject& output) {
        const ProtocolInfo info = protocolInfo(output.protocol);
        json entry = {{"id", output.id},
                      {"type", output.type},
                      {"channelId", XmlConfig::ToString(output.channel.GetAttribute("id"))},
                      {"channelComment", XmlConfig::ToString(output.channel.GetAttribute("comment"))},
                      {"protocol", info.typeText}};
        if (!output.refFilter.empty()) {
            entry["controlMode"] = "virtual-ref";
            entry["controlRef"] = output.refFilter;
        } else if (info.isMaster && !output.statusRef.empty()) {
            entry["controlMode"] = "status-assert";
        } else {
            // Leaves the visitor for this object; the walk goes on with the next one.
            return;
        }
        entry["comment"] = text(output.object.GetAttribute("comment"));
        entry["subType"] = text(output.object.GetChild("SubType").GetText());
        entry["ioaAddress"] = readIoaAddress(output.object);
        list.push_back(std::move(entry));
    });
    return reply;
}

// Works in three steps, joined by value id: note what the web server shows, collect the objects
// that own a value, then add the shown values no object owns. Both maps are ordered, so the reply
// is sorted by value id and not by setup order.
json WebFormulaApi::handleAvailableInputs() const {
    std::map<std::string, std::vector<std::pair<std::string, int>>> webMirrorsByValueId;
    std::map<std::string, SetupObjectInfo> inputsByValueId;

    // the web server's channel: which values it shows, under which type and address
    bool found = false;
    // The search ends at the first channel with a "WebServer" device. All devices of that channel
    // are then read, and later channels are not looked at. Without such a channel the map stays
    // empty, and the inputs keep their own addresses.
    for (std::size_t c = 0; c < channels_.size() && !found; ++c) {
        const XMLNodeExt& channel = channels_[c];
        for (int d = 0, nd = channel.nChildNode("Device"); d < nd && !found; ++d)
            found = text(channel.GetChild("Device", d).GetChild("Protocol").GetChild("Type").GetText()) == "WebServer";
        if (!found) continue;
        for (int d = 0, nd = channel.nChildNode("Device"); d < nd; ++d) {
            XMLNodeExt objects = channel.GetChild("Device", d).GetChild("Objects");
            for (int i = 0, n = objects.nChildNode("Object"); i < n; ++i) {
                XMLNodeExt object = objects.GetChild("Object", i);
                const std::string ref = text(object.GetChild("MxValue").GetAttribute("ref"));
                // A value may be shown more than once, so its mirrors are kept as a list in setup
                // order; the searches below take the first that fits.
                if (!ref.empty()) webMirrorsByValueId[ref].emplace_back(readObjectType(object), readIoaAddress(object));
            }
        }
    }

    // emplace keeps the entry already there, so the first object to own a value id decides its id,
    // type and origin. The order of the calls below therefore matters.
    auto collect = [&inputsByValueId](const XMLNodeExt& objects, const char* origin) {
        for (int i = 0, n = objects.nChildNode("Object"); i < n; ++i) {
            SetupObjectInfo info;
            if (readSetupObjectInfo(objects.GetChild("Object", i), origin, info))
                inputsByValueId.emplace(info.valueId, std::move(info));
        }
    };
    // The setup's own objects go first, so a value id found both here and in a device is listed
    // with the origin "gateway".
    collect(setupNode_.GetChild("Objects"), "gateway");
    for (const auto& channel : channels_)
        for (int d = 0, nd = channel.nChildNode("Device"); d < nd; ++d) collect(channel.GetChild("Device", d).GetChild("Objects"), "device");

    static const std::string suffix = "_value";
    // What remains are values the web server shows but no collected object owns; they are offered
    // as formulas. Their sub type and comment stay empty, since a mirror record holds just type
    // and address.
    for (const auto& [valueId, mirrors] : webMirrorsByValueId) {
        if (inputsByValueId.count(valueId) != 0) continue;
        SetupObjectInfo info;
        info.valueId = valueId;
        // The suffix has 6 characters, so a minimum of 7 leaves at least one for the id:
        // "F3_value" becomes "F3", while "_value" alone is kept whole. The size test must come
        // first, as the subtraction would wrap around for a shorter id.
        const bool hasSuffix =
            valueId.size() >= 7 && valueId.compare(valueId.size() - suffix.size(), suffix.size(), suffix) == 0;
        info.id = hasSuffix ? valueId.substr(0, valueId.size() - suffix.size()) : valueId;
        // The first mirror's type is the fallback, replaced by the first one a formula can read:
        // mirrors DO and AI give AI. If none is readable, the fallback stays and the filter below
        // drops the value.
        info.type = mirrors.front().first;
        for (const auto& mirror : mirrors)
            if (isInputType(mirror.first)) {
                info.type = mirror.first;
                break;
            }
        info.origin = "formula";
        inputsByValueId.emplace(valueId, std::move(info));
    }

    json reply = okReply("available-inputs");
    json& list = reply["inputs"] = json::array();
    // The address shown by the web server takes precedence, provided the mirror has the same type
    // as the input. An AI with its own address 100 and an AI mirror at 2001 is listed with 2001;
    // if the sole mirror is a DI, it keeps 100.
    for (const auto& [valueId, info] : inputsByValueId) {
        if (!isInputType(info.type)) continue;
        int address = info.ioaAddress;
        auto mirrors = webMirrorsByValueId.find(valueId);
        if (mirrors != webMirrorsByValueId.end())
            for (const auto& mirror : mirrors->second)
                if (mirror.first == info.type) {
                    address = mirror.second;
                    break;
                }
        list.push_back({{"id", info.id},
                        {"type", info.type},
                        {"subType", info.subType},
                        {"ioaAddress", address},
                        {"comment", info.comment},
                        {"origin", info.origin}});
    }
    return reply;
}

json WebFormulaApi::handleAvailableOperations() const {
    json reply = okReply("available-operations");
    json& list = reply["operations"] = json::array();
    // Rows not marked for the catalogue are skipped; the others keep the order of the table.
    for (const auto& row : WebFormulaOperations())
        if (row.inCatalogue) addOperation(list, row);
    return reply;
}

}  // namespace Gateway
