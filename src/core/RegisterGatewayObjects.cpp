/*
 * Rewrites the setup's XML tree and builds the database accesses from it, in an order where later
 * steps rely on earlier ones. Filters are edited in place first; then the formulas move out of the
 * device's Objects into a separate formula channel, and web formulas are merged in. Response
 * chains of output controllers are registered through the formula access, so those walks start
 * once it exists. Results reach the caller through reference parameters, two of which are also
 * registered by address in the locator.
 */
#include "core/RegisterGatewayObjects.h"

#include "database/Database.h"
#include "database/InputObject.h"
#include "formula/FormulaAccess.h"
#include "formula/PythonAccess.h"
#include "runtime/Logging.h"
#include "runtime/ObjectLocator.h"
#include "runtime/Settings.h"
#include "webformula/WebFormulaSidecar.h"

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <log4cxx/logger.h>

#include <sstream>

namespace Gateway::Core {

namespace {

// Null text becomes an empty string, which matches none of the class names compared here. trim_all
// also shrinks inner runs of whitespace to one space, so "  Update   Value " becomes "Update
// Value", which still differs from "UpdateValue".
std::string Normalised(const char* text) {
    std::string value = text ? text : "";
    boost::algorithm::trim_all(value);
    return value;
}

// Takes a snapshot of the direct children with this name, in document order. Callers can rename or
// move the elements while looping, which would shift the indexes of a live walk. An empty node
// gives an empty list.
std::vector<XmlConfig::XMLNodeExt> Children(const XmlConfig::XMLNodeExt& node, const char* name) {
    std::vector<XmlConfig::XMLNodeExt> list;
    if (node.isEmpty()) return list;
    const int count = node.nChildNode(name);
    for (int i = 0; i < count; ++i) list.emplace_back(node.getChildNode(name, i));
    return list;
}

// Relies on node copies referring to the same XML element, so that the edit shows in the tree. The
// children of a Change filter are left as they are, but its siblings are still searched, so
// several branches can each have one replaced.
void ReplaceChange(XmlConfig::XMLNodeExt filter) {
    if (filter.isEmpty()) return;
    if (Normalised(filter.GetAttribute("class")) == "Change") {
        filter.SetAttribute("class", "DoNothing");
        return;
    }
    for (auto& child : Children(filter, "Filter")) ReplaceChange(child);
}

// Searches depth first, a node before its children, and stops the whole search at the first hit.
// If the first branch holds a nested UpdateValue and the second branch is one itself, only the
// nested one is marked.
bool MarkFirstUpdateValue(XmlConfig::XMLNodeExt filter) {
    if (filter.isEmpty()) return false;
    if (Normalised(filter.GetAttribute("class")) == "UpdateValue") {
        filter.SetAttribute("NoFlags", "true");
        return true;
    }
    for (auto& child : Children(filter, "Filter")) {
        if (MarkFirstUpdateValue(child)) return true;
    }
    return false;
}

// Registers the response chain of every OutputController filter below the element.
void OutputControllerWalk(const XmlConfig::XMLNodeExt& filter, Gateway::Formula::FormulaAccess* formulaAccess,
                          const std::shared_ptr<Gw::TaskIo>& tasks) {
    if (filter.isEmpty()) return;
    // The response chain sits below a Response element, not directly under a Filter child, so the
    // loop below does not enter it. A Buffer ref of 17 gives the id DO_resp_17.
    if (Normalised(filter.GetAttribute("class")) == "OutputController") {
        const std::string id = std::string("DO_resp_") + filter.GetChild("Buffer").GetAttribute("ref");
        formulaAccess->CreateFilters(filter.GetChild("Response").GetChild("Filter"), id, tasks);
    }
    for (auto& child : Children(filter, "Filter")) OutputControllerWalk(child, formulaAccess, tasks);
}

}  // namespace

void PrepareFilters(XmlConfig::XMLNodeExt& element, bool isFormula) {
    std::string comment = element.GetRequiredAttribute("comment");
    boost::algorithm::to_lower(comment);
    if (comment.find("remove-filter-change") != std::string::npos) ReplaceChange(element.GetChild("Filter"));
    // NoFlags is a child element of the formula but is passed on as an attribute of the filter.
    if (isFormula && XmlConfig::IsTrue(element.GetChild("NoFlags").GetText())) {
        MarkFirstUpdateValue(element.GetChild("Filter"));
    }
}

// A missing file, a failed load or an empty sidecar ends in a plain return with the XML untouched,
// so registration goes on without web formulas. Only load() is guarded: an exception from
// compiling or injecting passes to the caller.
void loadWebFormulaSidecar(const std::filesystem::path& path, XmlConfig::XMLNodeExt& device,
                           XmlConfig::XMLNodeExt& formulaObjects, const log4cxx::LoggerPtr& logger) {
    std::ostringstream quoted;
    quoted << path;
    if (!std::filesystem::exists(path)) {
        LOG4CXX_DEBUG(logger, "Web formula sidecar not found at " << quoted.str() << "  skipping");
        return;
    }
    Gateway::WebFormulaSidecar sidecar(path);
    bool loaded = false;
    try {
        loaded = sidecar.load();
    } catch (const std::exception& e) {
        // After an exception loaded is still false, so the warning below covers a throw as well as
        // a false return.
        LOG4CXX_DEBUG(logger, "Web formula sidecar: " << e.what());
    }
    if (!loaded) {
        LOG4CXX_WARN(logger, "Failed to load web formula sidecar: " << quoted.str());
        return;
    }
    std::vector<Gateway::CompiledFormula> formulas = sidecar.compileAll();
    if (formulas.empty()) {
        LOG4CXX_DEBUG(logger, "Web formula sidecar loaded but no formulas");
        return;
    }
    std::vector<XmlConfig::XMLNodeExt> channels = Children(device, "Channel");
    const int injected = Gateway::WebFormulaSidecar::injectCompiledFormulas(formulas, device, formulaObjects, channels);
    LOG4CXX_INFO(logger, "Web formula sidecar: injected " << injected << " formulas");
}

void RegisterGatewayObjectsStandalone(XmlConfig::XMLNodeExt& device, std::vector<XMLNode>& gatewayObjects,
                                      Gateway::ObjectLocator& locator, Gateway::Database::Database* database,
                                      Gateway::Database::AccessBase*& gatewayAccess, Gateway::Formula::FormulaAccess*& formulaAccess,
                                      Gateway::Python::PythonAccess*& pythonAccess, const log4cxx::LoggerPtr& logger,
                                      const boost::local_time::time_zone_ptr& timeZone,
                                      const std::shared_ptr<Gw::TaskIo>& taskIo,
                                      XmlConfig::XMLNodeExt& formulaChannel,
                                      std::vector<Gateway::Database::DbObject*>& dbObjects, SensorHook sensorHook) {
    XmlConfig::XMLNodeExt objects = device.GetChild("Objects");

    // 1. Filter preparation: objects first, then formulas.
    for (auto& object : Children(objects, "Object")) PrepareFilters(object, false);
    for (auto& formula : Children(objects, "Formula")) PrepareFilters(formula, true);

    // 2-3. The gateway object list, registered as "gwdevobjects".
    for (auto& object : Children(objects, "Object")) {
        // The formulas still carry their own element name here, so they stay out of this list.
        gatewayObjects.push_back(object);
        LOG4CXX_DEBUG(logger, "Registering gateway object: " << Normalised(object.GetAttribute("id")));
    }
    // The locator is given the address of the caller's vector, which must therefore outlive any
    // use of the entry.
    locator.Add(new Gateway::TemplateId<std::vector<XMLNode>>("gwdevobjects", &gatewayObjects), "gwdevobjects");

    // The synthetic formula channel; the formulas move into it as Object elements. It and the web
    // formula editor's sidecar come before the gateway objects' filter chains are built, so that
    // a web formula reading a gateway object gets that object's values in its input buffer.
    XmlConfig::XMLNodeExt channel(XMLNode::createXMLTopNode("Channel"));
    channel.SetAttribute("id", "formula");
    channel.SetAttribute("comment", "Formula");
    channel.SetAttribute("logger", "Formula");
    XmlConfig::XMLNodeExt formulaDevice = channel.AddChild("Device");
    formulaDevice.SetAttribute("id", "formulap");
    formulaDevice.AddChild("Protocol");
    XmlConfig::XMLNodeExt formulaObjects = formulaDevice.AddChild("Objects");
    // The loop needs the snapshot: each rename removes one element from those named Formula, so
    // with three formulas a live index would reach the first, then the third, and miss the second.
    for (auto& formula : Children(objects, "Formula")) {
        formula.updateName("Object");
        formulaObjects.AddChild(formula);
    }

    // The web formula editor's sidecar (its formulas' output controllers are walked below).
    std::filesystem::path sidecar;
    // If the lookup throws, the path stays empty and the merge is skipped, so the setting is
    // optional.
    try {
        sidecar = Gateway::System::Settings::Instance().GetPath("formula.sidecar.path");
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger, "No web formula sidecar setting: " << e.what());
    }
    if (!sidecar.empty()) loadWebFormulaSidecar(sidecar, device, formulaObjects, logger);

    // 4. The gateway access with the device's own objects.
    gatewayAccess = database->ProvideAccess(device, GetChildLogger(logger, "db"), timeZone, taskIo, true, nullptr);
    gatewayAccess->SetName("All");

    // 5. The formula access.
    formulaAccess = new Gateway::Formula::FormulaAccess(database->GetObjectLocator(), database->GetMainLatestValues(),
                                      database->GetOutputsLatestValues());
    formulaAccess->SetName("Formula");

    // 6. Response chains of output controllers of the gateway objects.
    for (auto& object : Children(objects, "Object")) OutputControllerWalk(object.GetChild("Filter"), formulaAccess, taskIo);

    // 7. Loggers.
    const log4cxx::LoggerPtr formulaLogger = GetChildLogger(logger, "Formula");
    const log4cxx::LoggerPtr formulaSetupLogger = GetChildLogger(formulaLogger, "Setup");

    // 8-9. Response chains of output controllers of the formulas, setup and web ones.
    for (auto& object : Children(formulaObjects, "Object")) {
        OutputControllerWalk(object.GetChild("Filter"), formulaAccess, taskIo);
    }

    // 10-11. The formula channel and its objects; the web formula editor reads them too.
    formulaChannel = channel;
    // Registers the caller's formulaChannel, as the local channel variable ends with this
    // function. The assignment comes first so that readers find the finished channel.
    locator.Add(new Gateway::TemplateId<XmlConfig::XMLNodeExt>("formulachannel", &formulaChannel), "formulachannel");
    const log4cxx::LoggerPtr formulaDbLogger = GetChildLogger(formulaLogger, "db");
    // The access made in step 5 is passed in, so the return value is dropped; step 4 passes null
    // and takes the access from the result.
    database->ProvideAccess(formulaDevice, formulaDbLogger, timeZone, taskIo, false, formulaAccess);
    formulaAccess->CreateObjects(formulaDevice, formulaSetupLogger, formulaDbLogger, timeZone, taskIo, dbObjects);

    // 12. Python calculations.
    XmlConfig::XMLNodeExt functions = device.GetChild("Functions");
    // Without Functions, pythonAccess keeps the value the caller gave it and the path setting is
    // not looked up.
    if (!functions.isEmpty()) {
        const std::filesystem::path path = Gateway::System::Settings::Instance().GetPath("python.functions.path");
        pythonAccess = new Gateway::Python::PythonAccess(&locator, database->GetMainLatestValues(), database->GetOutputsLatestValues(),
                                        path);
        pythonAccess->SetName("Python");
        const log4cxx::LoggerPtr pythonLogger = GetChildLogger(logger, "Python");
        database->ProvideAccess(XmlConfig::XMLNodeExt(), GetChildLogger(pythonLogger, "db"), timeZone, taskIo, false,
                                pythonAccess);
        pythonAccess->CreateObjects(functions, formulaSetupLogger, formulaDbLogger, timeZone, taskIo, dbObjects);
    }

    // 13. Formula diagnostics.
    if (auto diagnostics = database->GetFormulaDiagnostics()) {
        // The two lists run in step: entry i of each belongs to the same formula.
        std::vector<std::string> ids;
        std::vector<std::string> valueIds;
        for (auto& object : Children(formulaObjects, "Object")) {
            ids.emplace_back(object.GetAttribute("id"));
            valueIds.emplace_back(object.GetChild("MxValue").GetAttribute("id"));
        }
        diagnostics->AddToBufferBulk(ids, locator);
        diagnostics->CreateFormulaDiagnosticsNotification(valueIds, locator);
    }

    // 14. 1-Wire sensor objects.
    if (sensorHook) {
        // The hook gets the same Objects node once for each kind; nothing is filtered by kind
        // here.
        for (const char* kind : {"Temperature", "Humidity", "Light", "Sens1WVoltage", "Sens1WCurrent"}) {
            sensorHook(objects, kind);
        }
    }

    // 15. Response chains of output controllers of channel objects.
    for (auto& channelNode : Children(device, "Channel")) {
        // The formula channel was built as a separate top node, so it is not among these and its
        // chains are not registered again.
        for (auto& channelDevice : Children(channelNode, "Device")) {
            for (auto& object : Children(channelDevice.GetChild("Objects"), "Object")) {
                OutputControllerWalk(object.GetChild("Filter"), formulaAccess, taskIo);
            }
        }
    }
}

}  // namespace Gateway::Core
