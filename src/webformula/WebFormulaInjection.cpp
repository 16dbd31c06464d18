// Start-up injection of the sidecar's compiled formulas into the in-memory setup.
#include "webformula/WebFormulaSidecar.h"

#include "filter/FilterFactory.h"
#include "runtime/TaskIo.h"
#include "webformula/WebFormulaText.h"
#include "xmlconfig/Convert.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

namespace Gateway {

using XmlConfig::XMLNodeExt;

namespace {

log4cxx::LoggerPtr sidecarLogger() { return log4cxx::Logger::getLogger("WebFormulaSidecar"); }

// The Objects elements a source patch searches, in order: the device's own, those of every
// channel's devices, then the formula channel's (setup formulas and earlier web formulas).
std::vector<XMLNodeExt> patchScopes(const XMLNodeExt& device, const XMLNodeExt& formulaObjects,
                                    const std::vector<XMLNodeExt>& channels) {
    std::vector<XMLNodeExt> scopes;
    if (!device.GetChild("Objects").isEmpty()) scopes.push_back(device.GetChild("Objects"));
    for (const auto& channel : channels)
        for (int d = 0, n = channel.nChildNode("Device"); d < n; ++d) {
            XMLNodeExt objects = channel.GetChild("Device", d).GetChild("Objects");
            if (!objects.isEmpty()) scopes.push_back(objects);
        }
    scopes.push_back(formulaObjects);
    return scopes;
}

// Where a filter appended to a chain receives every event that passes the chain: below its last
// filter (each filter passes on to its last Filter child), or as one more branch of a Proxy.
XMLNodeExt chainEnd(XMLNodeExt filter) {
    for (;;) {
        const int n = filter.nChildNode("Filter");
        if (n == 0 || XmlConfig::ToString(filter.GetAttribute("class")) == "Proxy") return filter;
        filter = filter.GetChild("Filter", n - 1);
    }
}

// The source's values reach the formula's input buffer: through the first AddToBuffer filter of
// the first copy of the object (or setup formula) that has one; when none has, through a new AddToBuffer filter at
// the end of the first copy's filter chain (an object read by the gateway's own protocols, such
// as a master's communication status, often ends its chain at UpdateValue). An object without a
// filter chain never passes its values on.
// Whether the chain, or a chain within it, writes the value holder of that id.
bool writesValue(const XMLNodeExt& filter, const std::string& valueId) {
    if (filter.isEmpty()) return false;
    if (XmlConfig::ToString(filter.GetAttribute("class")) == "UpdateValue") {
        for (int i = 0, n = filter.nChildNode("Target"); i < n; ++i)
            if (text(filter.GetChild("Target", i).GetAttribute("ref")) == valueId) return true;
    }
    for (int i = 0, n = filter.nChildNode("Filter"); i < n; ++i)
        if (writesValue(filter.GetChild("Filter", i), valueId)) return true;
    return false;
}

// The chain of an object that carries its values on: its own chain; of a setup's formula
// (moved among the objects), the chain of the expression that writes the formula's value (not
// one of the inner expressions that feed it), else that of its last expression.
XMLNodeExt sourceChain(const XMLNodeExt& objects, const std::string& id) {
    XMLNodeExt object = WebFormulaSidecar::findObjectById(objects, id);
    for (int i = 0, n = objects.nChildNode("Formula"); i < n && object.isEmpty(); ++i) {
        XMLNodeExt formula = objects.GetChild("Formula", i);
        if (XmlConfig::ToString(formula.GetAttribute("id")) == id) object = formula;
    }
    if (object.isEmpty() || !object.GetChild("Filter").isEmpty()) return object.GetChild("Filter");
    const std::string valueId = text(object.GetChild("MxValue").GetAttribute("id"));
    XMLNodeExt chain;
    for (int e = 0, ne = object.nChildNode("Expression"); e < ne; ++e) {
        XMLNodeExt filter = object.GetChild("Expression", e).GetChild("Filter");
        if (filter.isEmpty()) continue;
        if (!valueId.empty() && writesValue(filter, valueId)) return filter;
        chain = filter;
    }
    return chain;
}

void patchSource(const std::vector<XMLNodeExt>& scopes, const CompiledFormula::SourcePatch& patch) {
    XMLNodeExt firstChain;
    for (const auto& objects : scopes) {
        XMLNodeExt filter = sourceChain(objects, patch.sourceObjectId);
        if (filter.isEmpty()) continue;
        if (WebFormulaSidecar::addAddToBufferTarget(filter, patch.inputBufferId)) return;
        if (firstChain.isEmpty()) firstChain = filter;
    }
    if (firstChain.isEmpty()) {
        LOG4CXX_WARN(sidecarLogger(), "injectCompiledFormulas: source object '" << patch.sourceObjectId
                                                                                  << "' not found for AddToBuffer patch");
        return;
    }
    XMLNodeExt added = chainEnd(firstChain).AddChild("Filter");
    added.SetAttribute("class", "AddToBuffer");
    added.AddChild("Target").SetAttribute("ref", patch.inputBufferId);
    LOG4CXX_INFO(sidecarLogger(), "injectCompiledFormulas: source object '"
                                      << patch.sourceObjectId << "' has no AddToBuffer filter; one for '"
                                      << patch.inputBufferId << "' ends its filter chain");
}

void renameIfEqual(XMLNodeExt node, const char* attribute, const std::string& from, const std::string& to) {
    if (!node.isEmpty() && text(node.GetAttribute(attribute)) == from) node.SetAttribute(attribute, to);
}

// The control response buffer under the name the compiler gives it.
void renameControlResponse(XMLNodeExt formula) {
    const std::string id = text(formula.GetAttribute("id"));
    const std::string objectRef = text(formula.GetAttribute("controlObjectRef"));
    if (id.empty() || objectRef.empty()) return;
    const bool isAo = objectRef.size() > 2 && objectRef.compare(0, 3, "AO_") == 0;
    const std::string from = id + "_ctrl_response";
    const std::string to = id + "_" + (isAo ? "AO" : "DO") + "_response1";
    for (int i = 0, n = formula.nChildNode("Buffer"); i < n; ++i) renameIfEqual(formula.GetChild("Buffer", i), "id", from, to);
    XMLNodeExt controller = WebFormulaSidecar::findFilterByClass(formula, "OutputController");
    if (controller.isEmpty()) return;
    renameIfEqual(controller.GetChild("Buffer"), "ref", from, to);
    renameIfEqual(controller.GetChild("Response").GetChild("Filter").GetChild("Target"), "ref", from, to);
}

// The formula engine stops at the first object it cannot make, so a stored formula that would
// fail there is refused before it reaches the setup: only the types the engine computes, and a
// filter chain that builds.
void checkBuildable(const XMLNodeExt& formula, std::shared_ptr<Gw::TaskIo>& trialRunner) {
    const std::string type = text(formula.GetAttribute("type"));
    if (type != "AI" && type != "DI" && type != "CN")
        throw std::invalid_argument("formula type '" + type + "' is not computed by the formula engine");
    XMLNodeExt filter = formula.GetChild("Filter");
    if (filter.isEmpty()) return;
    if (!trialRunner) trialRunner = std::make_shared<Gw::TaskIo>(1);
    Filter::Helper::CreateFilters(filter, trialRunner, text(formula.GetAttribute("id")), nullptr);
}

// A stored formula that reads its own output through others would never compute (each waits for
// the other's result), and one that reads a stored formula that is left out would read an object
// that is not there: both are left out, each with an ERROR line naming why.
void leaveOutUnrunnable(std::vector<CompiledFormula>& records, const XMLNodeExt& root) {
    WebFormulaValidator::FormulaGraph graph;
    for (const auto& record : records) {
        std::vector<std::string>& reads = graph[text(record.formula.GetAttribute("id"))];
        for (const auto& patch : record.sourcePatches) reads.push_back(patch.sourceObjectId);
    }
    const WebFormulaValidator::FormulaGraph stored = WebFormulaValidator::storedFormulas(root);
    std::set<std::string> out;
    for (const auto& record : records) {
        const std::string id = text(record.formula.GetAttribute("id"));
        if (out.count(id) != 0) continue;
        const std::vector<std::string> cycle = WebFormulaValidator::findCycle(id, graph);
        if (cycle.empty()) continue;
        LOG4CXX_ERROR(sidecarLogger(), "Web formula cycle " << WebFormulaValidator::cycleText(cycle)
                                                            << ": these formulas are left out, none of them could compute");
        out.insert(cycle.begin(), cycle.end());
    }
    for (bool more = true; more;) {
        more = false;
        for (const auto& record : records) {
            const std::string id = text(record.formula.GetAttribute("id"));
            if (out.count(id) != 0) continue;
            for (const auto& patch : record.sourcePatches) {
                const std::string& source = patch.sourceObjectId;
                if (stored.count(source) == 0 || (out.count(source) == 0 && graph.count(source) != 0)) continue;
                LOG4CXX_ERROR(sidecarLogger(), "Web formula " << id << " reads " << source
                                                              << ", which is left out: left out too");
                out.insert(id);
                more = true;
                break;
            }
        }
    }
    if (out.empty()) return;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&out](const CompiledFormula& record) {
                                     return out.count(text(record.formula.GetAttribute("id"))) != 0;
                                 }),
                  records.end());
}

}  // namespace

std::vector<CompiledFormula::SourcePatch> WebFormulaSidecar::collectSourcePatches(const XMLNodeExt& formula) const {
    return WebFormulaCompiler::sourcePatchesOf(formula);
}

std::vector<CompiledFormula> WebFormulaSidecar::compileAll() const {
    std::vector<CompiledFormula> records;
    XMLNodeExt root = formulasRoot();
    std::shared_ptr<Gw::TaskIo> trialRunner;
    for (int i = 0, n = root.nChildNode("Formula"); i < n; ++i) {
        XMLNodeExt formula = root.GetChild("Formula", i);
        const int seq = FromString<int>(formula.GetAttribute("seq"));
        try {
            renameControlResponse(formula);
            checkBuildable(formula, trialRunner);
            CompiledFormula record;
            record.formula = formula;
            const std::string type = text(formula.GetAttribute("type"));
            const std::string subType = text(formula.GetAttribute("subType"));
            const std::string comment = text(formula.GetAttribute("comment"));
            const int oldId = FromString<int>(formula.GetAttribute("oldId"));
            const int address = FromString<int>(formula.GetAttribute("ioaAddress"));
            const std::string valueRef = text(formula.GetChild("MxValue").GetAttribute("id"));
            const std::string channels = text(formula.GetAttribute("targetChannels"));
            for (std::size_t start = 0; start <= channels.size();) {
                std::size_t end = channels.find(',', start);
                if (end == std::string::npos) end = channels.size();
                const std::string channelId = channels.substr(start, end - start);
                if (!channelId.empty())
                    record.mirrors.push_back({channelId, compiler_.buildMirrorObject(type, subType, seq, oldId, address, valueRef,
                                                                                     WebFormulaCompiler::channelShortName(channelId),
                                                                                     comment)});
                start = end + 1;
            }
            record.sourcePatches = collectSourcePatches(formula);
            records.push_back(std::move(record));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(sidecarLogger(), "Failed to reconstruct sidecar formula seq=" << seq << ": " << e.what());
        }
    }
    if (trialRunner) trialRunner->CancelAll();
    leaveOutUnrunnable(records, root);
    return records;
}

XMLNodeExt WebFormulaSidecar::findObjectById(const XMLNodeExt& objects, const std::string& id) {
    for (int i = 0, n = objects.nChildNode("Object"); i < n; ++i) {
        XMLNodeExt object = objects.GetChild("Object", i);
        if (XmlConfig::ToString(object.GetAttribute("id")) == id) return object;
    }
    return XMLNodeExt();
}

XMLNodeExt WebFormulaSidecar::findFilterByClass(const XMLNodeExt& element, const std::string& cls) {
    for (int i = 0, n = element.nChildNode("Filter"); i < n; ++i) {
        XMLNodeExt filter = element.GetChild("Filter", i);
        if (text(filter.GetAttribute("class")) == cls) return filter;
        XMLNodeExt found = findFilterByClass(filter, cls);
        if (!found.isEmpty()) return found;
    }
    return XMLNodeExt();
}

bool WebFormulaSidecar::addAddToBufferTarget(XMLNodeExt filter, const std::string& bufferId) {
    if (XmlConfig::ToString(filter.GetAttribute("class")) == "AddToBuffer") {
        filter.AddChild("Target").SetAttribute("ref", bufferId);
        return true;
    }
    for (int i = 0, n = filter.nChildNode("Filter"); i < n; ++i)
        if (addAddToBufferTarget(filter.GetChild("Filter", i), bufferId)) return true;
    return false;
}

int WebFormulaSidecar::injectCompiledFormulas(std::vector<CompiledFormula>& formulas, XMLNodeExt& device,
                                              XMLNodeExt& formulaObjects, std::vector<XMLNodeExt>& channels) {
    const std::vector<XMLNodeExt> scopes = patchScopes(device, formulaObjects, channels);
    int count = 0;
    for (auto& record : formulas) {
        record.formula.updateName("Object");
        formulaObjects.AddChild(record.formula);
        for (auto& mirror : record.mirrors) {
            for (auto& channel : channels) {
                if (XmlConfig::ToString(channel.GetAttribute("id")) != mirror.channelId) continue;
                XMLNodeExt objects = channel.GetChild("Device").GetChild("Objects");
                if (objects.isEmpty()) continue;
                objects.AddChild(mirror.object);
                break;
            }
        }
        ++count;
    }
    // Every formula is in the setup before any source is patched: a formula may read one that
    // comes after it in the sidecar (an edited formula moves to its end).
    for (const auto& record : formulas)
        for (const auto& patch : record.sourcePatches) patchSource(scopes, patch);
    return count;
}

}  // namespace Gateway
