/*
 * Builds the simulated IED from a JSON file and gives access to its variables. Load makes one tree
 * of nodes per device, then adds the data sets, report control blocks, controls and files, of
 * which the first three refer to those trees. A leaf keeps its value as one encoded Data token,
 * while the type and data of a structure are put together from its children when asked for. Find,
 * EncodeData and Assign all follow the children, whose order is also the order of the encoded
 * elements. Problems met while loading are thrown as SimModelError through FailModel.
 */
#include "mmsstack/SimModel.h"

#include "mmsstack/ValueText.h"
#include "runtime/JsonNumber.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace Gateway::MmsStack {

using Json = nlohmann::ordered_json;

// Searches the direct children only; the first one with the name is returned, or null if there is
// none. The node stays owned by its parent.
SimNode* SimNode::Child(const std::string& childName) const {
    for (const auto& c : children)
        if (c->name == childName) return c.get();
    return nullptr;
}

// Reads "kind [size] [= value]": "integer 8 = 5" gives kind Integer, size 8 and value text "5". On
// a false return type may already have been changed.
bool ParseLeafSpec(const std::string& spec, TypeSpec& type, std::string& valueText) {
    using K = TypeSpec::Kind;
    static const std::pair<const char*, K> kKinds[] = {
        {"bool", K::Boolean},          {"bitString", K::BitString},   {"integer", K::Integer},
        {"unsigned", K::Unsigned},     {"floating", K::FloatingPoint}, {"octetString", K::OctetString},
        {"visibleString", K::VisibleString}, {"generalizedTime", K::GeneralizedTime},
        {"binaryTime", K::BinaryTime}, {"bcd", K::Bcd},                {"objectId", K::ObjId},
        {"mmsString", K::MmsString},   {"utcTime", K::UtcTime},
    };
    const size_t eq = spec.find('=');
    // Without an equals sign eq is npos, and substr then takes the whole text.
    std::istringstream head(spec.substr(0, eq));
    std::string kind;
    head >> kind;
    bool found = false;
    for (const auto& [name, k] : kKinds) {
        if (kind == name) {
            type = TypeSpec::Leaf(k);
            found = true;
        }
    }
    if (!found) return false;
    int32_t size = 0;
    // A size may be negative, as in "visibleString -129", so the limit is checked on both sides.
    // Without a size the leaf keeps the one from TypeSpec::Leaf, except for the two kinds below.
    if (head >> size) {
        if (size > kMaxLeafSize || size < -kMaxLeafSize) return false;
        type.size = size;
    }
    else if (type.kind == K::FloatingPoint) type.size = 32;
    else if (type.kind == K::BinaryTime) type.size = 6;
    std::string rest;
    if (head >> rest) return false;
    valueText.clear();
    // Only the first equals sign separates, so the value may contain others. Leading spaces are
    // dropped; a missing or blank value leaves valueText empty, which makes MakeLeaf encode the
    // default data.
    if (eq != std::string::npos) {
        valueText = spec.substr(eq + 1);
        const size_t first = valueText.find_first_not_of(' ');
        valueText = first == std::string::npos ? std::string() : valueText.substr(first);
    }
    return true;
}

namespace {

constexpr size_t kMaxDepth = 32;                // of the nodes below a logical device
constexpr uint32_t kMaxArrayElements = 65535;
constexpr size_t kMaxFileSize = 16u << 20;
constexpr int64_t kMaxPerResponse = 65535;   // names, files or file bytes in one answer
constexpr int64_t kMaxReportBuffer = 1 << 20;  // entries a buffered report keeps
constexpr int64_t kMaxUnsigned32 = 0xFFFFFFFF;

using libcpp::JsonWholeMember;

// It never returns, so code after a failed check can rely on the condition that was checked.
[[noreturn]] void FailModel(const std::string& what) { throw SimModelError("simulated IED model: " + what); }

// Only leaves under ST and MX trigger anything: q on quality change, t not at all, the others on
// data change. AddLeaf passes an empty fc and AddControl passes CO and CF, so their leaves get
// None.
SimTrigger TriggerOf(const std::string& fc, const std::string& name) {
    if (fc != "ST" && fc != "MX") return SimTrigger::None;
    if (name == "q") return SimTrigger::QualityChange;
    if (name == "t") return SimTrigger::None;
    return SimTrigger::DataChange;
}

// Makes a leaf whose value is already encoded, either from the text after the equals sign or as
// the type's default.
std::unique_ptr<SimNode> MakeLeaf(const std::string& name, const std::string& item, const std::string& spec,
                                  const std::string& fc) {
    auto node = std::make_unique<SimNode>();
    node->name = name;
    node->item = item;
    std::string valueText;
    if (!ParseLeafSpec(spec, node->leafType, valueText)) FailModel("attribute " + item + " has no type: " + spec);
    BerWriter w;
    if (valueText.empty()) {
        // The value is checked against the declared type here, so that a leaf never starts with a
        // token its own type would not accept.
        EncodeDefaultData(w, node->leafType);
    } else if (EncodeValueText(w, valueText) == 0 || !DataFitsType(w.View(), node->leafType)) {
        FailModel("attribute " + item + " cannot hold " + valueText);
    }
    node->value = w.ToBytes();
    node->trigger = TriggerOf(fc, name);
    return node;
}

// A string makes a leaf, an object with "$array" an array, and any other object a structure whose
// members are made by recursion. The item path grows with each level: child "TotW" of "MMXU1$MX"
// becomes "MMXU1$MX$TotW". The fc is handed down unchanged to the leaves.
std::unique_ptr<SimNode> MakeNode(const std::string& name, const std::string& item, const Json& spec,
                                  const std::string& fc, size_t depth = 0) {
    if (depth > kMaxDepth) FailModel(item + " nests deeper than " + std::to_string(kMaxDepth) + " levels");
    // Paths are split at "$" and references at "/", so a name containing either could not be found
    // again: Find would look for "a$b" as "a" and then "b".
    if (name.empty() || name.find_first_of("$/ \n") != std::string::npos) FailModel("name '" + name + "' in " + item);
    if (spec.is_string()) return MakeLeaf(name, item, spec.get<std::string>(), fc);
    if (!spec.is_object()) FailModel(item + " is neither a type nor a structure");
    if (spec.contains("$array")) {
        // An array has no child nodes; like a leaf it holds one token with all its elements, so it
        // is read and assigned as a whole.
        auto node = std::make_unique<SimNode>();
        node->name = name;
        node->item = item;
        TypeSpec element;
        std::string unused;
        // The elements are of a leaf type only, and a value given in "$of" is not used. A missing
        // "$of" reads as an empty spec, which ParseLeafSpec rejects.
        if (!ParseLeafSpec(spec.value("$of", std::string()), element, unused)) FailModel("array " + item + " has no element type");
        node->leafType = TypeSpec::Leaf(TypeSpec::Kind::Array);
        node->leafType.elements =
            static_cast<uint32_t>(libcpp::JsonWholeNumber(spec["$array"], "$array", 0, kMaxUnsigned32));
        // The 32-bit bound above keeps the cast exact; this is the actual limit. A count of 70000
        // meets the first and fails here.
        if (node->leafType.elements > kMaxArrayElements) FailModel("array " + item + " is too long");
        node->leafType.element.push_back(element);
        BerWriter w;
        EncodeDefaultData(w, node->leafType);
        node->value = w.ToBytes();
        return node;
    }
    auto node = std::make_unique<SimNode>();
    node->name = name;
    node->item = item;
    node->structure = true;
    for (const auto& [childName, childSpec] : spec.items())
        node->children.push_back(MakeNode(childName, item + "$" + childName, childSpec, fc, depth + 1));
    return node;
}

// The node at item inside a domain, created as an empty structure along the way.
SimNode* Ensure(SimNode& domain, const std::string& item) {
    SimNode* node = &domain;
    std::string path;
    size_t start = 0;
    // The last part ends at item.size(), which moves start one past it and ends the loop. For
    // "LN$CO" start goes 0, 3, 6, and 6 is beyond the size of 5.
    while (start <= item.size()) {
        const size_t end = std::min(item.find('$', start), item.size());
        const std::string part = item.substr(start, end - start);
        path += (path.empty() ? "" : "$") + part;
        SimNode* child = node->Child(part);
        if (child == nullptr) {
            auto created = std::make_unique<SimNode>();
            created->name = part;
            created->item = path;
            created->structure = true;
            // The raw pointer is taken before the move; it stays valid because only the ownership
            // moves, not the node.
            child = created.get();
            node->children.push_back(std::move(created));
        }
        node = child;
        start = end + 1;
    }
    return node;
}

void AddLeaf(SimNode& parent, const std::string& name, const std::string& spec) {
    parent.children.push_back(MakeLeaf(name, parent.item + "$" + name, spec, ""));
}

// Quoting makes even an empty string a value text of two quote characters, so it is encoded as a
// given value and not taken for a missing one.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Adds a report control block to the tree of its device, which must already be loaded. The leaves
// are added in the order in which the block's structure is later encoded, so moving a line changes
// what a client reads.
void AddRcb(SimModel& model, const std::string& reference, const Json& spec) {
    ObjectName name;
    if (!ObjectName::Parse(reference, name) || name.scope != ObjectName::Scope::Domain) FailModel("report " + reference);
    const bool buffered = name.item.find("$BR$") != std::string::npos;
    if (!buffered && name.item.find("$RP$") == std::string::npos) FailModel("report " + reference + " is neither $BR$ nor $RP$");
    auto domain = model.domains.find(name.domain);
    if (domain == model.domains.end()) FailModel("report " + reference + " names no device");
    SimNode* rcb = Ensure(*domain->second, name.item);
    const std::string datSet = spec.value("datSet", std::string());
    AddLeaf(*rcb, "RptID", "visibleString -129 = " + Quoted(spec.value("rptId", std::string())));
    AddLeaf(*rcb, "RptEna", "bool");
    if (!buffered) AddLeaf(*rcb, "Resv", "bool");
    AddLeaf(*rcb, "DatSet", "visibleString -129 = " + Quoted(datSet));
    AddLeaf(*rcb, "ConfRev", "unsigned 32 = +" + std::to_string(JsonWholeMember(spec, "confRev", 1, 0, kMaxUnsigned32)));
    AddLeaf(*rcb, "OptFlds", "bitString 10 = " + spec.value("optFlds", std::string("[0111101010]")));
    AddLeaf(*rcb, "BufTm", "unsigned 32 = +" + std::to_string(JsonWholeMember(spec, "bufTm", 0, 0, kMaxUnsigned32)));
    AddLeaf(*rcb, "SqNum", buffered ? "unsigned 16" : "unsigned 8");
    AddLeaf(*rcb, "TrgOps", "bitString 6 = " + spec.value("trgOps", std::string("[011111]")));
    AddLeaf(*rcb, "IntgPd", "unsigned 32 = +" + std::to_string(JsonWholeMember(spec, "intgPd", 0, 0, kMaxUnsigned32)));
    AddLeaf(*rcb, "GI", "bool");
    if (buffered) {
        AddLeaf(*rcb, "PurgeBuf", "bool");
        AddLeaf(*rcb, "EntryID", "octetString 8");
        AddLeaf(*rcb, "TimeofEntry", "binaryTime 6");
        // Depends on model.edition, which Load therefore reads before it adds any block.
        if (model.edition >= 2) AddLeaf(*rcb, "ResvTms", "integer 16");
    }
    // This entry locates the block and holds what has no attribute in the tree; the attribute
    // values themselves live in the nodes added above.
    SimRcb r;
    r.domain = name.domain;
    r.item = name.item;
    r.buffered = buffered;
    r.bufferSize = static_cast<size_t>(JsonWholeMember(spec, "bufferSize", 100, 0, kMaxReportBuffer));
    model.rcbs.push_back(r);
}

// Adds the control's structures under CO and its ctlModel leaf under CF. The device must already
// be loaded.
void AddControl(SimModel& model, const std::string& reference, const Json& spec) {
    ObjectName name;
    if (!ObjectName::Parse(reference, name) || name.scope != ObjectName::Scope::Domain ||
        name.item.find("$CO$") == std::string::npos)
        FailModel("control " + reference + " is no <LD>/<LN>$CO$<DO>");
    const size_t co = name.item.find("$CO$");
    auto domain = model.domains.find(name.domain);
    if (domain == model.domains.end()) FailModel("control " + reference + " names no device");
    SimControl c;
    c.domain = name.domain;
    c.item = name.item;
    // WriteControl refuses an operate at 0, requires a selection at 2 and 4, and sends a
    // termination after the answer at 3 and 4. The default of 1 needs no selection and sends no
    // termination.
    c.ctlModel = static_cast<int>(JsonWholeMember(spec, "ctlModel", 1, 0, 4));
    if (spec.contains("status")) {
        // Only the form of the reference is checked. WriteControl looks the node up when it
        // operates and leaves the status alone if there is none.
        if (!ObjectName::Parse(spec["status"].get<std::string>(), c.status)) FailModel("control " + reference + " status");
        c.hasStatus = true;
    }
    const std::string ctlVal = spec.value("ctlVal", std::string("bool"));
    // Json is the ordered variant, so the members keep the order of insertion. SimControls reads
    // them by position: ctlVal at 0, origin at 1 and ctlNum at 2.
    Json oper = Json::object();
    oper["ctlVal"] = ctlVal;
    oper["origin"] = Json{{"orCat", "integer 8"}, {"orIdent", "octetString -64"}};
    oper["ctlNum"] = "unsigned 8";
    oper["T"] = "utcTime";
    oper["Test"] = "bool";
    // Copied before Check is added, because Cancel has the same members as Oper except that one.
    Json cancel = oper;
    oper["Check"] = "bitString 2";
    SimNode* object = Ensure(*domain->second, name.item);
    auto add = [&](const std::string& child, const Json& s) {
        object->children.push_back(MakeNode(child, name.item + "$" + child, s, "CO"));
    };
    if (c.ctlModel == 2) add("SBO", "visibleString -129");
    if (c.ctlModel == 4) add("SBOw", oper);
    add("Oper", oper);
    add("Cancel", cancel);
    // The control model beside it, under CF.
    std::string cf = name.item;
    // Swaps the four characters found at co: "GGIO1$CO$SPCSO1" becomes "GGIO1$CF$SPCSO1".
    cf.replace(co, 4, "$CF$");
    SimNode* config = Ensure(*domain->second, cf);
    config->children.push_back(MakeLeaf("ctlModel", cf + "$ctlModel", "integer 8 = " + std::to_string(c.ctlModel), "CF"));
    model.controls.push_back(c);
}

// A string is the content itself; otherwise "size" asks for that many generated bytes, with 0 as
// the default.
Bytes FileContent(const Json& spec) {
    if (spec.is_string()) {
        const std::string text = spec.get<std::string>();
        return Bytes(text.begin(), text.end());
    }
    const auto size = static_cast<size_t>(JsonWholeMember(spec, "size", 0, 0, INT64_MAX));
    if (size > kMaxFileSize) FailModel("a file is larger than " + std::to_string(kMaxFileSize) + " bytes");
    Bytes content(size);
    // The bytes depend only on their position, so every load gives the same content: 3, 10, 17 and
    // so on. Byte 36 is 255 and byte 37 wraps to 6.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t((i * 7 + 3) & 0xFF);
    return content;
}

}  // namespace

std::unique_ptr<SimModel> SimModel::Load(const std::string& path) {
    std::ifstream in(path);
    if (!in) FailModel("cannot read " + path);
    Json j;
    try {
        j = Json::parse(in);
    } catch (const std::exception& e) {
        FailModel(path + ": " + e.what());
    }
    auto model = std::make_unique<SimModel>();
    try {
        model->edition = static_cast<int>(JsonWholeMember(j, "edition", 2, 1, 2));
        if (j.contains("identity")) {
            model->identity.vendor = j["identity"].value("vendor", model->identity.vendor);
            model->identity.model = j["identity"].value("model", model->identity.model);
            model->identity.revision = j["identity"].value("revision", model->identity.revision);
        }
        // A configured 0 is raised to 1, so none of these three limits can be zero.
        const auto perResponse = [&](const char* name, size_t fallback) {
            return std::max<size_t>(1, static_cast<size_t>(JsonWholeMember(j, name, static_cast<int64_t>(fallback), 0,
                                                                           kMaxPerResponse)));
        };
        model->namesPerResponse = perResponse("namesPerResponse", model->namesPerResponse);
        model->filesPerResponse = perResponse("filesPerResponse", model->filesPerResponse);
        model->fileChunk = perResponse("fileChunk", model->fileChunk);
        // Stands in for a missing section, whose loop then runs zero times. It has to outlive the
        // references below, which may be bound to it.
        const Json none = Json::object();
        const Json& devices = j.contains("devices") ? j["devices"] : none;
        const Json& dataSetSpecs = j.contains("dataSets") ? j["dataSets"] : none;
        const Json& reportSpecs = j.contains("reports") ? j["reports"] : none;
        const Json& controlSpecs = j.contains("controls") ? j["controls"] : none;
        const Json& fileSpecs = j.contains("files") ? j["files"] : none;
        for (const auto& [ld, nodes] : devices.items()) {
            if (ld.empty() || ld.find_first_of("$/ \n") != std::string::npos) FailModel("device name '" + ld + "'");
            // The domain node gets no item, so the paths of its variables start at the logical
            // node and never contain the device name.
            auto domain = std::make_unique<SimNode>();
            domain->name = ld;
            domain->structure = true;
            for (const auto& [ln, fcs] : nodes.items()) {
                if (ln.empty() || ln.find_first_of("$/ \n") != std::string::npos) FailModel("logical node name '" + ln + "'");
                auto node = std::make_unique<SimNode>();
                node->name = ln;
                node->item = ln;
                node->structure = true;
                // The key serves twice: as the name of the node and as the fc that decides the
                // triggers of all leaves below it.
                for (const auto& [fc, objects] : fcs.items())
                    node->children.push_back(MakeNode(fc, ln + "$" + fc, objects, fc));
                domain->children.push_back(std::move(node));
            }
            model->domains[ld] = std::move(domain);
        }
        // Members are looked up in the device trees, so the devices come first. Reports and
        // controls are added only after this, so a data set cannot name a node that exists only
        // through them.
        for (const auto& [reference, members] : dataSetSpecs.items()) {
            SimDataSet ds;
            if (!ObjectName::Parse(reference, ds.name) || ds.name.scope != ObjectName::Scope::Domain)
                FailModel("data set " + reference);
            for (const auto& m : members) {
                ObjectName member;
                if (!ObjectName::Parse(m.get<std::string>(), member) || model->Find(member) == nullptr)
                    FailModel("data set " + reference + " member " + m.get<std::string>());
                ds.members.push_back(member);
            }
            model->dataSets[ds.name] = ds;
        }
        for (const auto& [reference, spec] : reportSpecs.items()) AddRcb(*model, reference, spec);
        for (const auto& [reference, spec] : controlSpecs.items())
            AddControl(*model, reference, spec);
        for (const auto& [name, spec] : fileSpecs.items())
            model->files.push_back({name, FileContent(spec)});
    } catch (const nlohmann::json::exception& e) {
        FailModel(path + ": " + e.what());
    } catch (const libcpp::JsonRangeError& e) {
        FailModel(path + ": " + e.what());
    }
    return model;
}

// Goes down one child per "$" part and stops at the first that is missing. An unknown domain, an
// empty item or a missing part gives null; the node found belongs to the model.
SimNode* SimModel::Find(const std::string& domain, const std::string& item) const {
    auto d = domains.find(domain);
    if (d == domains.end() || item.empty()) return nullptr;
    SimNode* node = d->second.get();
    size_t start = 0;
    while (node != nullptr && start <= item.size()) {
        const size_t end = std::min(item.find('$', start), item.size());
        node = node->Child(item.substr(start, end - start));
        start = end + 1;
    }
    return node;
}

// The trees hold domain-specific names only, so a name of another scope is never found.
SimNode* SimModel::Find(const ObjectName& name) const {
    return name.scope == ObjectName::Scope::Domain ? Find(name.domain, name.item) : nullptr;
}

// Lists the structures at every level as well as the leaves, sorted. The list is built on the
// first call for a domain and then kept, so nodes added later would not appear. Callers use the
// reference after the lock is released, so a finished list must not be changed. An unknown domain
// gets an empty list.
const std::vector<std::string>& SimModel::VariableNames(const std::string& domain) const {
    std::lock_guard<std::mutex> lock(namesMutex_);
    const auto known = variableNames_.find(domain);
    if (known != variableNames_.end()) return known->second;
    std::vector<std::string>& names = variableNames_[domain];
    auto d = domains.find(domain);
    if (d == domains.end()) return names;
    std::vector<const SimNode*> stack;
    for (const auto& c : d->second->children) stack.push_back(c.get());
    while (!stack.empty()) {
        const SimNode* n = stack.back();
        stack.pop_back();
        names.push_back(n->item);
        for (const auto& c : n->children) stack.push_back(c.get());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Components follow the order of the children, as the elements in EncodeData do, so type and data
// match position by position.
TypeSpec SimModel::TypeOf(const SimNode& node) {
    if (!node.structure) return node.leafType;
    TypeSpec t = TypeSpec::Leaf(TypeSpec::Kind::Structure);
    for (const auto& c : node.children) t.components.push_back({c->name, TypeOf(*c)});
    return t;
}

size_t SimModel::EncodeData(BerWriter& w, const SimNode& node) {
    if (!node.structure) {
        w.PutBytes(node.value);
        return node.value.size();
    }
    const size_t mark = w.Mark();
    // The writer fills its buffer from the end towards the front, so the last child is written
    // first. With children a and b, b goes in, then a before it, and Wrap puts the structure's
    // header before both.
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) EncodeData(w, **it);
    return w.Wrap(DataTag::kStructure, mark);
}

Bytes SimModel::DataOf(const SimNode& node) {
    BerWriter w;
    EncodeData(w, node);
    return w.ToBytes();
}

// Spreads a token over the leaves below node and appends each leaf set to written. Nothing here
// compares data with the node's type, so that has to be done before the call.
void SimModel::Assign(SimNode& node, ByteView data, std::vector<SimNode*>& written) {
    if (!node.structure) {
        node.value = data.ToBytes();
        written.push_back(&node);
        return;
    }
    BerToken t;
    if (!ReadSingleToken(data, t)) return;
    BerReader r(t.content);
    // Children and elements are paired by position. If the elements run out, the leaves already
    // set keep their new values and the rest their old ones; surplus elements are ignored.
    for (const auto& c : node.children) {
        BerToken element;
        if (!r.Next(element)) return;
        Assign(*c, element.whole, written);
    }
}

// Appends the leaves in the order in which Assign visits them; an array counts as one leaf.
void SimModel::Leaves(SimNode& node, std::vector<SimNode*>& out) {
    if (!node.structure) {
        out.push_back(&node);
        return;
    }
    for (const auto& c : node.children) Leaves(*c, out);
}

// Matches the block itself and anything below it. The added "$" keeps block "LLN0$RP$a1" from
// matching "LLN0$RP$a10". The pointer leads into the vector, so it is valid only until another
// block is added.
const SimRcb* SimModel::RcbOf(const std::string& domain, const std::string& item) const {
    for (const auto& r : rcbs)
        if (r.domain == domain && (item == r.item || item.rfind(r.item + "$", 0) == 0)) return &r;
    return nullptr;
}

// Matches only names below the control object, not the object itself. WriteControl relies on this
// when it cuts off the object's name and the "$" to get the service, such as "Oper".
const SimControl* SimModel::ControlOf(const std::string& domain, const std::string& item) const {
    for (const auto& c : controls)
        if (c.domain == domain && item.rfind(c.item + "$", 0) == 0) return &c;
    return nullptr;
}

}  // namespace Gateway::MmsStack
