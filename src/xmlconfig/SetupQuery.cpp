/*
 * Walks a parsed setup tree and gathers its answers as text. Most queries are nested forEachChild
 * calls: the innermost callback returns a piece of text, or an empty string for an element that
 * does not count, and each level joins the pieces in document order. Separators come from the
 * callbacks, not from the walk, so each query fixes its own output format. The editing functions
 * use the same walk for its visits alone and return empty strings. Absent elements travel as empty
 * nodes, which the helpers turn into empty texts.
 */
#include "xmlconfig/SetupQuery.h"

#include "xmlconfig/Convert.h"

#include <iostream>

namespace XmlConfig {

namespace {

// The normalised text of an attribute; "" when absent.
std::string Attr(const XMLNodeExt& node, const char* name) {
    const char* v = node.getAttribute(name);
    return v ? ToString(v) : std::string();
}

// The normalised first text of an element; "" when absent.
std::string Text(const XMLNodeExt& node) {
    const char* t = node.isEmpty() ? nullptr : node.getText();
    return t ? ToString(t) : std::string();
}

// Passes an empty node on as an empty result, so a chain of lookups needs no test between its
// steps.
XMLNodeExt Child(const XMLNodeExt& node, const char* name) {
    return node.isEmpty() ? XMLNodeExt() : node.GetChild(name);
}

// <Device>/<Protocol>/<Type>
XMLNodeExt ProtocolTypeOf(const XMLNodeExt& device) { return Child(Child(device, "Protocol"), "Type"); }

// A device without a protocol type counts as not master, so forEachChanlDevSrv visits it and
// forEachChanCliDevObj skips it.
bool IsMasterDevice(const XMLNodeExt& device) {
    XMLNodeExt type = ProtocolTypeOf(device);
    return !type.isEmpty() && IsTrue(type.getAttribute("isMaster"));
}

}  // namespace

std::string forEachChild(XMLNodeExt& node, std::string childName, NodeFn fn) {
    std::string result;
    if (node.isEmpty()) return result;
    // The count is taken once, before the first callback; a callback must not add or remove
    // children of this name, or the indexes would no longer fit.
    int n = node.nChildNode(childName.c_str());
    for (int i = 0; i < n; ++i) {
        XMLNodeExt child = node.getChildNode(childName.c_str(), i);
        result += fn(child);
    }
    return result;
}

std::string forEachExpression(XMLNodeExt& node, NodeFn fn) { return forEachChild(node, "Expression", std::move(fn)); }
std::string forEachFilter(XMLNodeExt& node, NodeFn fn) { return forEachChild(node, "Filter", std::move(fn)); }
std::string forEachBuffer(XMLNodeExt& node, NodeFn fn) { return forEachChild(node, "Buffer", std::move(fn)); }
std::string forEachObject(XMLNodeExt& node, NodeFn fn) { return forEachChild(node, "Object", std::move(fn)); }

// The ids are joined without a separator: matching channels "7" and "12" give "712", and a channel
// with two such ports gives its id twice. With no match channelOut keeps the value it came with.
std::string getChannelWithPriSecIdPort(XMLNodeExt& devices, XMLNodeExt& channelOut) {
    return forEachChild(devices, "Channel", [&](XMLNodeExt& channel) {
        return forEachChild(channel, "Port", [&](XMLNodeExt& port) -> std::string {
            if (!port.getAttribute("priSecId")) return {};
            channelOut = channel;
            return Attr(channel, "id");
        });
    });
}

std::string getChannelOpcUa(XMLNodeExt& devices, XMLNodeExt& channelOut) {
    return forEachChild(devices, "Channel", [&](XMLNodeExt& channel) -> std::string {
        std::string type = Text(ProtocolTypeOf(Child(channel, "Device")));
        // Writes the type of every visited channel to standard output, an empty line for a channel
        // without one.
        std::cout << type << std::endl;
        if (type != "OPC UA") return {};
        channelOut = channel;
        return Attr(channel, "id");
    });
}

namespace {

void AddSyncAttr(XMLNodeExt& node, bool everyInput) {
    forEachChild(node, "Device", [everyInput](XMLNodeExt& device) -> std::string {
        XMLNodeExt objects = Child(device, "Objects");
        forEachObject(objects, [everyInput](XMLNodeExt& object) -> std::string {
            const std::string type = Attr(object, "type");
            // With everyInput false only "DI" passes; with true "AI" and "CN" pass as well. An
            // "AI" object under false fails both tests and is left untouched.
            if (type != "DI" && !(everyInput && (type == "AI" || type == "CN"))) return {};
            XMLNodeExt buffer = Child(object, "Buffer");
            if (!buffer.isEmpty()) buffer.SetAttribute("sync", "1");
            return {};
        });
        return {};
    });
}

}  // namespace

void addSyncAttrToBuffers(XMLNodeExt& node) { AddSyncAttr(node, false); }

void addSyncAttrToInputBuffers(XMLNodeExt& node) { AddSyncAttr(node, true); }

void objInUseOff(XMLNodeExt& node, std::string commentPart) {
    forEachChild(node, "Device", [&](XMLNodeExt& device) -> std::string {
        XMLNodeExt objects = Child(device, "Objects");
        forEachObject(objects, [&](XMLNodeExt& object) -> std::string {
            // The comparison is case-sensitive, and an empty commentPart is found in every
            // comment, so it selects all objects, those without a comment included.
            if (Attr(object, "comment").find(commentPart) == std::string::npos) return {};
            XMLNodeExt inUse = Child(Child(Child(object, "OPCUA"), "Attributes"), "InUse");
            // The element is never created: an object without OPCUA/Attributes/InUse stays as it
            // is.
            if (inUse.isEmpty()) return {};
            // An existing first text is replaced, because adding a second one would leave the old
            // value in front; an element without text gets its first.
            if (inUse.nText() > 0) inUse.updateText("false", 0);
            else inUse.addText("false");
            return {};
        });
        return {};
    });
}

// All conditions must hold together: serial port, link and ASDU address 77, comment, protocol type
// and master flag. A missing element yields an empty text and so fails its comparison.
bool IsVxqIoChannel(const XMLNodeExt& channel) {
    XMLNodeExt device = Child(channel, "Device");
    XMLNodeExt address = Child(Child(device, "Protocol"), "Address");
    XMLNodeExt type = ProtocolTypeOf(device);
    return Attr(Child(channel, "Port"), "class") == "SerialPort" && Text(Child(address, "LinkAddress")) == "77" &&
           Text(Child(address, "AsduAddress")) == "77" && Attr(channel, "comment") == "VXQIO" &&
           Text(type) == "IEC101UB" && !type.isEmpty() && IsTrue(type.getAttribute("isMaster"));
}

// ---- buffer and object lookups ----

std::string forEachFoBufId(XMLNodeExt& node) {
    return forEachChild(node, "Formula", [](XMLNodeExt& formula) {
        // Each buffer ends with a comma, even one without an id: ids "5", none and "7" give
        // "5,,7,".
        return forEachBuffer(formula, [](XMLNodeExt& buffer) { return Attr(buffer, "id") + ","; });
    });
}

namespace {
std::string OperandBuffers(XMLNodeExt& expression, const char* name) {
    std::string result;
    int n = expression.nChildNode(name);
    // A single operand without a buffer adds nothing, while among several operands each one adds
    // its comma: one operand "B1" gives "B1,", and "B1" followed by an operand without a buffer
    // gives "B1,,".
    if (n == 1) {
        std::string buffer = Attr(expression.getChildNode(name, 0), "buffer");
        if (!buffer.empty()) result = buffer + ",";
        return result;
    }
    for (int i = 0; i < n; ++i) result += Attr(expression.getChildNode(name, i), "buffer") + ",";
    return result;
}
}  // namespace

std::string getExBufId(XMLNodeExt& expression) {
    if (expression.isEmpty()) return {};
    return OperandBuffers(expression, "a") + OperandBuffers(expression, "b");
}

std::string forEachFoEx(XMLNodeExt& node, NodeFn fn) {
    return forEachChild(node, "Formula", [&](XMLNodeExt& formula) { return forEachExpression(formula, fn); });
}
std::string forEachFoExBufId(XMLNodeExt& node) { return forEachFoEx(node, getExBufId); }

// Lists the targets of this filter first and then, by recursion, those of the filters nested in
// it. Each ref is put in single quotes with a comma after it: an outer target "B1" and a nested
// one "B2" give "'B1','B2',".
std::string getFiBufId(XMLNodeExt& filter) {
    std::string result;
    const char* cls = filter.getAttribute("class");
    // A filter of another class adds no targets of its own, but its nested filters are still
    // searched.
    if (cls && std::string(cls) == "AddToBuffer")
        result += forEachChild(filter, "Target", [](XMLNodeExt& target) { return "'" + Attr(target, "ref") + "',"; });
    result += forEachFilter(filter, getFiBufId);
    return result;
}

std::string forEachFoFi(XMLNodeExt& node, NodeFn fn) {
    return forEachChild(node, "Formula", [&](XMLNodeExt& formula) { return forEachFilter(formula, fn); });
}
std::string forEachObjFi(XMLNodeExt& node, NodeFn fn) {
    return forEachObject(node, [&](XMLNodeExt& object) { return forEachFilter(object, fn); });
}
std::string forEachFoFiBufId(XMLNodeExt& node) { return forEachFoFi(node, getFiBufId); }
std::string forEachObjFiBufId(XMLNodeExt& node) { return forEachObjFi(node, getFiBufId); }

namespace {
// An element matches an id when its normalised "id" equals it; one without "id" only the empty id.
bool IdMatches(const XMLNodeExt& element, const std::string& id) {
    const char* v = element.getAttribute("id");
    return v ? ToString(v) == id : id.empty();
}
}  // namespace

std::string forEachFoIdFi(XMLNodeExt& node, std::string id, NodeFn fn) {
    return forEachChild(node, "Formula", [&](XMLNodeExt& formula) -> std::string {
        return IdMatches(formula, id) ? forEachFilter(formula, fn) : std::string();
    });
}
std::string forEachObjIdFi(XMLNodeExt& node, std::string id, NodeFn fn) {
    return forEachObject(node, [&](XMLNodeExt& object) -> std::string {
        return IdMatches(object, id) ? forEachFilter(object, fn) : std::string();
    });
}
std::string forEachFoIdFiBufId(XMLNodeExt& node, std::string id) { return forEachFoIdFi(node, std::move(id), getFiBufId); }
std::string forEachObjIdFiBufId(XMLNodeExt& node, std::string id) {
    return forEachObjIdFi(node, std::move(id), getFiBufId);
}

// The callback receives the Objects element of each master device, not the single objects;
// forEachObjFiBufId fits here because it does the walk over the objects itself.
std::string forEachChanCliDevObj(XMLNodeExt& node, NodeFn fn) {
    return forEachChild(node, "Channel", [&](XMLNodeExt& channel) {
        return forEachChild(channel, "Device", [&](XMLNodeExt& device) -> std::string {
            if (!IsMasterDevice(device)) return {};
            return forEachChild(device, "Objects", fn);
        });
    });
}
std::string forEachChanCliDevObjGetBufIdFromObjFi(XMLNodeExt& node) { return forEachChanCliDevObj(node, forEachObjFiBufId); }
std::string forEachChanCliDevObjGetBufIdFromObjIdObjFi(XMLNodeExt& node, std::string id) {
    return forEachChanCliDevObj(node, [&](XMLNodeExt& objects) { return forEachObjIdFiBufId(objects, id); });
}

// Writes "comment,type,result," for each device that is not master, even when fn finds nothing:
// comment "Line1", type "T1" and an empty result give "Line1,T1,,".
std::string forEachChanlDevSrv(XMLNodeExt& node, NodeFn fn) {
    return forEachChild(node, "Channel", [&](XMLNodeExt& channel) {
        return forEachChild(channel, "Device", [&](XMLNodeExt& device) -> std::string {
            if (IsMasterDevice(device)) return {};
            XMLNodeExt type = ProtocolTypeOf(device);
            const char* typeText = type.isEmpty() ? nullptr : type.getText();
            return Attr(channel, "comment") + "," + (typeText ? typeText : "") + "," +
                   forEachChild(device, "Objects", fn) + ",";
        });
    });
}

namespace {
// Three fields parted by two commas; an absent value leaves its field empty. Nothing is appended
// after the last field.
std::string ObjectRecord(const XMLNodeExt& object) {
    return Attr(object, "comment") + "," + Attr(object, "id") + "," + Attr(Child(object, "Buffer"), "id");
}
}  // namespace

std::string objInfoByBufId(XMLNodeExt& object, std::string bufferId) {
    XMLNodeExt buffer = Child(object, "Buffer");
    const char* id = buffer.isEmpty() ? nullptr : buffer.getAttribute("id");
    // The stored id is normalised but bufferId is compared as given, so one with blanks around it
    // matches nothing. An empty bufferId selects objects without a buffer or whose buffer has no
    // id.
    bool match = id ? ToString(id) == bufferId : bufferId.empty();
    return match ? ObjectRecord(object) : std::string();
}

std::string objInfoByAddr(XMLNodeExt& object, std::string address) {
    XMLNodeExt element = Child(object, "Address");
    const char* text = element.isEmpty() ? nullptr : element.getText();
    // The same rule as for buffer ids: an empty address selects the objects that have no address
    // text.
    bool match = text ? ToString(text) == address : address.empty();
    return match ? ObjectRecord(object) : std::string();
}

// The records of the matching objects stand between the channel's comment and type and the closing
// comma, so a device without a match still leaves its own entry in the result.
std::string forEachChanlDevSrvObjForEachObjBufIdObjInfo(XMLNodeExt& node, std::string bufferId) {
    return forEachChanlDevSrv(node, [&](XMLNodeExt& objects) {
        return forEachObject(objects, [&](XMLNodeExt& object) { return objInfoByBufId(object, bufferId); });
    });
}

std::string forEachChanlDevSrvObjForEachObjAddrObjInfo(XMLNodeExt& node, std::string address) {
    return forEachChanlDevSrv(node, [&](XMLNodeExt& objects) {
        return forEachObject(objects, [&](XMLNodeExt& object) { return objInfoByAddr(object, address); });
    });
}

}  // namespace XmlConfig
