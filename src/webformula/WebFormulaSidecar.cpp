/*
 * Keeps the formulas in an XML document in memory and writes that document back to its file after
 * a change. load must succeed first, since the other methods reach the formulas through the parsed
 * document. Saving runs from validation through compiling to filling in attributes, and only then
 * touches the document, so a refused or failed formula leaves it as it was. The root's nextSeq
 * attribute is the counter behind new sequence numbers and is written along with the formulas.
 */
#include "webformula/WebFormulaSidecar.h"

#include "runtime/JsonNumber.h"
#include "webformula/WebFormulaText.h"
#include "xmlconfig/XmlNode.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace Gateway {

// Only a JSON integer counts as a number: 5.0 and "5" both give -1, as if there were none. A
// written -1 does not, because it is an integer out of range and raises the error.
int requestedFormulaSeq(const nlohmann::json& record) {
    if (!record.is_object()) return -1;
    const auto it = record.find("seq");
    if (it == record.end() || !it->is_number_integer()) return -1;
    return static_cast<int>(libcpp::JsonWholeNumber(*it, "seq", 0, kMaxFormulaSeq));
}

using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

// nextSeq starts at 1, so the first formula saved without a number of its own becomes number 1.
const char* const kEmptyFile =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<WebFormulas version=\"2\" nextSeq=\"1\">\n</WebFormulas>\n";

log4cxx::LoggerPtr logger() { return log4cxx::Logger::getLogger("WebFormulaSidecar"); }

// Streaming a path puts it in double quotes, which keeps blanks in it visible in the log.
std::string quoted(const std::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

bool writeEmptyFile(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return false;
    out << kEmptyFile;
    // Closed before the check, because buffered text may reach the disk only now and a full disk
    // would show up here.
    out.close();
    return static_cast<bool>(out);
}

// "<path>.bad-<UTC time>", with a counter when that name is taken.
std::filesystem::path badName(const std::filesystem::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The format yields 16 characters and the closing null, well within 32.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path bad = path.string() + ".bad-" + stamp;
    for (int k = 1; std::filesystem::exists(bad); ++k) bad = path.string() + ".bad-" + stamp + "-" + std::to_string(k);
    return bad;
}

int seqOf(const XMLNodeExt& formula) { return FromString<int>(formula.GetAttribute("seq")); }

}  // namespace

WebFormulaSidecar::WebFormulaSidecar(std::filesystem::path path) : path_(std::move(path)) {}

bool WebFormulaSidecar::load() {
    loaded_ = false;
    if (!std::filesystem::exists(path_) && !writeEmptyFile(path_)) {
        LOG4CXX_ERROR(logger(), "Cannot create sidecar file: " << quoted(path_));
        return false;
    }
    XMLResults results;
    document_ = XMLNode::parseFile(path_.c_str(), nullptr, &results);
    if (results.error != eXMLErrorNone) {
        LOG4CXX_ERROR(logger(), "Parse error in sidecar file: " << quoted(path_) << "  recreating empty file");
        // The unreadable file is kept for whoever can mend it; its formulas are not lost.
        const std::filesystem::path bad = badName(path_);
        // With an error code, rename reports a failure instead of throwing, and loading goes on.
        std::error_code ec;
        std::filesystem::rename(path_, bad, ec);
        if (ec) {
            LOG4CXX_ERROR(logger(), "Cannot keep the unreadable sidecar file as " << quoted(bad) << ": " << ec.message());
        } else {
            LOG4CXX_ERROR(logger(), "The unreadable sidecar file is kept as " << quoted(bad));
        }
        // If the empty file can't be written, the document becomes the empty node and load returns
        // false.
        document_ = writeEmptyFile(path_) ? XMLNodeExt(XMLNode::parseFile(path_.c_str())) : XMLNodeExt();
    }
    loaded_ = !document_.isEmpty();
    return loaded_;
}

// Without a WebFormulas child, the document node itself is taken as the root. The result refers to
// the document's own element: attributes set through it are what flush writes.
XMLNodeExt WebFormulaSidecar::formulasRoot() const {
    if (document_.isEmpty()) return XMLNodeExt();
    XMLNodeExt root = document_.GetChild("WebFormulas");
    return root.isEmpty() ? document_ : root;
}

bool WebFormulaSidecar::flush() const {
    if (document_.isEmpty()) return false;
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and readers don't meet a half-written file under the real name.
    const std::string tmp = path_.string() + ".tmp";
    // Byte order mark and a declaration, whether or not the document carries one.
    std::string content = "\xEF\xBB\xBF";
    bool declared = false;
    for (int i = 0, n = document_.nChildNode(); i < n && !declared; ++i) declared = document_.getChildNode(i).isDeclaration();
    // Added only when neither the document nor a child of it is a declaration, since XML allows
    // just one.
    if (!declared && !document_.isDeclaration()) content += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    content += document_.createXMLString(1);
    if (writeFileAtomically(tmp.c_str(), content) != eXMLErrorNone) {
        LOG4CXX_ERROR(logger(), "Failed to write sidecar tmp file: " << tmp);
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) {
        LOG4CXX_ERROR(logger(), "Failed to rename sidecar tmp  final: " << tmp << "  " << quoted(path_));
        return false;
    }
    return true;
}

// A missing root or attribute, or a value below 1, counts as 1, whereas nextSeq gives 0 when the
// attribute is missing.
int WebFormulaSidecar::peekSeq() const {
    XMLNodeExt root = formulasRoot();
    const char* text = root.isEmpty() ? nullptr : root.GetAttribute("nextSeq");
    const int value = text == nullptr ? 1 : FromString<int>(text);
    return value < 1 ? 1 : value;
}

// With nextSeq at 7 this returns 7 and leaves 8. The file keeps the old value until the next
// flush.
int WebFormulaSidecar::allocateSeq() {
    const int seq = peekSeq();
    XMLNodeExt root = formulasRoot();
    if (!root.isEmpty()) root.SetAttribute("nextSeq", seq + 1);
    return seq;
}

int WebFormulaSidecar::nextSeq() const {
    XMLNodeExt root = formulasRoot();
    return root.isEmpty() ? 0 : FromString<int>(root.GetAttribute("nextSeq"));
}

XMLNodeExt WebFormulaSidecar::findFormula(int seq) const {
    XMLNodeExt root = formulasRoot();
    for (int i = 0, n = root.nChildNode("Formula"); i < n; ++i) {
        XMLNodeExt formula = root.GetChild("Formula", i);
        if (seqOf(formula) == seq) return formula;
    }
    return XMLNodeExt();
}

bool WebFormulaSidecar::removeFormula(int seq) {
    XMLNodeExt formula = findFormula(seq);
    if (formula.isEmpty()) return false;
    formula.deleteNodeContent();
    flush();
    return true;
}

// Steps that can throw, such as compile and the JSON conversions, come before the first change to
// the document and to seq. Keep new ones above that point too.
std::vector<WebFormulaError> WebFormulaSidecar::saveFormula(const json& spec, XMLNodeExt& device,
                                                            std::vector<XMLNodeExt>& channels, int maxFormulas,
                                                            int& seq) {
    const int requested = requestedFormulaSeq(spec);
    XMLNodeExt root = formulasRoot();
    std::vector<WebFormulaError> findings = validator_.validate(spec, device, channels, root, requested, maxFormulas);
    if (!findings.empty()) return findings;

    // The new id must be above those in the setup and those of stored formulas: with 40 the
    // highest in one and 43 in the other, it becomes 44.
    int highest = WebFormulaCompiler::highestOldId(device, channels);
    for (int i = 0, n = root.nChildNode("Formula"); i < n; ++i)
        highest = std::max(highest, FromString<int>(root.GetChild("Formula", i).GetAttribute("oldId")));
    int oldId = highest + 1;
    // The number is taken only once the formula is built: a formula that fails to build takes
    // none.
    XMLNodeExt replaced = requested < 0 ? XMLNodeExt() : findFormula(requested);
    const int number = requested < 0 ? peekSeq() : requested;
    // A replaced formula keeps its stored id, provided it isn't negative. A requested number that
    // matches no stored formula gets the new id.
    if (!replaced.isEmpty()) {
        const int stored = FromString<int>(replaced.GetAttribute("oldId"));
        if (stored >= 0) oldId = stored;
    }

    XMLNodeExt element = compiler_.compile(spec, number, oldId).formula;
    const json& ioa = spec.at("ioaAddress");
    element.SetAttribute("seq", number);
    element.SetAttribute("ioaAddress", ioa.is_boolean() ? (ioa.get<bool>() ? 1 : 0) : ioa.get<int>());
    element.SetAttribute("subType", spec.at("subType").get<std::string>());
    element.SetAttribute("created", spec.contains("created") ? spec["created"].get<std::string>() : std::string());
    // Ids are joined with commas, "3" and "5" as "3,5", and formulaToJson splits them again.
    std::string targets;
    auto channelList = spec.find("targetChannels");
    if (channelList != spec.end() && channelList->is_array())
        for (const auto& id : *channelList) targets += (targets.empty() ? "" : ",") + id.get<std::string>();
    element.SetAttribute("targetChannels", targets);
    auto control = spec.find("controlOutput");
    if (control != spec.end() && control->is_object()) {
        element.SetAttribute("controlObjectRef", control->at("objectRef").get<std::string>());
        for (const auto& [member, attribute] : {std::pair{"statusRef", "controlStatusRef"}, {"filterRef", "controlFilterRef"}}) {
            auto it = control->find(member);
            if (it != control->end() && it->is_string()) element.SetAttribute(attribute, it->get<std::string>());
        }
    }
    // Kept as attributes so that formulaToJson can fall back on them where no filter supplies the
    // value. A setting that is absent or no number gets no attribute.
    for (const char* name : {"inputMin", "inputMax", "outputMin", "outputMax", "deadband", "delayMs"}) {
        auto it = spec.find(name);
        if (it != spec.end() && it->is_number()) element.SetAttribute(name, fixed6(it->get<double>()));
    }
    auto first = spec.find("firstControl");
    if (first != spec.end() && first->is_boolean()) element.SetAttribute("firstControl", first->get<bool>() ? "true" : "false");

    // With nextSeq at 5, a new formula takes 5 and leaves 6; an unused requested 9 moves it to 10,
    // and a requested 3 leaves it at 5. The largest allowed number plus one is 2147483647, which
    // still fits an int.
    if (requested < 0) {
        allocateSeq();
    } else if (replaced.isEmpty() && !root.isEmpty() && requested >= peekSeq()) {
        // A number taken over from the editor is never handed out again.
        root.SetAttribute("nextSeq", requested + 1);
    }
    seq = number;
    // The old element goes before the new one is added, as findFormula stops at the first match
    // and two with one number would hide one of them.
    if (!replaced.isEmpty()) replaced.deleteNodeContent();
    root.AddChild(element);
    flush();
    return {};
}

}  // namespace Gateway
