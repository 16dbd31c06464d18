// The stored formulas as the editor's JSON records, rebuilt from their stored elements.
#include "webformula/WebFormulaSidecar.h"

#include "webformula/WebFormulaText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <vector>
#include <string>

namespace Gateway {

using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// A decimal floating-point number; false when the text is empty or does not start with one.
bool readNumber(const char* value, double& number) {
    // strtod skips leading blanks and stops at the first character it can't use, so "12.5x" reads
    // as 12.5. On failure number keeps the value it had.
    if (value == nullptr || *value == '\0') return false;
    char* end = nullptr;
    const double parsed = std::strtod(value, &end);
    if (end == value) return false;
    number = parsed;
    return true;
}

// The first value set for a key wins, which lets formulaToJson offer the filters' values first and
// the formula's own attributes afterwards. Text that is no number leaves the key out of the
// record.
void setNumber(json& record, const char* key, const char* value) {
    double number = 0;
    if (!record.contains(key) && readNumber(value, number)) record[key] = number;
}

// A constant's text as the standard conversion reads it: an error when it is no number.
double constantOf(const std::string& value) { return std::stod(value); }

// Declared ahead because convert and argumentNode call each other for nested expressions.
json convert(const XMLNodeExt& expression, const std::map<std::string, XMLNodeExt>& fillers,
             std::vector<XMLNodeExt>& open);

// Tries the places an argument can come from in a fixed order: objectRef, value, buffer, constant,
// MxValue, nested Expression. The first one filled decides. When present comes back false, the
// returned null is only a filler and convert leaves the argument out.
json argumentNode(const XMLNodeExt& argument, const std::map<std::string, XMLNodeExt>& fillers,
                  std::vector<XMLNodeExt>& open, bool& present) {
    static const std::string suffix = "_value";
    present = true;
    const std::string objectRef = text(argument.GetAttribute("objectRef"));
    if (!objectRef.empty()) return {{"ref", objectRef}};
    std::string value = text(argument.GetAttribute("value"));
    if (!value.empty()) {
        // The suffix is cut only from longer text: "tag7_value" becomes the reference "tag7",
        // while a bare "_value" stays as it is.
        if (value.size() > suffix.size() && value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0)
            value.erase(value.size() - suffix.size());
        return {{"ref", value}};
    }
    const std::string buffer = text(argument.GetAttribute("buffer"));
    if (!buffer.empty()) {
        auto it = fillers.find(buffer);
        // A hand-edited file can feed an expression from itself: such an argument is dropped.
        const bool looping = it != fillers.end() && std::find(open.begin(), open.end(), it->second) != open.end();
        // The expression that fills the buffer is converted in place, so a link through a buffer
        // becomes an ordinary nested node. A buffer that no expression fills is dropped like a
        // looping one.
        if (it != fillers.end() && !looping) return convert(it->second, fillers, open);
        present = false;
        return nullptr;
    }
    const std::string constant = text(argument.GetAttribute("constant"));
    if (!constant.empty()) return {{"const", constantOf(constant)}};
    XMLNodeExt mxValue = argument.GetChild("MxValue");
    if (mxValue.isEmpty()) {
        XMLNodeExt nested = argument.GetChild("Expression");
        if (!nested.isEmpty()) return convert(nested, fillers, open);
        present = false;
        return nullptr;
    }
    const std::string constantText = text(mxValue.GetChild("Value").GetText());
    if (!constantText.empty()) return {{"const", constantOf(constantText)}};
    present = false;
    return nullptr;
}

json convert(const XMLNodeExt& expression, const std::map<std::string, XMLNodeExt>& fillers,
             std::vector<XMLNodeExt>& open) {
    XMLNodeExt operation = expression.GetChild("Operation");
    // Returns before the push, so each push on open is matched by the pop at the end.
    if (operation.isEmpty()) return nullptr;
    // A hand-edited file can feed an expression from itself: such an argument is dropped.
    open.push_back(expression);
    json node = {{"op", text(operation.GetText())}, {"args", json::array()}};
    // Arguments are ordered by letter, not by their place in the file, and repeated letters keep
    // their file order: elements b, a, b give a, b, b. The order carries meaning, as in "sub",
    // which takes the rest from the first argument.
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        for (int i = 0, n = expression.nChildNode(name); i < n; ++i) {
            bool present = false;
            json arg = argumentNode(expression.GetChild(name, i), fillers, open, present);
            if (present) node["args"].push_back(std::move(arg));
        }
    }
    // open holds just the path from the top expression down to here. Without the pop, a buffer
    // read by two sibling arguments would be taken for a loop the second time.
    open.pop_back();
    return node;
}

}  // namespace

// Each call starts with an empty path, so the loop check covers one formula's tree. fillers maps a
// buffer id to the expression that writes it.
json WebFormulaSidecar::expressionToJson(const XMLNodeExt& expression, const std::map<std::string, XMLNodeExt>& fillers) {
    std::vector<XMLNodeExt> open;
    return convert(expression, fillers, open);
}

json WebFormulaSidecar::formulaToJson(const XMLNodeExt& formula) {
    json record = json::object();
    record["seq"] = FromString<int>(formula.GetAttribute("seq"));
    record["type"] = text(formula.GetAttribute("type"));
    record["ioaAddress"] = FromString<int>(formula.GetAttribute("ioaAddress"));
    for (const char* key : {"subType", "comment", "created"}) record[key] = text(formula.GetAttribute(key));

    json channels = json::array();
    const std::string targets = text(formula.GetAttribute("targetChannels"));
    if (!targets.empty()) {
        // Empty pieces are skipped: "3,,5" gives "3" and "5". The last piece ends at the text's
        // size, which moves start one past it and ends the loop.
        for (std::size_t start = 0; start <= targets.size();) {
            std::size_t end = targets.find(',', start);
            if (end == std::string::npos) end = targets.size();
            if (end > start) channels.push_back(targets.substr(start, end - start));
            start = end + 1;
        }
    } else {
        // Without the attribute, the channels are read from a TargetChannels child, one Channel
        // element per id.
        XMLNodeExt list = formula.GetChild("TargetChannels");
        for (int i = 0, n = list.nChildNode("Channel"); i < n; ++i) channels.push_back(text(list.GetChild("Channel", i).GetAttribute("id")));
    }
    record["targetChannels"] = channels;

    const std::string objectRef = text(formula.GetAttribute("controlObjectRef"));
    // An object reference alone does not count as a control output; a status or filter reference
    // must go with it. Otherwise the key is still there, holding null.
    const bool controlled = !objectRef.empty() && (!text(formula.GetAttribute("controlStatusRef")).empty() ||
                                                   !text(formula.GetAttribute("controlFilterRef")).empty());
    record["controlOutput"] = controlled ? json(objectRef) : json(nullptr);

    // What the filters hold is read first and takes precedence; the attributes read further down
    // only fill the gaps.
    XMLNodeExt normalization = findFilterByClass(formula, "Normalization");
    if (!normalization.isEmpty()) {
        setNumber(record, "inputMin", normalization.GetChild("Min").GetText());
        setNumber(record, "inputMax", normalization.GetChild("Max").GetText());
    }
    XMLNodeExt scale = findFilterByClass(formula, "Scale");
    if (!scale.isEmpty()) {
        setNumber(record, "outputMin", scale.GetChild("Min").GetText());
        setNumber(record, "outputMax", scale.GetChild("Max").GetText());
    }
    XMLNodeExt deadband = findFilterByClass(formula, "Deadband");
    if (!deadband.isEmpty()) setNumber(record, "deadband", deadband.GetChild("Threshold").GetAttribute("db1"));
    XMLNodeExt stable = findFilterByClass(formula, "Stable");
    if (!stable.isEmpty()) {
        const char* time = stable.GetChild("Time").GetText();
        if (time != nullptr && *time != '\0') {
            errno = 0;
            char* end = nullptr;
            const long ms = std::strtol(time, &end, 10);
            // long can be wider than int, so the range is checked before the cast. "250ms" gives
            // 250; text without leading digits or out of range leaves delayMs unset, and the
            // attribute may still supply it.
            if (end != time && errno != ERANGE && ms >= INT_MIN && ms <= INT_MAX) record["delayMs"] = static_cast<int>(ms);
        }
    }
    XMLNodeExt controller = findFilterByClass(formula, "OutputController");
    if (!controller.isEmpty() && !controller.GetChild("FirstControl").isEmpty())
        record["firstControl"] = isTrueText(text(controller.GetChild("FirstControl").GetText()));

    for (const char* key : {"inputMin", "inputMax", "outputMin", "outputMax", "deadband"}) setNumber(record, key, formula.GetAttribute(key));
    double delay = 0;
    // Read as a floating-point number and cut to a whole one: "250.9" gives 250.
    if (!record.contains("delayMs") && readNumber(formula.GetAttribute("delayMs"), delay)) record["delayMs"] = static_cast<int>(delay);
    const std::string first = text(formula.GetAttribute("firstControl"));
    if (!record.contains("firstControl") && !first.empty()) record["firstControl"] = isTrueText(first);

    // The buffers are gathered in a full pass before anything is converted, since an expression
    // may read a buffer that a later one fills. If two fill the same buffer, the later one is
    // kept; the same goes for two "Ref" expressions.
    std::map<std::string, XMLNodeExt> fillers;
    XMLNodeExt top;
    const int expressions = formula.nChildNode("Expression");
    for (int i = 0; i < expressions; ++i) {
        XMLNodeExt expression = formula.GetChild("Expression", i);
        XMLNodeExt filter = expression.GetChild("Filter");
        const std::string cls = text(filter.GetAttribute("class"));
        const std::string ref = text(filter.GetChild("Target").GetAttribute("ref"));
        if (cls == "AddToBuffer" && !ref.empty()) fillers[ref] = expression;
        if (cls == "Ref") top = expression;
    }
    // Without a "Ref" expression the first one serves as the top. A formula with no Expression
    // gets no "expression" key.
    if (top.isEmpty() && expressions > 0) top = formula.GetChild("Expression", 0);
    if (!top.isEmpty()) record["expression"] = expressionToJson(top, fillers);
    return record;
}

json WebFormulaSidecar::listFormulas() const {
    json list = json::array();
    XMLNodeExt root = formulasRoot();
    for (int i = 0, n = root.nChildNode("Formula"); i < n; ++i) list.push_back(formulaToJson(root.GetChild("Formula", i)));
    return list;
}

}  // namespace Gateway
