/*
 * Answers the formula editor's JSON requests. init binds the sidecar and the running setup and
 * indexes the controllable outputs; it has to come first, because the handlers use that shared
 * state as it stands. handle picks a handler by "topic". Save and validate both pass the spec
 * through resolveControlOutput and then have it checked: save goes on to flush the sidecar to its
 * file, while validate works on a copy and adds a preview of the compiled formula. Refusals come
 * back as replies with "status" "error".
 */
#include "webformula/WebFormulaApi.h"

#include "runtime/JsonNumber.h"
#include "webformula/WebFormulaCompiler.h"
#include "webformula/WebFormulaText.h"
#include "webformula/WebFormulaValidator.h"

#include <log4cxx/logger.h>

namespace Gateway {

using XmlConfig::XMLNodeExt;
using nlohmann::json;

namespace {

log4cxx::LoggerPtr apiLogger() { return log4cxx::Logger::getLogger("WebFormulaApi"); }

json issue(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

}  // namespace

// May be called again: both maps are cleared first, so outputs of an earlier setup do not linger.
// The channels and objects are moved into the members before use, so everything after that must
// read the members, not the emptied parameters.
void WebFormulaApi::init(WebFormulaSidecar* sidecar, const XMLNodeExt& setupNode, std::vector<XMLNodeExt> channels,
                         int maxFormulas, std::vector<XMLNodeExt> formulaObjects) {
    sidecar_ = sidecar;
    setupNode_ = setupNode;
    channels_ = std::move(channels);
    formulaObjects_ = std::move(formulaObjects);
    maxFormulas_ = maxFormulas;
    statusRefByObject_.clear();
    refFilterByObject_.clear();
    if (sidecar_ != nullptr) sidecar_->searchAlso(formulaObjects_);
    // Indexes outputs by object id for resolveControlOutput. The Status ref belongs to the
    // Protocol, so the outputs of one device share it; the filter ref is the object's own. If an
    // id occurs twice, the later non-empty ref replaces the earlier one.
    forEachOutputObject(channels_, [this](const OutputObject& output) {
        if (!output.statusRef.empty()) statusRefByObject_[output.id] = output.statusRef;
        if (!output.refFilter.empty()) refFilterByObject_[output.id] = output.refFilter;
    });
}

json WebFormulaApi::okReply(const std::string& topic) { return {{"type", "formula"}, {"topic", topic}, {"status", "ok"}}; }

json WebFormulaApi::errorReply(const std::string& topic, const std::string& message) {
    return {{"type", "formula"}, {"topic", topic}, {"status", "error"}, {"error", message}};
}

json WebFormulaApi::handle(const json& request) {
    auto topicMember = request.is_object() ? request.find("topic") : request.end();
    // Without a usable topic there is nothing to echo, so the reply carries the topic "unknown".
    if (!request.is_object() || topicMember == request.end() || !topicMember->is_string())
        return errorReply("unknown", "missing or invalid 'topic' field");
    const std::string topic = topicMember->get<std::string>();
    if (topic == "list") return handleList();
    if (topic == "available-inputs") return handleAvailableInputs();
    if (topic == "available-operations") return handleAvailableOperations();
    if (topic == "available-channels") return handleAvailableChannels();
    if (topic == "available-control-outputs") return handleAvailableControlOutputs();
    if (topic == "validate" || topic == "save") {
        if (!request.contains("spec")) return errorReply(topic, "missing 'spec' field");
        return topic == "validate" ? handleValidate(request["spec"]) : handleSave(request["spec"]);
    }
    if (topic == "delete") {
        if (!request.contains("seq")) return errorReply(topic, "missing 'seq' field");
        const json& seq = request["seq"];
        if (!seq.is_number() && !seq.is_boolean()) return errorReply(topic, "'seq' must be a number");
        // as the JSON library converts numbers: fractions truncated, true and false 1 and 0;
        // but a number no formula can have is refused before it is converted
        try {
            return handleDelete(static_cast<int>(libcpp::JsonWholeNumber(seq, "seq", 0, kMaxFormulaSeq)));
        } catch (const libcpp::JsonRangeError& e) {
            return fieldRefusal(topic, e.what());
        }
    }
    return errorReply(topic, "unknown topic '" + topic + "'");
}

// Expects "controlOutput" as the plain id the editor sends. Because the member is replaced by an
// object, a second call on the same record would be refused as not a string. A record that is no
// object, or has no control output, passes unchanged and is left to the later checks.
std::string WebFormulaApi::resolveControlOutput(json& record) const {
    if (!record.is_object()) return "";
    auto it = record.find("controlOutput");
    if (it == record.end() || it->is_null()) return "";
    if (!it->is_string()) return "controlOutput must be a string (objectRef) or null";
    const std::string id = it->get<std::string>();
    if (id.empty()) return "controlOutput must not be empty";
    auto status = statusRefByObject_.find(id);
    // The Status mapping wins when an object has both. For example "DO7" with Status ref "S1"
    // becomes {"objectRef": "DO7", "statusRef": "S1"}; with just a Ref filter "R1" it becomes
    // {"objectRef": "DO7", "filterRef": "R1"}.
    if (status != statusRefByObject_.end()) {
        *it = {{"objectRef", id}, {"statusRef", status->second}};
        return "";
    }
    auto filter = refFilterByObject_.find(id);
    if (filter != refFilterByObject_.end()) {
        *it = {{"objectRef", id}, {"filterRef", filter->second}};
        return "";
    }
    return "controlOutput '" + id + "'" +
           " is not control-capable in current setup (missing Status ref mapping and Ref-filter mapping)";
}

json WebFormulaApi::handleList() const {
    json reply = okReply("list");
    reply["formulas"] = sidecar_->listFormulas();
    reply["nextSeq"] = sidecar_->nextSeq();
    return reply;
}

json WebFormulaApi::fieldRefusal(const std::string& topic, const std::string& message) {
    json reply = errorReply(topic, message);
    reply["errors"] = json::array({issue(static_cast<int>(WebFormulaErrorCode::FieldInvalid), message)});
    return reply;
}

// The formula number is tested first, so a number out of range is refused before the sidecar is
// touched. The control output is resolved on a copy, as the spec is const and the sidecar takes
// the object form.
json WebFormulaApi::handleSave(const json& spec) {
    try {
        requestedFormulaSeq(spec);
    } catch (const libcpp::JsonRangeError& e) {
        return fieldRefusal("save", e.what());
    }
    json record = spec;
    const std::string refused = resolveControlOutput(record);
    if (!refused.empty()) {
        json reply = errorReply("save", refused);
        reply["errors"] = json::array({issue(static_cast<int>(WebFormulaErrorCode::ControlOutputInvalid), refused)});
        return reply;
    }
    int seq = -1;
    const auto findings = sidecar_->saveFormula(record, setupNode_, channels_, maxFormulas_, seq);
    if (!findings.empty()) {
        // The first finding doubles as the summary in "error"; the full list follows in "errors".
        json reply = errorReply("save", findings.front().message);
        reply["errors"] = json::array();
        for (const auto& finding : findings) reply["errors"].push_back(issue(finding.code, finding.message));
        return reply;
    }
    // Success is reported after the file is written, so an "ok" reply means the formula will be
    // found at the next start.
    if (!sidecar_->flush()) {
        json reply = errorReply("save", "failed to write sidecar file");
        reply["errors"] = json::array({issue(-1, "failed to write sidecar file")});
        return reply;
    }
    json reply = okReply("save");
    reply["seq"] = seq;
    reply["message"] = "Formula saved. Apply & restart to activate.";
    reply["needsRestart"] = true;
    return reply;
}

// An unknown number returns before flush, so the file is not rewritten for it.
json WebFormulaApi::handleDelete(int seq) {
    if (!sidecar_->removeFormula(seq)) return errorReply("delete", "formula with seq=" + std::to_string(seq) + " not found");
    if (!sidecar_->flush()) return errorReply("delete", "failed to write sidecar file");
    json reply = okReply("delete");
    reply["message"] = "Formula deleted. Apply & restart to deactivate.";
    reply["needsRestart"] = true;
    return reply;
}

// Replies with "valid" and "errors" in place of the single "error" text that errorReply gives.
// Unlike handleSave it resolves the control output before testing the formula number, so a spec
// wrong in both reports the control output.
json WebFormulaApi::handleValidate(const json& spec) const {
    json record = spec;
    json reply = {{"type", "formula"}, {"topic", "validate"}};
    const std::string refused = resolveControlOutput(record);
    if (!refused.empty()) {
        reply["status"] = "error";
        reply["valid"] = false;
        reply["errors"] = json::array({issue(static_cast<int>(WebFormulaErrorCode::ControlOutputInvalid), refused)});
        return reply;
    }
    int seq = -1;
    try {
        seq = requestedFormulaSeq(record);
    } catch (const libcpp::JsonRangeError& e) {
        reply["status"] = "error";
        reply["valid"] = false;
        reply["errors"] = json::array({issue(static_cast<int>(WebFormulaErrorCode::FieldInvalid), e.what())});
        return reply;
    }
    WebFormulaValidator validator;
    validator.searchAlso(formulaObjects_);
    const auto findings = validator.validate(record, setupNode_, channels_, sidecar_->formulasRoot(), seq, maxFormulas_);
    reply["status"] = findings.empty() ? "ok" : "error";
    reply["valid"] = findings.empty();
    reply["errors"] = json::array();
    for (const auto& finding : findings) {
        json element = issue(finding.code, finding.message);
        // "ref" and "ioaAddress" are optional in a finding: an empty ref or address 0 means none,
        // and the member is left out.
        if (!finding.ref.empty()) element["ref"] = finding.ref;
        if (finding.ioaAddress != 0) element["ioaAddress"] = finding.ioaAddress;
        reply["errors"].push_back(std::move(element));
    }
    // The preview below compiles the record, so it is made just for a record without findings.
    if (!findings.empty()) return reply;
    try {
        // Numbering for the preview starts one above the highest id in use: 41 gives 42.
        const int oldId = WebFormulaCompiler::highestOldId(setupNode_, channels_) + 1;
        // the number a save would hand out now
        if (seq < 0) seq = sidecar_->peekSeq();
        const CompiledFormula compiled = WebFormulaCompiler().compile(record, seq, oldId);
        json preview = {{"formulaId", text(compiled.formula.GetAttribute("id"))},
                        {"mirrors", json::array()},
                        {"sourcePatches", json::array()}};
        for (const auto& mirror : compiled.mirrors)
            preview["mirrors"].push_back({{"channelId", mirror.channelId}, {"objectId", text(mirror.object.GetAttribute("id"))}});
        for (const auto& patch : compiled.sourcePatches)
            preview["sourcePatches"].push_back({{"sourceObjectId", patch.sourceObjectId}, {"inputBufferId", patch.inputBufferId}});
        reply["preview"] = std::move(preview);
    } catch (const std::exception& e) {
        // A failed preview does not change the verdict: the reply stays "ok" and valid, merely
        // without "preview".
        LOG4CXX_WARN(apiLogger(), "validate preview failed: " << e.what());
    }
    return reply;
}

}  // namespace Gateway
