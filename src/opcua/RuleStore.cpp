// The rules file of an OPC UA server ("rules-<protocol id>.xml"): one Rule element per rule a
// client added, with its kind, the moment it was first added and its arguments, so that the
// rules apply again at the next start.
#include "opcua/LayoutFile.h"
#include "opcua/ServerContext.h"
#include "opcua/Sunset.h"
#include "xmlconfig/Convert.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace Gateway::Protocol::OpcUa::ServerDetail {

namespace {

// Stands in for a document that is not there, so the other methods find a root to add rules to.
constexpr const char* kEmptyRules = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Rules/>";

// The whole text as a decimal number; XmlConfig::ConversionError otherwise.
int64_t Number(const char* text) {
    // A missing attribute or text arrives here as null and is reported like any other text that
    // does not convert.
    if (text == nullptr) throw XmlConfig::ConversionError("NULL string");
    // strtoll sets errno on overflow but does not reset it on success, so an older ERANGE would be
    // taken for this number's.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    while (end != nullptr && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    // "12" and "12 " give 12; "12x", a text without digits and a number beyond 64 bits throw.
    if (end == text || end == nullptr || *end != '\0' || errno == ERANGE)
        throw XmlConfig::ConversionError(std::string(text) + ": type conversion failed");
    return value;
}

}  // namespace

void serverContext::LoadRules() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    rulesDoc = LoadKeptDocument(rulesPath, kEmptyRules,
                                {"Rules file", "its rules are not applied", "rules added are not kept"}, GetLogger());
}

// Like FindRule and SaveRules it takes no lock and expects the caller to hold rulesMutex; the
// mutex is not recursive, so locking again here would block.
XmlConfig::XMLNodeExt serverContext::RulesRoot() {
    if (rulesDoc.isEmpty()) rulesDoc = XmlConfig::XMLNodeExt(XMLNode::parseString(kEmptyRules));
    const char* name = rulesDoc.getName();
    // The document can be the "Rules" element itself or a node around it; in the second case the
    // element is looked up and created if absent.
    if (name != nullptr && std::string(name) == "Rules") return rulesDoc;
    XmlConfig::XMLNodeExt root = rulesDoc.GetChild("Rules");
    if (root.isEmpty()) root = rulesDoc.AddChild("Rules");
    return root;
}

// Walks the rules in file order and returns the first with this id, or an empty node when the list
// ends. Ids are compared as text.
XmlConfig::XMLNodeExt serverContext::FindRule(uint32_t ruleId) {
    const std::string id = std::to_string(ruleId);
    const XmlConfig::XMLNodeExt root = RulesRoot();
    for (int i = 0;; ++i) {
        XmlConfig::XMLNodeExt rule = root.GetChild("Rule", i);
        if (rule.isEmpty()) return rule;
        const char* text = rule.GetAttribute("id");
        if (text != nullptr && id == text) return rule;
    }
}

void serverContext::SaveRules() {
    // A failed write is only logged. The change stays in memory and is written with the next save
    // that works.
    if (rulesDoc.writeToFile(rulesPath.c_str(), "utf-8") != eXMLErrorNone)
        LOG4CXX_ERROR(GetLogger(), "Rules file " << rulesPath.string() << " cannot be written");
}

int serverContext::RuleCount() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    return RulesRoot().nChildNode("Rule");
}

uint32_t serverContext::RuleIdAt(int index) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    // Throws a ConversionError when the id is missing or not a number, which InitRules catches for
    // each rule.
    return static_cast<uint32_t>(Number(RulesRoot().GetChild("Rule", index).GetAttribute("id")));
}

bool serverContext::HasRule(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    return !FindRule(ruleId).isEmpty();
}

std::string serverContext::RuleType(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    const char* type = FindRule(ruleId).GetAttribute("type");
    return type == nullptr ? std::string() : std::string(type);
}

int serverContext::RuleArgCount(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    const XmlConfig::XMLNodeExt rule = FindRule(ruleId);
    if (rule.isEmpty()) return 0;
    return static_cast<int>(Number(rule.GetChild("Arguments").GetAttribute("size")));
}

bool serverContext::RuleArgs(uint32_t ruleId, std::vector<int64_t>& out, int max) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    out.clear();
    const XmlConfig::XMLNodeExt rule = FindRule(ruleId);
    if (rule.isEmpty()) return false;
    const XmlConfig::XMLNodeExt arguments = rule.GetChild("Arguments");
    for (int i = 0; i < max; ++i) {
        const XmlConfig::XMLNodeExt arg = arguments.GetChild("Arg", i);
        // A list shorter than asked for ends the loop without an error; StoredRule fills up the
        // rest.
        if (arg.isEmpty()) break;
        out.push_back(Number(arg.GetText()));
    }
    return true;
}

void serverContext::StoredRule(int index, uint32_t& ruleId, std::string& type, std::vector<int64_t>& args) {
    // Takes no lock itself, as each method called here locks on its own. Id and type come first so
    // that the caller still has them when the arguments throw.
    ruleId = RuleIdAt(index);
    type = RuleType(ruleId);
    // A damaged "size" does not size the list: no rule method reads more than 13 arguments.
    const int count = std::min(std::max(0, RuleArgCount(ruleId)), kMaxStoredRuleArgs);
    RuleArgs(ruleId, args, count);
    // With a size of 12 and only 10 "Arg" elements, the last two arguments become 0.
    args.resize(static_cast<std::size_t>(count), 0);
}

bool serverContext::AddRule(const std::vector<int64_t>& values, const std::string& type) {
    if (values.empty()) return false;
    std::lock_guard<std::mutex> lock(rulesMutex);
    const uint32_t ruleId = static_cast<uint32_t>(values[0]);
    // An id already stored is left untouched, which keeps its time and arguments when the rules
    // are applied again at start.
    if (!FindRule(ruleId).isEmpty()) return false;
    XmlConfig::XMLNodeExt rule = RulesRoot().AddChild("Rule");
    rule.SetAttribute("id", ruleId);
    rule.SetAttribute("type", type);
    XmlConfig::XMLNodeExt arguments = rule.AddChild("Arguments");
    arguments.SetAttribute("type", "array");
    arguments.SetAttribute("size", values.size());
    // Lux arguments are written signed and the others unsigned, so -1 is kept as "-1" for a lux
    // rule, while a time rule's 4294967295 does not turn negative.
    const bool unsignedArgs = type != "LuxControl";
    for (const int64_t value : values) {
        XmlConfig::XMLNodeExt arg = arguments.AddChild("Arg");
        arg.SetAttribute("type", unsignedArgs ? "UInt32" : "Int32");
        if (unsignedArgs)
            arg.SetText(static_cast<uint32_t>(value));
        else
            arg.SetText(static_cast<int32_t>(value));
    }
    SaveRules();
    return true;
}

bool serverContext::RemoveRule(uint32_t ruleId) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    XmlConfig::XMLNodeExt rule = FindRule(ruleId);
    if (rule.isEmpty()) return false;
    rule.deleteNodeContent();
    SaveRules();
    return true;
}

int serverContext::RemoveAllRules() {
    std::lock_guard<std::mutex> lock(rulesMutex);
    const XmlConfig::XMLNodeExt root = RulesRoot();
    int removed = 0;
    // Asks for position 0 each time, because a deleted node leaves its parent and the next rule
    // moves up.
    for (XmlConfig::XMLNodeExt rule = root.GetChild("Rule", 0); !rule.isEmpty(); rule = root.GetChild("Rule", 0)) {
        rule.deleteNodeContent();
        ++removed;
    }
    // The file is written once after the loop, and not at all when there was nothing to remove.
    if (removed > 0) SaveRules();
    return removed;
}

// Returns 0 for an unknown rule. The first call for a stored rule writes the fallback into the
// file, and later calls return that value whatever fallback they bring.
int64_t serverContext::RuleTime(uint32_t ruleId, int64_t fallback) {
    std::lock_guard<std::mutex> lock(rulesMutex);
    XmlConfig::XMLNodeExt rule = FindRule(ruleId);
    if (rule.isEmpty()) return 0;
    if (const char* time = rule.getAttribute("time")) return Number(time);
    rule.SetAttribute("time", fallback);
    SaveRules();
    return fallback;
}

void serverContext::SetSunPosition(double latitude, double longitude) { sun.SetPosition(latitude, longitude); }

}  // namespace Gateway::Protocol::OpcUa::ServerDetail
