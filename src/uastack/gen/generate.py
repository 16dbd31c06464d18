#!/usr/bin/env python3
"""Generates the stack's structure codecs, type ids and status code table from the standard's
published definitions as shipped by the npm package node-opcua-nodesets (Opc.Ua.Types.bsd) and
the id and status code lists of node-opcua-constants / node-opcua-status-code (both MIT).

Run after `bash scripts/deps/uastack.sh`:  python3 src/uastack/gen/generate.py
Add a structure by putting its name into STRUCTURES; its field types are pulled in with it."""
import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
ROOT = os.path.dirname(os.path.dirname(SRC))
NODE = os.path.join(ROOT, "tests", "uastack", "node", "node_modules")
BSD = os.path.join(NODE, "node-opcua-nodesets", "nodesets", "Opc.Ua.Types.bsd")
IDS = os.path.join(NODE, "node-opcua-constants", "dist", "opcua_node_ids.js")
STATUS = os.path.join(NODE, "node-opcua-status-code", "dist", "_generated_status_codes.js")

STRUCTURES = """
RequestHeader ResponseHeader ServiceFault
OpenSecureChannelRequest OpenSecureChannelResponse CloseSecureChannelRequest CloseSecureChannelResponse
GetEndpointsRequest GetEndpointsResponse FindServersRequest FindServersResponse
CreateSessionRequest CreateSessionResponse ActivateSessionRequest ActivateSessionResponse
CloseSessionRequest CloseSessionResponse CancelRequest CancelResponse
AnonymousIdentityToken UserNameIdentityToken X509IdentityToken IssuedIdentityToken
BrowseRequest BrowseResponse BrowseNextRequest BrowseNextResponse
TranslateBrowsePathsToNodeIdsRequest TranslateBrowsePathsToNodeIdsResponse
ReadRequest ReadResponse WriteRequest WriteResponse CallRequest CallResponse
RegisterNodesRequest RegisterNodesResponse UnregisterNodesRequest UnregisterNodesResponse
Argument StructureDefinition ServerStatusDataType BuildInfo
HistoryReadRequest HistoryReadResponse ReadRawModifiedDetails HistoryData
CreateSubscriptionRequest CreateSubscriptionResponse ModifySubscriptionRequest ModifySubscriptionResponse
SetPublishingModeRequest SetPublishingModeResponse DeleteSubscriptionsRequest DeleteSubscriptionsResponse
PublishRequest PublishResponse RepublishRequest RepublishResponse
CreateMonitoredItemsRequest CreateMonitoredItemsResponse ModifyMonitoredItemsRequest ModifyMonitoredItemsResponse
DeleteMonitoredItemsRequest DeleteMonitoredItemsResponse SetMonitoringModeRequest SetMonitoringModeResponse
NotificationMessage DataChangeNotification MonitoredItemNotification StatusChangeNotification
DataChangeFilter ServerDiagnosticsSummaryDataType
""".split()

BUILTIN = {
    "opc:Boolean": "bool", "opc:SByte": "int8_t", "opc:Byte": "uint8_t", "opc:Int16": "int16_t",
    "opc:UInt16": "uint16_t", "opc:Int32": "int32_t", "opc:UInt32": "uint32_t", "opc:Int64": "int64_t",
    "opc:UInt64": "uint64_t", "opc:Float": "float", "opc:Double": "double", "opc:String": "String",
    "opc:CharArray": "String", "opc:DateTime": "DateTime", "opc:Guid": "Guid", "opc:ByteString": "ByteString",
    "ua:XmlElement": "XmlElement", "ua:NodeId": "NodeId", "ua:ExpandedNodeId": "ExpandedNodeId",
    "ua:StatusCode": "StatusCode", "ua:QualifiedName": "QualifiedName", "ua:LocalizedText": "LocalizedText",
    "ua:ExtensionObject": "ExtensionObject", "ua:DataValue": "DataValue", "ua:Variant": "Variant",
    "ua:DiagnosticInfo": "DiagnosticInfo",
}
# Aliases of built-in types declared as opaque or derived types in the dictionary.
ALIASES = {"tns:Duration": "double", "tns:UtcTime": "DateTime", "tns:IntegerId": "uint32_t",
           "tns:Counter": "uint32_t", "tns:LocaleId": "String", "tns:NumericRange": "String",
           "tns:Time": "String", "tns:Index": "uint32_t", "tns:VersionTime": "uint32_t",
           "tns:ApplicationInstanceCertificate": "ByteString", "tns:SessionAuthenticationToken": "NodeId",
           "tns:ContinuationPoint": "ByteString", "tns:Date": "DateTime", "tns:UriString": "String"}

NS = {"opc": "http://opcfoundation.org/BinarySchema/"}
NODESET = os.path.join(NODE, "node-opcua-nodesets", "nodesets", "Opc.Ua.NodeSet2.xml")
UA = {"u": "http://opcfoundation.org/UA/2011/03/UANodeSet.xsd"}

# Namespace 0's minimum: the folders, every reference type, the data types below, the base
# object and variable types, the modelling rules and the Server object with the children its type
# marks mandatory plus the optional ones in SERVER_OPTIONAL (with their own mandatory children).
NS0_IDS = set([84, 85, 86, 87, 88, 89, 90, 91, 24, 26, 27, 28, 22, 29, 30, 31, 120, 121, 12756,
               290, 294, 295, 296, 297, 298, 852, 862, 863, 864, 338, 339, 340, 97, 99, 101, 100, 122, 123,
               98, 256, 257, 258, 288, 291, 292, 293, 311, 7594, 7616, 11737, 12077, 23751, 23752, 17588, 884, 887,
               58, 61, 62, 63, 68, 76, 77, 78, 80, 11508, 11510, 2004, 2138, 3051, 2013, 11564, 2330, 11575,
               2253, 93, 92,
               # the types of the Server object's diagnostics, redundancy and vendor parts
               2020, 2150, 2171, 2026, 2196, 2243, 2034, 2033, 859, 865, 868, 874, 851, 344])
NS0_DATATYPE_RANGE = range(1, 26)
# ServerCapabilities' string and array limits, the operation limits the services enforce and the
# history capabilities of HistoryRead.
SERVER_OPTIONAL = set([11702, 11703, 12911, 11704, 11705, 11707, 11709, 11710, 11711, 11712, 11714, 12165, 11192])
NS0_CLASSES = {"UAObject": 1, "UAVariable": 2, "UAMethod": 4, "UAObjectType": 8, "UAVariableType": 16,
               "UAReferenceType": 32, "UADataType": 64, "UAView": 128}


def lower_first(s):
    return s[0].lower() + s[1:]


def load_ids():
    text = open(IDS).read()
    ids = {}
    for kind, name, value in re.findall(r'(\w+)\[\w+\["(\w+)"\] = (\d+)\]', text):
        ids[(kind, name)] = int(value)
    return ids


def load_status():
    text = open(STATUS).read()
    codes = re.findall(r'name: "(\w+)",\s*value: (0x[0-9A-Fa-f]+)', text)
    return [(n, int(v, 16)) for n, v in codes]


def main():
    tree = ET.parse(BSD).getroot()
    structs = {e.get("Name"): e for e in tree.findall("opc:StructuredType", NS)}
    enums = {e.get("Name"): e for e in tree.findall("opc:EnumeratedType", NS)}
    ids = load_ids()

    order, seen_enums = [], []

    def cxx_type(tn):
        if tn in BUILTIN:
            return BUILTIN[tn]
        if tn in ALIASES:
            return ALIASES[tn]
        name = tn.split(":")[1]
        if name in enums:
            if name not in seen_enums:
                seen_enums.append(name)
            return name
        if name in structs:
            visit(name)
            return name
        sys.exit("unknown field type " + tn)

    def visit(name):
        if name in order:
            return
        fields = []
        for f in structs[name].findall("opc:Field", NS):
            fields.append(f)
        for f in fields:
            if f.get("LengthField") is None and f.get("Name").startswith("NoOf"):
                continue
            cxx_type(f.get("TypeName"))
        order.append(name)

    for s in STRUCTURES:
        visit(s)

    h, c = [], []
    h.append("#pragma once\n// Generated by src/uastack/gen/generate.py from the standard's type dictionary. Do not edit.\n")
    h.append('#include "uastack/Binary.h"\n\n#include <functional>\n#include <string>\n#include <vector>\n')
    h.append("namespace Gateway::OpcUaStack {\n")
    for e in seen_enums:
        vals = enums[e].findall("opc:EnumeratedValue", NS)
        h.append("enum class %s : int32_t {" % e)
        h.append(",\n".join("    %s = %s" % (v.get("Name"), v.get("Value")) for v in vals))
        h.append("};")
        h.append("inline void EncodeStruct(Encoder& e, %s v) { e.Put(static_cast<int32_t>(v)); }" % e)
        h.append("inline void DecodeStruct(Decoder& d, %s& v) { v = static_cast<%s>(d.Read<int32_t>()); }\n" % (e, e))
    for s in order:
        h.append("struct %s;" % s)
    h.append("")
    for s in order:
        type_id = ids.get(("DataTypeIds", s), 0)
        enc_id = ids.get(("ObjectIds", s + "_Encoding_DefaultBinary"), 0)
        h.append("struct %s {" % s)
        h.append("    static constexpr uint32_t kTypeId = %d;" % type_id)
        h.append("    static constexpr uint32_t kBinaryEncodingId = %d;" % enc_id)
        h.append('    static constexpr const char* kName = "%s";' % s)
        enc, dec = [], []
        for f in structs[s].findall("opc:Field", NS):
            fname = f.get("Name")
            if fname.startswith("NoOf") and f.get("LengthField") is None:
                continue
            t = cxx_type(f.get("TypeName"))
            member = lower_first(fname)
            if f.get("LengthField"):
                h.append("    std::vector<%s> %s;" % (t, member))
                enc.append("    e.PutArray(v.%s);" % member)
                dec.append("    d.GetArray(v.%s);" % member)
            else:
                init = "{}" if t not in ("String",) else ""
                h.append("    %s %s%s;" % (t, member, init))
                enc.append("    e.Put(v.%s);" % member)
                dec.append("    d.Get(v.%s);" % member)
        h.append("};")
        h.append("void EncodeStruct(Encoder& e, const %s& v);" % s)
        h.append("void DecodeStruct(Decoder& d, %s& v);\n" % s)
        c.append("void EncodeStruct(Encoder& e, const %s& v) {" % s)
        c.append("    (void)e;\n    (void)v;")
        c.extend(enc)
        c.append("}\n")
        c.append("void DecodeStruct(Decoder& d, %s& v) {" % s)
        c.append("    (void)d;\n    (void)v;")
        c.extend(dec)
        c.append("}\n")
    h.append("// Decodes and re-encodes one structure given by name (tests); false for an unknown name.")
    h.append("bool RoundTripStructure(const std::string& name, const std::vector<uint8_t>& in, std::vector<uint8_t>& out);")
    h.append("// The encoding of a structure's default value, given by name; empty for an unknown name.")
    h.append("std::vector<uint8_t> DefaultStructureBytes(const std::string& name);")
    h.append("// Names of every generated structure.")
    h.append("const std::vector<std::string>& StructureNames();\n")
    h.append("}  // namespace Gateway::OpcUaStack")

    c.insert(0, '// Generated by src/uastack/gen/generate.py from the standard\'s type dictionary. Do not edit.\n'
             '#include "uastack/Structures.h"\n\nnamespace Gateway::OpcUaStack {\n')
    c.append("namespace {\ntemplate <class T>\nvoid RoundTrip(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {\n"
             "    T v = DecodeAll<T>(in);\n    out.clear();\n    Encoder e(out);\n    e.Put(v);\n}\n}  // namespace\n")
    c.append("bool RoundTripStructure(const std::string& name, const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {")
    c.append("    static const std::map<std::string, std::function<void(const std::vector<uint8_t>&, std::vector<uint8_t>&)>> table = {")
    for s in order:
        c.append('        {"%s", RoundTrip<%s>},' % (s, s))
    c.append("    };\n    auto it = table.find(name);\n    if (it == table.end()) return false;\n    it->second(in, out);\n    return true;\n}\n")
    c.append("std::vector<uint8_t> DefaultStructureBytes(const std::string& name) {")
    c.append("    static const std::map<std::string, std::function<std::vector<uint8_t>()>> table = {")
    for s in order:
        c.append('        {"%s", [] { return EncodeToBytes(%s{}); }},' % (s, s))
    c.append("    };\n    auto it = table.find(name);\n    return it == table.end() ? std::vector<uint8_t>{} : it->second();\n}\n")
    c.append("const std::vector<std::string>& StructureNames() {\n    static const std::vector<std::string> names = {")
    c.append(",\n".join('        "%s"' % s for s in order))
    c.append("    };\n    return names;\n}\n")
    c.append("}  // namespace Gateway::OpcUaStack")
    c[0] = c[0].replace('#include "uastack/Structures.h"\n', '#include "uastack/Structures.h"\n\n#include <map>\n')
    open(os.path.join(SRC, "Structures.h"), "w").write("\n".join(h) + "\n")
    open(os.path.join(SRC, "Structures.cpp"), "w").write("\n".join(c) + "\n")

    # status codes
    codes = load_status()
    sh = ["#pragma once", "// Generated by src/uastack/gen/generate.py from the standard's status code list. Do not edit.",
          "#include <cstdint>\n", "namespace Gateway::OpcUaStack {", "namespace Status {"]
    for n, v in codes:
        sh.append("constexpr uint32_t %s = 0x%08Xu;" % (n, v))
    sh.append("}  // namespace Status\n")
    sh.append("// The symbolic name of a status code (\"Good\", \"BadTimeout\"); \"Unknown StatusCode\" otherwise.")
    sh.append("const char* StatusCodeName(uint32_t code);\n")
    sh.append("}  // namespace Gateway::OpcUaStack")
    sc = ["// Generated by src/uastack/gen/generate.py from the standard's status code list. Do not edit.",
          '#include "uastack/StatusCodes.h"\n', "#include <algorithm>\n#include <iterator>\n",
          "namespace Gateway::OpcUaStack {\n", "namespace {",
          "struct Entry {\n    uint32_t code;\n    const char* name;\n};", "const Entry kEntries[] = {"]
    for n, v in sorted(codes, key=lambda x: x[1]):
        sc.append('    {0x%08Xu, "%s"},' % (v, n))
    sc.append("};\n}  // namespace\n")
    sc.append("const char* StatusCodeName(uint32_t code) {\n"
              "    const auto it = std::lower_bound(std::begin(kEntries), std::end(kEntries), code,\n"
              "                                     [](const Entry& e, uint32_t c) { return e.code < c; });\n"
              "    if (it != std::end(kEntries) && it->code == code) return it->name;\n"
              "    return \"Unknown StatusCode\";\n}\n")
    sc.append("}  // namespace Gateway::OpcUaStack")
    open(os.path.join(SRC, "StatusCodes.h"), "w").write("\n".join(sh) + "\n")
    open(os.path.join(SRC, "StatusCodes.cpp"), "w").write("\n".join(sc) + "\n")

    write_ns0()


def node_id_number(text):
    m = re.fullmatch(r"i=(\d+)", text or "")
    return int(m.group(1)) if m else None


def write_ns0():
    root = ET.parse(NODESET).getroot()
    aliases = {a.get("Alias"): a.text for a in root.find("u:Aliases", UA)}
    nodes = {}
    for e in root:
        tag = e.tag.split("}")[1]
        if tag in NS0_CLASSES:
            nodes[node_id_number(e.get("NodeId"))] = (tag, e)

    def ref_type(name):
        return node_id_number(aliases.get(name, name))

    refs = set()
    for nid, (tag, e) in nodes.items():
        for r in e.find("u:References", UA) or []:
            target = node_id_number(r.text.strip())
            t = ref_type(r.get("ReferenceType"))
            if target is None or t is None:
                continue
            if r.get("IsForward") == "false":
                refs.add((target, t, nid))
            else:
                refs.add((nid, t, target))
    hierarchical = {46, 47, 35}
    keep = set(NS0_IDS) | set(NS0_DATATYPE_RANGE)
    keep |= {n for n, (tag, _) in nodes.items() if tag == "UAReferenceType"}

    def forward(n, types):
        return [b for (a, t, b) in refs if a == n and t in types]

    def declarations(type_id):
        """Browse name -> modelling rule of the instance declarations of a type and its supertypes."""
        out = {}
        while type_id in nodes:
            for d in forward(type_id, hierarchical):
                rule = forward(d, {37})
                out.setdefault(nodes[d][1].get("BrowseName"), rule[0] if rule else None)
            up = [a for (a, t, b) in refs if b == type_id and t == 45]
            type_id = up[0] if up else None
        return out

    stack = [(2253, 2004)]
    while stack:
        n, type_id = stack.pop()
        rules = declarations(type_id)
        for b in forward(n, hierarchical):
            if b not in nodes or nodes[b][0] not in ("UAObject", "UAVariable"):
                continue
            if rules.get(nodes[b][1].get("BrowseName")) != 78 and b not in SERVER_OPTIONAL:
                continue
            keep.add(b)
            definition = forward(b, {40})
            stack.append((b, definition[0] if definition else None))
    # the encodings of the structures kept
    for (a, t, b) in refs:
        if a in keep and t == 38 and nodes.get(b) and nodes[b][1].get("BrowseName") == "Default Binary":
            keep.add(b)
    keep = {k for k in keep if k in nodes}

    out = ["// Generated by src/uastack/gen/generate.py from the standard nodeset. Do not edit.",
           '#include "uastack/Ns0.h"\n', "namespace Gateway::OpcUaStack {\n",
           "const std::vector<Ns0Node>& Ns0Nodes() {", "    static const std::vector<Ns0Node> nodes = {"]
    for n in sorted(keep):
        tag, e = nodes[n]
        bn = e.get("BrowseName")
        dn = e.find("u:DisplayName", UA)
        dn = dn.text if dn is not None else bn
        inv = e.find("u:InverseName", UA)
        inv = inv.text if inv is not None else ""
        dt = node_id_number(aliases.get(e.get("DataType", ""), e.get("DataType", ""))) or 0
        if e.get("DataType") and dt == 0 and tag in ("UAVariable", "UAVariableType"):
            dt = 24
        vr = int(e.get("ValueRank", "-1"))
        dims = e.get("ArrayDimensions", "")
        flags = (1 if e.get("IsAbstract") == "true" else 0) | (2 if e.get("Symmetric") == "true" else 0)
        en = int(e.get("EventNotifier", "0"))
        al = int(e.get("AccessLevel", "1"))
        out.append('        {%d, %d, "%s", "%s", "%s", %d, %d, "%s", %d, %d, %d},' % (
            NS0_CLASSES[tag], n, bn, dn, inv, dt, vr, dims, flags, en, al))
    out.append("    };\n    return nodes;\n}\n")
    out.append("const std::vector<Ns0Reference>& Ns0References() {")
    out.append("    static const std::vector<Ns0Reference> refs = {")
    for (a, t, b) in sorted(refs):
        if a in keep and b in keep and t in keep:
            out.append("        {%d, %d, %d}," % (a, t, b))
    out.append("    };\n    return refs;\n}\n")
    out.append("}  // namespace Gateway::OpcUaStack")
    open(os.path.join(SRC, "Ns0.cpp"), "w").write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
