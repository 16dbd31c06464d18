/*
 * Compiles a JSON formula spec into XML elements. compile reads and checks the plain members, then
 * has buildFormulaElement make the formula and buildMirrorObject one object per target channel.
 * compileExpression walks the expression tree depth first: inner results reach outer expressions
 * through buffers, and the outermost result enters the filter chain through a Ref filter. The
 * parts are tied together only by id strings built from type, sequence and short channel name, so
 * a naming pattern must change everywhere it is built. The source patches gathered on the way name
 * the buffers that other objects have to fill; sourcePatchesOf recovers them from finished XML.
 */
#include "webformula/WebFormulaCompiler.h"

#include "runtime/JsonText.h"
#include "webformula/WebFormulaOperations.h"
#include "webformula/WebFormulaText.h"
#include "webformula/WebFormulaValidator.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace Gateway {

using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// Leaves value untouched when the member is missing or not a number; a JSON boolean does not count
// as a number here. Callers rely on the false result to skip optional settings.
bool numericMember(const json& spec, const char* name, double& value) {
    auto it = spec.find(name);
    if (it == spec.end() || !it->is_number()) return false;
    value = it->get<double>();
    return true;
}

// A number, or a boolean as 0 or 1; any other type raises the JSON type error.
double numberOrBool(const json& value) { return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>(); }

bool nonEmptyString(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Takes the engine's operation name, not the spec's. The four listed operations put all their
// operands under repeated "a" elements, so their number is not bound to the eight letters; others
// go by position, so the third operand of "if" becomes "c".
const char* argumentName(const std::string& op, std::size_t position) {
    static const char* const names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    if (op == "add" || op == "sub" || op == "and" || op == "or" || position >= 8) return "a";
    return names[position];
}

// Compares with the buffers already added to this formula, so the answer depends on each new
// Buffer element being added before the next id is chosen.
bool bufferTaken(const XMLNodeExt& formula, const std::string& id) {
    for (int i = 0, n = formula.nChildNode("Buffer"); i < n; ++i) {
        const char* existing = formula.GetChild("Buffer", i).getAttribute("id");
        if (existing != nullptr && id == existing) return true;
    }
    return false;
}

// The engine has no minimum and maximum: min(a, b) runs as if(lt(a, b), a, b) and
// max(a, b) as if(lt(a, b), b, a).
json engineNode(const json& node) {
    // Operations the table does not know, and those with an engine name of their own, pass through
    // unchanged. Only table entries without an engine name are rewritten.
    const std::string name = node.at("op").get<std::string>();
    const WebFormulaOperation* op = FindWebFormulaOperation(name);
    if (op == nullptr || op->engineName != nullptr) return node;
    const json& args = node.at("args");
    if (args.size() != 2) throw std::invalid_argument("operation '" + name + "' needs 2 arguments");
    // For the arguments 3 and 5, lt is true, so min takes the second operand of "if", 3, and max,
    // with the two swapped, takes 5. Each argument ends up in the tree twice, so a nested
    // operation in it is compiled twice, each time with its own buffers.
    json compare = {{"op", "lt"}, {"args", json::array({args[0], args[1]})}};
    const bool isMin = name == "min";
    return {{"op", "if"}, {"args", json::array({compare, isMin ? args[0] : args[1], isMin ? args[1] : args[0]})}};
}

// The engine computes each expression in the type its element names. The outermost one
// gives the formula's own type; an inner one, whose result only feeds another, a truth as a
// digital state and anything else as an analog value.
std::string intermediateType(const std::string& engineName) {
    // These are engine names, compared after the table lookup, not the names used in the spec.
    static const char* const truths[] = {"and", "or", "xor", "not", "lt", "gt", "le", "ge", "eq", "dbl"};
    for (const char* truth : truths)
        if (engineName == truth) return "DI";
    return "AI";
}

// The refs must equal the buffer ids buildMirrorObject declares: type AI, short name 2 and
// sequence 3 give AI_2_wf3_buf in both places. The filter is passed by value, yet the targets land
// in the caller's tree, because a copied node refers to the same element.
void addTargets(XMLNodeExt filter, const std::string& type, int sequence, const std::vector<std::string>& shortNames) {
    for (const auto& shortName : shortNames)
        filter.AddChild("Target").SetAttribute("ref", type + "_" + shortName + "_wf" + std::to_string(sequence) + "_buf");
}

// The "ioaAddress" number as an int, a fraction cut off as the JSON library's conversion does;
// a number outside int is refused before it is converted.
int ReadIoaAddress(const json& ioa) {
    // The bounds for fractions lie one outside int and are exclusive, since the cut comes later:
    // 2147483647.9 passes and becomes 2147483647, 2147483648.0 is refused. Unsigned is tested
    // before integer because the library also reports unsigned numbers as integers, and a very
    // large one would not fit int64_t.
    const bool inRange =
        ioa.is_number_float()      ? ioa.get<double>() > INT_MIN - 1.0 && ioa.get<double>() < INT_MAX + 1.0
        : ioa.is_number_unsigned() ? ioa.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)
        : ioa.is_number_integer()  ? ioa.get<int64_t>() >= INT_MIN && ioa.get<int64_t>() <= INT_MAX
                                   : true;  // anything else: the library's type error
    if (!inRange) throw std::invalid_argument("web formula ioaAddress " + libcpp::JsonText(ioa) + " is outside int");
    return ioa.get<int>();
}

}  // namespace

// The part after the last underscore, so "CH_A_12" gives "12". An id without an underscore, or
// ending in one, is returned whole, so the result is empty only for an empty id.
std::string WebFormulaCompiler::channelShortName(const std::string& channelId) {
    auto pos = channelId.rfind('_');
    if (pos == std::string::npos || pos + 1 == channelId.size()) return channelId;
    return channelId.substr(pos + 1);
}

// Looks through the device's own objects and those of each channel's devices, counting Object and
// Formula elements alike. The result is 0 when there are none, and never negative.
int WebFormulaCompiler::highestOldId(const XMLNodeExt& device, const std::vector<XMLNodeExt>& channels) {
    int highest = 0;
    auto scan = [&highest](const XMLNodeExt& objects) {
        for (const char* kind : {"Object", "Formula"})
            for (int i = 0, n = objects.nChildNode(kind); i < n; ++i)
                highest = std::max(highest, FromString<int>(objects.GetChild(kind, i).getAttribute("oldId")));
    };
    scan(device.GetChild("Objects"));
    for (const auto& channel : channels)
        for (int d = 0, n = channel.nChildNode("Device"); d < n; ++d) scan(channel.GetChild("Device", d).GetChild("Objects"));
    return highest;
}

// Adds the Expression elements of nested operations before the one that uses them. formula must
// already carry its type attribute and MxValue child, as the outermost expression reads both.
// counter and patches are shared through the whole recursion, which keeps the temporary buffer ids
// distinct and collects the sources of all levels.
void WebFormulaCompiler::compileExpression(const json& source, const std::string& formulaId,
                                           const std::string& resultFilterId, XMLNodeExt& formula,
                                           std::vector<CompiledFormula::SourcePatch>& patches, int& counter,
                                           bool isRoot, const std::string& resultBufferId) const {
    // Only operations get an Expression element; a reference or constant is written by the
    // operation that holds it as an argument.
    if (!source.is_object() || source.contains("ref") || source.contains("const")) return;
    const json node = engineNode(source);
    const std::string name = node.at("op").get<std::string>();
    const WebFormulaOperation* op = FindWebFormulaOperation(name);
    // min and max are already rewritten at this point, which matters because their table entries
    // have no engine name to copy. A name the table lacks is used as it stands.
    const std::string engineName = op != nullptr ? op->engineName : name;

    // One argument, classified in the first pass and written in the second. With no flag set it
    // yields no element but still takes up its position, so the letters of later arguments do not
    // shift.
    struct Item {
        bool isRef = false, isConst = false, isOp = false;
        std::string ref;
        double constValue = 0;
        std::string bufferId;
    };
    std::vector<Item> items;
    for (const auto& arg : node.at("args")) {
        Item item;
        if (arg.is_object() && arg.contains("ref") && arg["ref"].is_string()) {
            item.isRef = true;
            item.ref = arg["ref"].get<std::string>();
        } else if (arg.is_object() && arg.contains("const")) {
            item.isConst = true;
            item.constValue = numberOrBool(arg["const"]);
        } else if (arg.is_object() && arg.contains("op")) {
            item.isOp = true;
            // For formula AI_wf3 the first nested operation writes to AI_wf3_t1_buf, the next to
            // AI_wf3_t2_buf. The counter rises before the recursion, so deeper operations get
            // higher numbers.
            item.bufferId = formulaId + "_t" + std::to_string(++counter) + "_buf";
            formula.AddChild("Buffer").SetAttribute("id", item.bufferId);
            compileExpression(arg, formulaId, resultFilterId, formula, patches, counter, false, item.bufferId);
        }
        items.push_back(std::move(item));
    }

    // Created only after the loop above has compiled the nested operations; creating it earlier
    // would put the outer expression ahead of those that feed it.
    XMLNodeExt expression = formula.AddChild("Expression");
    const std::string resultType = isRoot ? std::string(formula.GetAttribute("type") ? formula.GetAttribute("type") : "")
                                          : intermediateType(engineName);
    if (!resultType.empty()) expression.SetAttribute("type", resultType);
    expression.AddChild("Operation").SetText(engineName);
    // An outermost running integral continues from the formula's value, which it names.
    const char* valueId = formula.GetChild("MxValue").GetAttribute("id");
    if (isRoot && engineName == "integral_zrb" && valueId != nullptr) expression.AddChild("MxValue").SetAttribute("id", valueId);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        const char* argName = argumentName(engineName, i);
        if (item.isRef) {
            // Each use of a source gets its own input buffer. If AI_wf3 reads AI_7 three times,
            // the ids are AI_wf3_AI_7_buf, AI_wf3_AI_7_1_buf and AI_wf3_AI_7_2_buf.
            std::string bufferId = formulaId + "_" + item.ref + "_buf";
            for (int k = 1; bufferTaken(formula, bufferId); ++k)
                bufferId = formulaId + "_" + item.ref + "_" + std::to_string(k) + "_buf";
            formula.AddChild("Buffer").SetAttribute("id", bufferId).AddChild("Depth").SetText("20");
            // The buffer stays unfed until the source object's filter chain gets a target for it;
            // this entry asks for that.
            patches.push_back({item.ref, bufferId});
            // sourcePatchesOf depends on this form: it finds the source by removing "_value"
            // again.
            expression.AddChild(argName).SetAttribute("value", item.ref + "_value").SetAttribute("buffer", bufferId);
        } else if (item.isConst) {
            expression.AddChild(argName).AddChild("MxValue").AddChild("Value").SetText(item.constValue);
        } else if (item.isOp) {
            // No value attribute here, which is how sourcePatchesOf tells an inner result from an
            // outside source.
            expression.AddChild(argName).SetAttribute("buffer", item.bufferId);
        }
    }
    if (isRoot) {
        expression.AddChild("Filter").SetAttribute("ref", resultFilterId).SetAttribute("class", "Ref");
    } else {
        expression.AddChild("Filter").SetAttribute("class", "AddToBuffer").AddChild("Target").SetAttribute("ref", resultBufferId);
    }
}

// Appends to patches without clearing it. The type, id and MxValue are set before
// compileExpression runs because it reads them back from the element.
XMLNodeExt WebFormulaCompiler::buildFormulaElement(const json& spec, int sequence, int oldId,
                                                   const std::vector<std::string>& shortNames,
                                                   std::vector<CompiledFormula::SourcePatch>& patches) const {
    const std::string type = spec.at("type").get<std::string>();
    const std::string formulaId = type + "_wf" + std::to_string(sequence);
    const std::string valueId = formulaId + "_value";
    const std::string filterId = formulaId + "_filter";
    const std::string comment = spec.contains("comment") ? spec["comment"].get<std::string>() : std::string();

    XMLNodeExt formula("<Formula/>");
    formula.SetAttribute("type", type).SetAttribute("id", formulaId).SetAttribute("oldId", oldId).SetAttribute("comment", comment);
    formula.AddChild("KVTN").SetText("0");
    formula.AddChild("MxValue").SetAttribute("id", valueId);
    formula.AddChild("NoCsvLog").SetText("true");
    formula.AddChild("NoMainLog").SetText("true");
    int counter = 0;
    compileExpression(spec.at("expression"), formulaId, filterId, formula, patches, counter, true, "");

    // The filter chain: each filter nests inside the one before; the first carries the id the
    // expression's Ref filter names.
    XMLNodeExt parent = formula;
    // Whichever filter comes first takes the id: Normalization when an input range is given, else
    // Scale, else UpdateValue. As UpdateValue is added for every formula, the expression's Ref has
    // a filter to name.
    bool first = true;
    auto addFilter = [&](const char* cls) {
        XMLNodeExt filter = parent.AddChild("Filter");
        filter.SetAttribute("class", cls);
        if (first) filter.SetAttribute("id", filterId);
        first = false;
        parent = filter;
        return filter;
    };
    double lo = 0, hi = 0;
    // A range counts only when both ends are numbers, and 0 to 0 stands for no range. The order of
    // the blocks from here on is the order in which a result passes the filters.
    if (numericMember(spec, "inputMin", lo) && numericMember(spec, "inputMax", hi) && !(lo == 0 && hi == 0)) {
        XMLNodeExt f = addFilter("Normalization");
        f.AddChild("Min").SetText(fixed6(lo));
        f.AddChild("Max").SetText(fixed6(hi));
        f.AddChild("To").SetText("0...1");
    }
    if (numericMember(spec, "outputMin", lo) && numericMember(spec, "outputMax", hi) && !(lo == 0 && hi == 0)) {
        XMLNodeExt f = addFilter("Scale");
        f.AddChild("Min").SetText(fixed6(lo));
        f.AddChild("Max").SetText(fixed6(hi));
    }
    // Placed after scaling but ahead of Change, Deadband and Stable, so the formula's own value is
    // updated even when those hold a result back from the mirrors.
    addFilter("UpdateValue").AddChild("Target").SetAttribute("ref", valueId);
    addFilter("Change");
    double deadband = 0;
    if (numericMember(spec, "deadband", deadband) && deadband != 0) {
        // A legacy deadband over the scale 0..100 holds back changes below the amount itself.
        XMLNodeExt f = addFilter("Deadband");
        f.AddChild("Type").SetText("Legacy");
        f.AddChild("Scale").SetAttribute("min", "0").SetAttribute("max", "100");
        f.AddChild("Threshold").SetAttribute("db1", fixed6(deadband)).SetAttribute("db2", "0");
    }
    double delay = 0;
    if (numericMember(spec, "delayMs", delay) && delay > 0) {
        // Rounds to whole milliseconds, so 0.4 still adds the filter with a time of 0. A number
        // too large for long long has no defined rounding and may come out negative; that is
        // written as 0.
        long long ms = std::llround(delay);
        XMLNodeExt f = addFilter("Stable");
        f.AddChild("Time").SetAttribute("unit", "milliSecond").SetText(ms < 0 ? 0LL : ms);
    }

    auto control = spec.find("controlOutput");
    if (control != spec.end() && control->is_object()) {
        const std::string objectRef = control->at("objectRef").get<std::string>();
        // Only the prefix "AO_" selects the analog name; any other reference gets "DO" in the
        // response id. renameControlResponse in the injection code applies the same test and must
        // stay in step.
        const bool isAo = objectRef.size() > 2 && objectRef.compare(0, 3, "AO_") == 0;
        const std::string responseId = formulaId + "_" + (isAo ? "AO" : "DO") + "_response1";
        // The Proxy gets two sibling filters, so the result goes both to the output controller and
        // to the mirror buffers, instead of the mirrors waiting behind the controller.
        XMLNodeExt proxy = addFilter("Proxy");
        XMLNodeExt controller = proxy.AddChild("Filter");
        controller.SetAttribute("class", "OutputController");
        controller.AddChild("Count").SetText("1");
        controller.AddChild("Retry").SetAttribute("unit", "second").SetText("5");
        auto fc = spec.find("firstControl");
        controller.AddChild("FirstControl").SetText(fc != spec.end() && fc->is_boolean() && fc->get<bool>() ? "true" : "false");
        // The controller reads the same buffer its Response filter fills; the buffer itself is
        // declared on the formula further down.
        controller.AddChild("Buffer").SetAttribute("ref", responseId);
        controller.AddChild("Response").AddChild("Filter").SetAttribute("class", "AddToBuffer").AddChild("Target").SetAttribute("ref", responseId);
        // filterRef wins when both are given, and an empty string counts as absent.
        if (nonEmptyString(*control, "filterRef")) {
            controller.AddChild("Filter").SetAttribute("class", "Ref").SetAttribute("ref", (*control)["filterRef"].get<std::string>());
        } else if (nonEmptyString(*control, "statusRef")) {
            XMLNodeExt assert = controller.AddChild("Filter");
            assert.SetAttribute("class", "Assert");
            assert.AddChild("Ref").SetText((*control)["statusRef"].get<std::string>() + "_value");
            // This buffer belongs to the controlled object and is not created here, so objectRef
            // must name an object with a buffer called by its id plus "_buf".
            assert.AddChild("Filter").SetAttribute("class", "AddToBuffer").AddChild("Target").SetAttribute("ref", objectRef + "_buf");
        }
        XMLNodeExt toMirrors = proxy.AddChild("Filter");
        toMirrors.SetAttribute("class", "AddToBuffer");
        addTargets(toMirrors, type, sequence, shortNames);
        formula.AddChild("Buffer").SetAttribute("id", responseId).AddChild("Depth").SetText("10");
    } else {
        // Without a control output the mirrors are fed by the last filter of the chain itself.
        // With no target channels the filter stays, without targets.
        addTargets(addFilter("AddToBuffer"), type, sequence, shortNames);
    }
    return formula;
}

// Builds a detached element; the caller places it under the channel's device.
XMLNodeExt WebFormulaCompiler::buildMirrorObject(const std::string& type, const std::string& subType, int sequence,
                                                 int oldId, int ioaAddress, const std::string& valueId,
                                                 const std::string& shortName, const std::string& comment) const {
    // The id, with "_buf" added, must match the target addTargets writes, or the formula's results
    // miss this object.
    const std::string id = type + "_" + shortName + "_wf" + std::to_string(sequence);
    XMLNodeExt object("<Object/>");
    object.SetAttribute("type", type).SetAttribute("id", id).SetAttribute("oldId", oldId).SetAttribute("comment", comment);
    object.AddChild("Address").SetText(ioaAddress);
    object.AddChild("Buffer").SetAttribute("id", id + "_buf").AddChild("Depth").SetText("5");
    object.AddChild("NoCsvLog").SetText("true");
    object.AddChild("NoMainLog").SetText("true");
    // Refers to the formula's value by id instead of declaring one, so the mirror and the formula
    // share a single value.
    object.AddChild("MxValue").SetAttribute("ref", valueId);
    object.AddChild("SubType").SetText(subType);
    return object;
}

// Members are read before any XML is built, and a failure throws, so the caller gets a whole
// result or none.
CompiledFormula WebFormulaCompiler::compile(const json& spec, int sequence, int oldId) const {
    const std::string type = spec.at("type").get<std::string>();
    const std::string subType = spec.at("subType").get<std::string>();
    const json& ioa = spec.at("ioaAddress");
    // A boolean address is taken as 1 or 0, as numberOrBool does for constants.
    const int address = ioa.is_boolean() ? (ioa.get<bool>() ? 1 : 0) : ReadIoaAddress(ioa);
    const std::string comment = spec.contains("comment") ? spec["comment"].get<std::string>() : std::string();
    if (!spec.contains("expression")) throw std::invalid_argument("web formula without expression");

    std::vector<std::string> channelIds, shortNames;
    auto targets = spec.find("targetChannels");
    // A missing or non-array targetChannels gives a formula without mirrors, while an element that
    // is not a string throws.
    if (targets != spec.end() && targets->is_array())
        for (const auto& element : *targets) {
            channelIds.push_back(element.get<std::string>());
            shortNames.push_back(channelShortName(channelIds.back()));
        }

    CompiledFormula result;
    // Must be the same id buildFormulaElement gives the MxValue element, since the mirrors refer
    // to it.
    const std::string valueId = type + "_wf" + std::to_string(sequence) + "_value";
    result.formula = buildFormulaElement(spec, sequence, oldId, shortNames, result.sourcePatches);
    // channelIds and shortNames were filled in step, so one index serves both.
    for (std::size_t i = 0; i < channelIds.size(); ++i)
        result.mirrors.push_back(
            {channelIds[i], buildMirrorObject(type, subType, sequence, oldId, address, valueId, shortNames[i], comment)});
    return result;
}

// Works from the XML alone, so it also serves formulas loaded from storage, where the spec is
// gone.
std::vector<CompiledFormula::SourcePatch> WebFormulaCompiler::sourcePatchesOf(const XMLNodeExt& formula) {
    static const std::string suffix = "_value";
    std::vector<CompiledFormula::SourcePatch> patches;
    for (int e = 0, ne = formula.nChildNode("Expression"); e < ne; ++e) {
        XMLNodeExt expression = formula.GetChild("Expression", e);
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
            // A letter can occur several times: an add with three operands has three "a" elements.
            for (int i = 0, n = expression.nChildNode(name); i < n; ++i) {
                XMLNodeExt argument = expression.GetChild(name, i);
                std::string value = text(argument.GetAttribute("value"));
                const std::string buffer = text(argument.GetAttribute("buffer"));
                // Skips constants, which carry neither attribute, and inner results, which name
                // only a buffer.
                if (value.empty() || buffer.empty()) continue;
                // "AI_7_value" becomes "AI_7". A value without the suffix, or consisting of
                // nothing else, is kept whole, so the source id is never empty.
                if (value.size() > suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0)
                    value.erase(value.size() - suffix.size());
                patches.push_back({value, buffer});
            }
        }
    }
    return patches;
}

}  // namespace Gateway
