/*
 * Checks a formula in JSON and gathers what it finds in one list, so that a caller sees several
 * mistakes at once. Only an unusable type ends the run early. The other checks go on after a
 * finding, and those on the address are skipped while it stays 0. Objects are looked up in the
 * device, then in its channels, then in the elements handed to searchAlso, which therefore has to
 * be called before validate. The expression is walked as a tree for its operations and references,
 * and its references are then joined to those of the stored formulas to look for a cycle.
 */
#include "webformula/WebFormulaValidator.h"

#include "webformula/WebFormulaCompiler.h"
#include "webformula/WebFormulaOperations.h"
#include "webformula/WebFormulaText.h"

#include <cstring>
#include <set>
#include <strings.h>
#include <sstream>

namespace Gateway {

using XmlConfig::XMLNodeExt;

// Text after the number is ignored, so "12abc" gives 12. An overflow makes the extraction store
// the nearest limit and fail, which is why in.fail() is tested rather than the value:
// "99999999999" gives 0.
template <>
int FromString<int>(const char* text) {
    if (text == nullptr) return 0;
    std::istringstream in(text);
    int value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

namespace {

// validate also builds the value ids of an edited formula from this list, so a type added here is
// covered there as well.
const char* const kTypes[] = {"AI", "DI", "DO", "AO", "CN"};

bool isKnownType(const std::string& type) {
    for (const char* t : kTypes)
        if (type == t) return true;
    return false;
}

bool isComputedType(const std::string& type) { return type == "AI" || type == "DI" || type == "CN"; }

// CN counts as analog: it takes the analog subtypes, and a digital operation in a CN formula is a
// type mismatch.
bool isAnalogType(const std::string& type) { return type == "AI" || type == "AO" || type == "CN"; }

// A member of another JSON kind counts as missing, so callers may take the string by reference
// without a further check. On a node that is no object, find gives end() and the answer is false.
bool isStringMember(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string();
}

bool isNonEmptyStringMember(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Returns nothing, so a void check can report and leave in one statement with "return add(...)".
void add(std::vector<WebFormulaError>& out, WebFormulaErrorCode code, std::string message, std::string ref = {},
         int address = 0) {
    out.push_back({static_cast<int>(code), std::move(message), std::move(ref), address});
}

// A null pointer or a text of blanks only gives an empty string. For " AI\n" the first kept index
// is 1 and the last is 2, so 2 - 1 + 1 = 2 characters are copied.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    const char* blanks = " \t\r\n";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A channel is a master when "isMaster" is true on its Protocol's Type, or, without a Type,
// on the Protocol itself.
bool isMasterChannel(const XMLNodeExt& channel) {
    XMLNodeExt protocol = channel.GetChild("Device").GetChild("Protocol");
    if (protocol.isEmpty()) return false;
    XMLNodeExt type = protocol.GetChild("Type");
    // A Type element decides even when it carries no isMaster: the attribute on the Protocol is
    // then not consulted.
    const XMLNodeExt& holder = type.isEmpty() ? protocol : type;
    return XmlConfig::IsTrue(trimmed(holder.GetAttribute("isMaster")).c_str());
}

// The Object or Formula element of that id among the children; the empty node when none.
XMLNodeExt objectWithId(const XMLNodeExt& objects, const std::string& id) {
    if (objects.isEmpty()) return XMLNodeExt();
    for (int i = 0, n = objects.nChildNode(); i < n; ++i) {
        XMLNodeExt child = objects.getChildNode(i);
        const char* name = child.getName();
        // Element names match in any letter case, while the id below must match exactly. With
        // duplicate ids the first child in document order is taken.
        if (name == nullptr || (strcasecmp(name, "Object") != 0 && strcasecmp(name, "Formula") != 0)) continue;
        const char* value = child.getAttribute("id");
        if (value != nullptr && id == value) return child;
    }
    return XMLNodeExt();
}

bool hasObjectWithId(const XMLNodeExt& objects, const std::string& id) { return !objectWithId(objects, id).isEmpty(); }

// Applied to the type of an object that is read, which may be any text from the setup. An empty or
// unknown type is not analog and so raises no mismatch.
bool isAnalogObjectType(const std::string& type) { return type == "AI" || type == "CN" || type == "AO"; }

// Two stored forms are read: a comma-separated attribute, and a list of Channel elements that
// counts only when the attribute is empty. Empty segments are dropped, so "a,,b" gives a and b.
std::vector<std::string> storedChannels(const XMLNodeExt& formula) {
    std::vector<std::string> ids;
    std::string joined = formula.GetAttribute("targetChannels");
    if (!joined.empty()) {
        std::string segment;
        std::istringstream in(joined);
        while (std::getline(in, segment, ','))
            if (!segment.empty()) ids.push_back(segment);
        return ids;
    }
    XMLNodeExt list = formula.GetChild("TargetChannels");
    for (int i = 0, n = list.nChildNode("Channel"); i < n; ++i) ids.emplace_back(list.GetChild("Channel", i).GetAttribute("id"));
    return ids;
}

}  // namespace

// Stops at the first match. The stored formulas of the sidecar are not searched here; validateNode
// accepts those through its own graph.
bool WebFormulaValidator::objectExists(const std::string& id, const XMLNodeExt& device, const Channels& channels) const {
    if (hasObjectWithId(device.GetChild("Objects"), id)) return true;
    for (const auto& channel : channels)
        for (int d = 0, n = channel.nChildNode("Device"); d < n; ++d)
            if (hasObjectWithId(channel.GetChild("Device", d).GetChild("Objects"), id)) return true;
    for (const auto& objects : extraObjects_)
        if (hasObjectWithId(objects, id)) return true;
    return false;
}

// Goes through the scopes in the same order as objectExists, so that with duplicate ids both speak
// of the same object. The first match ends the search even when its type is empty.
std::string WebFormulaValidator::objectType(const std::string& id, const XMLNodeExt& device,
                                            const Channels& channels) const {
    std::vector<XMLNodeExt> scopes{device.GetChild("Objects")};
    for (const auto& channel : channels)
        for (int d = 0, n = channel.nChildNode("Device"); d < n; ++d) scopes.push_back(channel.GetChild("Device", d).GetChild("Objects"));
    scopes.insert(scopes.end(), extraObjects_.begin(), extraObjects_.end());
    for (const auto& objects : scopes) {
        const XMLNodeExt object = objectWithId(objects, id);
        if (!object.isEmpty()) return trimmed(object.getAttribute("type"));
    }
    return {};
}

bool WebFormulaValidator::ioaUsedInChannel(int address, const XMLNodeExt& channel,
                                           const std::vector<std::string>& ignoredValueIds) const {
    for (int d = 0, nd = channel.nChildNode("Device"); d < nd; ++d) {
        XMLNodeExt objects = channel.GetChild("Device", d).GetChild("Objects");
        for (int i = 0, n = objects.nChildNode("Object"); i < n; ++i) {
            XMLNodeExt object = objects.GetChild("Object", i);
            XMLNodeExt addressNode = object.GetChild("Address");
            // An address text without a number reads as 0. validate asks only for addresses above
            // 0, so such an object never blocks one there.
            if (addressNode.isEmpty() || FromString<int>(addressNode.getText()) != address) continue;
            std::string valueRef = object.GetChild("MxValue").GetAttribute("ref");
            bool ignored = false;
            // An object without an MxValue reference is never passed over, as its empty reference
            // is excluded from the comparison.
            for (const auto& id : ignoredValueIds) ignored = ignored || (!valueRef.empty() && valueRef == id);
            if (!ignored) return true;
        }
    }
    return false;
}

namespace {
// A string "ref" makes the node a leaf and its "args" are not followed, the same precedence as in
// validateNode. The two must agree, or the cycle search would work on other references than those
// that were checked.
void collectRefsTo(const nlohmann::json& node, std::vector<std::string>& refs, int depth) {
    if (!node.is_object() || depth > WebFormulaValidator::kMaxExpressionDepth) return;
    auto ref = node.find("ref");
    if (ref != node.end() && ref->is_string()) {
        refs.push_back(ref->get<std::string>());
        return;
    }
    auto args = node.find("args");
    if (args != node.end() && args->is_array())
        for (const auto& arg : *args) collectRefsTo(arg, refs, depth + 1);
}
}  // namespace

void WebFormulaValidator::collectRefs(const nlohmann::json& node, std::vector<std::string>& refs) {
    // The root is level 1, as in validateExpression and validate, so the depth limit falls on the
    // same level in both walks.
    collectRefsTo(node, refs, 1);
}

WebFormulaValidator::FormulaGraph WebFormulaValidator::storedFormulas(const XMLNodeExt& sidecarRoot, int replaced) {
    FormulaGraph graph;
    for (int i = 0, n = sidecarRoot.nChildNode("Formula"); i < n; ++i) {
        XMLNodeExt formula = sidecarRoot.GetChild("Formula", i);
        // The test for a negative number comes first, so that the default -1 leaves nothing out,
        // not even a formula whose seq reads as -1.
        if (replaced >= 0 && FromString<int>(formula.getAttribute("seq")) == replaced) continue;
        const std::string id = text(formula.GetAttribute("id"));
        // Without an id no other formula can refer to it, so it cannot be part of a cycle.
        if (id.empty()) continue;
        // The entry is made even when the formula reads nothing, because validateNode takes the
        // mere presence of an id as proof that the formula exists. Formulas sharing an id have
        // their reads merged.
        std::vector<std::string>& reads = graph[id];
        for (const auto& patch : WebFormulaCompiler::sourcePatchesOf(formula)) reads.push_back(patch.sourceObjectId);
    }
    return graph;
}

std::vector<std::string> WebFormulaValidator::findCycle(const std::string& from, const FormulaGraph& graph) {
    // Depth first over what `from` reads, each id visited once (one that did not lead back to
    // `from` never will), without recursion: a hand-written sidecar may chain many formulas.
    struct Frame {
        // Points into the graph's own vectors, which stay in place because the graph is const and
        // outlives the search.
        const std::vector<std::string>* reads;
        std::size_t next;
    };
    const auto readsOf = [&graph](const std::string& id) -> const std::vector<std::string>* {
        const auto it = graph.find(id);
        return it == graph.end() ? nullptr : &it->second;
    };
    const std::vector<std::string>* first = readsOf(from);
    // A start that reads nothing known to the graph cannot lead back to itself.
    if (first == nullptr) return {};
    std::vector<std::string> path{from};
    std::vector<Frame> frames{{first, 0}};
    // Example: A reads B and C, B reads D, C reads A. B is entered, D has no entry and is skipped,
    // B is dropped, C is entered and its A closes the way: [A, C, A].
    std::set<std::string> seen{from};
    while (!frames.empty()) {
        Frame& top = frames.back();
        // Frames and path grow and shrink together, one frame for each id on the path. Dropping
        // only one of them would leave dead ends in the reported cycle.
        if (top.next == top.reads->size()) {
            frames.pop_back();
            path.pop_back();
            continue;
        }
        // The index moves on before a new frame is pushed, since push_back may relocate the frames
        // and leave `top` dangling.
        const std::string& id = (*top.reads)[top.next++];
        // Has to stand before the `seen` test: `from` is in that set from the beginning and would
        // otherwise be skipped as already visited.
        if (id == from) {
            path.push_back(from);
            return path;
        }
        if (!seen.insert(id).second) continue;
        const std::vector<std::string>* reads = readsOf(id);
        // An id without an entry is a plain object, not a formula, and ends this branch.
        if (reads == nullptr) continue;
        path.push_back(id);
        frames.push_back({reads, 0});
    }
    return {};
}

std::string WebFormulaValidator::cycleText(const std::vector<std::string>& cycle) {
    std::string joined;
    for (const auto& id : cycle) joined += (joined.empty() ? "" : " -> ") + id;
    return joined;
}

void WebFormulaValidator::validateExpression(const nlohmann::json& node, const std::string& type,
                                             const XMLNodeExt& device, const Channels& channels,
                                             std::vector<WebFormulaError>& findings) const {
    // No graph is passed, so a reference counts only when objectExists finds it, and argument
    // types come from the objects themselves.
    validateNode(node, type, device, channels, findings, 1, nullptr);
}

// A node is taken as a reference, a constant or an operation, tested in that order, so a node with
// both "ref" and "op" is a reference. A node that cannot be interpreted adds a finding and ends
// its branch, while its siblings are still checked. `type` is the type of the whole formula and is
// handed down unchanged.
void WebFormulaValidator::validateNode(const nlohmann::json& node, const std::string& type, const XMLNodeExt& device,
                                       const Channels& channels, std::vector<WebFormulaError>& findings, int depth,
                                       const FormulaGraph* stored) const {
    using C = WebFormulaErrorCode;
    if (depth > kMaxExpressionDepth)
        return add(findings, C::FieldInvalid,
                   "Expression nested deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
    if (!node.is_object()) return add(findings, C::FieldInvalid, "Expression must be a JSON object");
    if (isStringMember(node, "ref")) {
        const auto& ref = node["ref"].get_ref<const std::string&>();
        // The outputs of stored formulas are accepted by id alone, before and without a search of
        // the objects.
        const bool storedFormula = stored != nullptr && stored->count(ref) != 0;
        if (!storedFormula && !objectExists(ref, device, channels))
            add(findings, C::ObjectNotFound, "Object " + ref + " not found", ref);
        return;
    }
    // A constant's kind is checked but not matched against the formula's type.
    if (node.contains("const")) {
        const auto& value = node["const"];
        if (!value.is_number() && !value.is_boolean())
            add(findings, C::FieldInvalid, "Expression constant must be a number or a boolean", "const");
        return;
    }
    if (!isStringMember(node, "op")) return add(findings, C::FieldInvalid, "Expression node missing 'op' field");
    const auto& name = node["op"].get_ref<const std::string&>();
    const WebFormulaOperation* op = FindWebFormulaOperation(name);
    if (op == nullptr) return add(findings, C::FieldInvalid, "Unknown operation: " + name);
    auto args = node.find("args");
    if (args == node.end() || !args->is_array())
        return add(findings, C::FieldInvalid, "Operation '" + name + "' missing 'args' array");
    const int n = static_cast<int>(args->size());
    // A negative maxArgs means no upper limit. A wrong count does not end the check: the type
    // rules and the arguments that are present are still looked at, so their findings appear in
    // the same run.
    if (n < op->minArgs || (op->maxArgs >= 0 && n > op->maxArgs)) {
        if (op->maxArgs == 1)
            add(findings, C::FieldInvalid, "Unary operation '" + name + "' requires exactly 1 argument");
        else if (op->maxArgs < 0)
            add(findings, C::FieldInvalid, "N-ary operation '" + name + "' requires at least 2 arguments");
        else if (op->minArgs != op->maxArgs)
            add(findings, C::FieldInvalid, "Operation '" + name + "' requires 2 or 3 arguments");
        else
            add(findings, C::FieldInvalid, "Binary operation '" + name + "' requires exactly 2 arguments");
    }
    // Since `type` is that of the whole formula, this holds at every level: a digital operation
    // nested deep inside an AI formula is reported just as one at its root.
    if (op->kind == WebFormulaResultKind::Digital && isAnalogType(type))
        add(findings, C::ResultTypeMismatch, "Operation '" + name + "' produces DI but formula type is " + type);
    if (op->kind == WebFormulaResultKind::Analog && (type == "DI" || type == "DO"))
        add(findings, C::ResultTypeMismatch, "Operation '" + name + "' produces AI but formula type is " + type);
    // The logical operations work on digital states (1 off, 2 on): an analog value there gives a
    // state that means nothing.
    if (op->kind == WebFormulaResultKind::Digital) {
        // Only direct arguments are compared here; deeper ones get their turn when the recursion
        // reaches their parent. Constants pass without a finding.
        for (const auto& arg : *args) {
            if (!arg.is_object()) continue;
            if (isStringMember(arg, "ref")) {
                const auto& ref = arg["ref"].get_ref<const std::string&>();
                // a web formula's id begins with its type ("AI_wf3")
                const bool storedFormula = stored != nullptr && stored->count(ref) != 0;
                // A stored formula may not be among the searched objects, so its type is cut from
                // its id: in "AI_wf3" the underscore is at index 2, which leaves "AI".
                const std::string argType = storedFormula ? ref.substr(0, ref.find('_')) : objectType(ref, device, channels);
                // A missing object has an empty type and raises nothing here; the recursion below
                // reports it as not found, so it gets one finding instead of two.
                if (isAnalogObjectType(argType))
                    add(findings, C::ResultTypeMismatch,
                        "Operation '" + name + "' takes DI arguments but " + ref + " is " + argType, ref);
            } else if (isStringMember(arg, "op")) {
                const WebFormulaOperation* inner = FindWebFormulaOperation(arg["op"].get_ref<const std::string&>());
                if (inner != nullptr && inner->kind == WebFormulaResultKind::Analog)
                    add(findings, C::ResultTypeMismatch,
                        "Operation '" + name + "' takes DI arguments but '" + inner->name + "' produces AI");
            }
        }
    }
    // One finding for a tree too deep, however many arguments stand below the limit.
    if (depth >= kMaxExpressionDepth && !args->empty())
        return add(findings, C::FieldInvalid,
                   "Expression nested deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
    // Checks each argument one level deeper. It is reached only below the limit or with no
    // arguments, so the recursion stays bounded by kMaxExpressionDepth.
    for (const auto& arg : *args) validateNode(arg, type, device, channels, findings, depth + 1, stored);
}

std::vector<WebFormulaError> WebFormulaValidator::validate(const nlohmann::json& spec, const XMLNodeExt& device,
                                                           const Channels& channels, const XMLNodeExt& sidecarRoot,
                                                           int sequence, int maxFormulas) const {
    using C = WebFormulaErrorCode;
    std::vector<WebFormulaError> out;

    // 1. type
    if (!spec.is_object() || !isStringMember(spec, "type")) {
        // The subtype, the id and the expression rules all depend on the type, so nothing further
        // is checked without a usable one.
        add(out, C::TypeInvalid, "Missing or invalid 'type' field");
        return out;
    }
    const std::string type = spec["type"].get<std::string>();
    if (!isKnownType(type)) {
        add(out, C::TypeInvalid, "Invalid type: " + type);
        return out;
    }
    // The formula engine computes AI, DI and CN only: a DO or AO formula would be stored and then
    // refused at every start.
    if (!isComputedType(type)) {
        add(out, C::TypeInvalid, "Type " + type + " is not computed by the formula engine (AI, DI and CN are)", "type");
        return out;
    }

    // 2. subType
    if (!isStringMember(spec, "subType")) {
        add(out, C::SubTypeInvalid, "Missing or invalid 'subType' field");
    } else {
        const std::string subType = spec["subType"].get<std::string>();
        // AI and CN take Normalized or Float, and DI takes Single or Double. The comparison is
        // exact, so "float" is refused.
        bool allowed = isAnalogType(type) ? (subType == "Normalized" || subType == "Float")
                                          : (subType == "Single" || subType == "Double");
        if (!allowed) add(out, C::SubTypeInvalid, "Invalid subType '" + subType + "' for type " + type);
    }

    // 3. ioaAddress
    int address = 0;
    auto ioa = spec.find("ioaAddress");
    // A number with a fraction part, such as 5.0, is not an integer in JSON terms and is refused.
    // `address` then keeps its 0, which switches off the address checks below.
    if (ioa == spec.end() || !ioa->is_number_integer()) {
        add(out, C::IoaInvalid, "Missing or invalid 'ioaAddress' field");
    } else {
        address = ioa->is_number_unsigned() ? static_cast<int>(ioa->get<std::uint64_t>())
                                            : static_cast<int>(ioa->get<std::int64_t>());
        if (address < 1 || address > 16777215)
            add(out, C::IoaInvalid, "IOA address out of range (1..16777215)", {}, address);
    }

    // 4. targetChannels
    // The edited formula's own mirrors, whatever type it had, do not hold its address.
    std::vector<std::string> ownValueIds;
    // All types are listed because an edit may change the type: for sequence 3 the ids run from
    // "AI_wf3_value" to "CN_wf3_value". A new formula has a negative sequence and ignores nothing.
    if (sequence >= 0)
        for (const char* t : kTypes) ownValueIds.push_back(std::string(t) + "_wf" + std::to_string(sequence) + "_value");
    auto targets = spec.find("targetChannels");
    // True for an empty array as well. That case is reported just below, and the loop over the
    // targets in step 5 then finds nothing to compare.
    const bool haveTargets = targets != spec.end() && targets->is_array();
    if (!haveTargets || targets->empty()) {
        add(out, C::ChannelInvalid, "Missing or empty 'targetChannels'");
    } else {
        for (const auto& element : *targets) {
            if (!element.is_string()) {
                add(out, C::FieldInvalid, "'targetChannels' must hold channel ids (strings)", "targetChannels");
                continue;
            }
            const auto& id = element.get_ref<const std::string&>();
            // Points into `channels`, which does not change during the check; null means that no
            // channel carries the id.
            const XMLNodeExt* found = nullptr;
            for (const auto& channel : channels) {
                const char* cid = channel.getAttribute("id");
                if (cid != nullptr && id == cid) {
                    found = &channel;
                    break;
                }
            }
            if (found == nullptr) {
                add(out, C::ChannelInvalid, "Channel '" + id + "' not found", id);
                continue;
            }
            // A master channel is reported without skipping the address check, so both findings
            // can appear for one target.
            if (isMasterChannel(*found))
                add(out, C::ChannelIsMaster, "Channel '" + id + "' is a master channel, not a server", id);
            if (address > 0 && ioaUsedInChannel(address, *found, ownValueIds))
                add(out, C::IoaInUse, "IOA " + std::to_string(address) + " already in use in channel " + id, id, address);
        }
    }

    // 5. other stored web formulas
    if (address > 0 && !sidecarRoot.isEmpty() && haveTargets) {
        // This comparison uses the addresses recorded in the sidecar, so it also catches a formula
        // whose object does not stand in the channel.
        for (int i = 0, n = sidecarRoot.nChildNode("Formula"); i < n; ++i) {
            XMLNodeExt stored = sidecarRoot.GetChild("Formula", i);
            const int storedSeq = FromString<int>(stored.getAttribute("seq"));
            // The formula being replaced gives up its address, so keeping the same one in an edit
            // is no conflict.
            if (storedSeq == sequence) continue;
            const char* storedIoa = stored.getAttribute("ioaAddress");
            if (storedIoa == nullptr || FromString<int>(storedIoa) != address) continue;
            // Each matching pair of stored and requested channel gives a finding of its own, so a
            // clash in two channels is reported twice, once with each channel id.
            for (const auto& id : storedChannels(stored))
                for (const auto& element : *targets)
                    if (element.is_string() && element.get_ref<const std::string&>() == id)
                        add(out, C::IoaInUse,
                            "IOA " + std::to_string(address) + " already used by sidecar formula seq=" +
                                std::to_string(storedSeq) + " in channel " + id,
                            id, address);
        }
    }

    // 6. expression
    auto expression = spec.find("expression");
    if (expression == spec.end() || !expression->is_object()) {
        add(out, C::FieldInvalid, "Missing or invalid 'expression' field");
    } else {
        // The formulas stored so far (also those saved since the start) may be read; the one
        // this formula replaces is gone once it is saved.
        const FormulaGraph stored = storedFormulas(sidecarRoot, sequence);
        const std::string ownId = sequence >= 0 ? type + "_wf" + std::to_string(sequence) : std::string();
        // Its own output exists (it is being edited): a reference to it is the self-reference
        // found below, not an object that is missing.
        FormulaGraph known = stored;
        // Indexing the map inserts the id with an empty list, and its presence is all that
        // validateNode looks at. `stored` itself stays without it for the cycle search.
        if (!ownId.empty()) known[ownId];
        validateNode(*expression, type, device, channels, out, 1, &known);
        // A new formula has no id yet, so no formula can refer to it and a cycle is impossible.
        if (sequence >= 0) {
            std::vector<std::string> refs;
            collectRefs(*expression, refs);
            for (const auto& ref : refs)
                if (ref == ownId) add(out, C::SelfReference, "Formula references its own output " + ownId, ownId);
            // Through other formulas: each of them would wait for the other's result.
            FormulaGraph graph = stored;
            // The edited formula enters the graph with its new references; storedFormulas has left
            // the old ones out, which would otherwise show cycles that the edit removes.
            graph[ownId] = refs;
            const std::vector<std::string> cycle = findCycle(ownId, graph);
            // A direct self-reference gives [own, own], two entries, and is reported above. If
            // AI_wf3 reads AI_wf5 and that reads AI_wf3, the way has three entries and is reported
            // here.
            if (cycle.size() > 2)
                add(out, C::SelfReference,
                    "Formula cycle " + cycleText(cycle) + ": the formula would read its own output", ownId);
        }
    }

    // Texts the stored formula keeps as they stand.
    for (const char* name : {"comment", "created"}) {
        auto it = spec.find(name);
        if (it != spec.end() && !it->is_string())
            add(out, C::FieldInvalid, std::string("'") + name + "' must be a string", name);
    }

    // 7. numeric members
    static const char* const kNumeric[] = {"inputMin", "inputMax", "outputMin", "outputMax", "deadband", "delayMs"};
    for (const char* name : kNumeric) {
        auto it = spec.find(name);
        // A member that is present but null is reported too; leaving it out is the way to have no
        // value.
        if (it != spec.end() && !it->is_number())
            add(out, C::FieldInvalid, std::string("'") + name + "' must be a number", name);
    }
    // False for a missing member and for one of the wrong kind. The range checks are then skipped,
    // so a wrong kind is not reported a second time.
    auto number = [&spec](const char* name, double& value) {
        auto it = spec.find(name);
        if (it == spec.end() || !it->is_number()) return false;
        value = it->get<double>();
        return true;
    };
    double lo = 0, hi = 0, v = 0;
    // Needs both bounds; one alone is accepted. Written as !(lo < hi), it refuses equal bounds
    // too: 5 and 5 fail, 0 and 5 pass.
    if (number("inputMin", lo) && number("inputMax", hi) && !(lo < hi))
        add(out, C::FieldInvalid, "'inputMin' must be less than 'inputMax'", "inputMin");
    if (number("outputMin", lo) && number("outputMax", hi) && !(lo < hi))
        add(out, C::FieldInvalid, "'outputMin' must be less than 'outputMax'", "outputMin");
    if (number("deadband", v) && v < 0) add(out, C::FieldInvalid, "'deadband' must be >= 0", "deadband");
    if (number("delayMs", v) && v < 0) add(out, C::FieldInvalid, "'delayMs' must be >= 0", "delayMs");

    // 8. firstControl
    auto firstControl = spec.find("firstControl");
    if (firstControl != spec.end() && !firstControl->is_boolean())
        add(out, C::FieldInvalid, "'firstControl' must be a boolean", "firstControl");

    // 9. controlOutput
    auto control = spec.find("controlOutput");
    // An explicit null counts as no control output, so step 10 then refuses a boolean
    // "firstControl", even a false one.
    const bool haveControl = control != spec.end() && !control->is_null();
    if (haveControl) {
        if (!control->is_object()) {
            add(out, C::ControlOutputInvalid, "'controlOutput' must be an object");
        } else {
            const auto& co = *control;
            // An empty text is treated like a missing member and gives "is required" rather than
            // "not found".
            if (isNonEmptyStringMember(co, "objectRef")) {
                const auto& objectRef = co["objectRef"].get_ref<const std::string&>();
                if (!objectExists(objectRef, device, channels))
                    add(out, C::ControlOutputInvalid, "controlOutput.objectRef '" + objectRef + "' not found", objectRef);
            } else {
                add(out, C::ControlOutputInvalid, "controlOutput.objectRef is required");
            }
            const bool statusRef = isNonEmptyStringMember(co, "statusRef");
            // Either reference is enough, and an empty one does not count.
            if (!statusRef && !isNonEmptyStringMember(co, "filterRef"))
                add(out, C::ControlOutputInvalid, "controlOutput requires statusRef or filterRef");
            if (statusRef) {
                const auto& id = co["statusRef"].get_ref<const std::string&>();
                if (!objectExists(id, device, channels))
                    add(out, C::ControlOutputInvalid, "controlOutput.statusRef '" + id + "' not found", id);
            }
        }
    }

    // 10. firstControl without a control output
    if (firstControl != spec.end() && firstControl->is_boolean() && !haveControl)
        add(out, C::ControlOutputInvalid, "'firstControl' is only allowed when 'controlOutput' is set", "firstControl");

    // 11. number of formulas
    if (maxFormulas > 0 && !sidecarRoot.isEmpty()) {
        // A new formula adds one to the stored count, while an edit replaces one and adds none.
        // With a limit of 10 and 10 stored, a new one makes 11 and is refused, but an edit stays
        // at 10 and passes.
        int count = sidecarRoot.nChildNode("Formula") + (sequence < 0 ? 1 : 0);
        if (count > maxFormulas)
            add(out, C::TooManyFormulas, "Maximum of " + std::to_string(maxFormulas) + " formulas exceeded");
    }
    return out;
}

}  // namespace Gateway
