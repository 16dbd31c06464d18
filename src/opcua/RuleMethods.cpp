// The methods of the "Rules" object: "TimeControl" and "LuxControl" add a rule (its context,
// its repeated callback, its entry in the rules file and its object "Rule_<id>" with the
// arguments under "RulesDiagnostics"), "RuleRemove" removes one, "RemoveAll" every one. At
// start the stored rules are added again through the same methods.
#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "opcua/MethodNodes.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/OpcUaServer.h"
#include "opcua/Properties.h"
#include "opcua/RuleContexts.h"
#include "opcua/RuleDays.h"
#include "opcua/SettingValues.h"
#include "database/DbObject.h"
#include "protocol/Clock.h"
#include "runtime/DateTime.h"
#include "xmlconfig/XmlExceptions.h"

#include <iostream>
#include <memory>

namespace Gateway::Protocol::OpcUa {

namespace {

using ServerDetail::serverContext;

// Answered to a client that asks for one rule more than the limit allows; AddRule returns it
// before anything has been created.
constexpr UA_StatusCode kBadTooManyOperations = 0x80100000u;
// The Unix epoch counted in OPC UA ticks of 100 ns since 1601. A millisecond is 10000 ticks, so
// 1000 ms after the epoch becomes 10000000 + 116444736000000000 = 116444736010000000.
constexpr int64_t kUnixEpochAsUaDateTime = 116444736000000000LL;

// A step of a rule method: "<text> OK id: <id>" at info, or "<text> ERROR: <status> id: <id>"
// at error, on the server's logger (and the rule's, once it exists) and on standard output.
bool Step(const serverContext& sc, const ServerDetail::ruleContext* rule, const std::string& text,
          UA_StatusCode status, uint32_t id) {
    const bool good = status == UA_STATUSCODE_GOOD;
    const std::string line = good ? text + " OK id: " + std::to_string(id)
                                  : text + " ERROR: " + UA_StatusCode_name(status) + " id: " + std::to_string(id);
    // Without a rule the second entry is an empty pointer, which the loop skips; the line then
    // goes to the server's logger alone.
    for (const log4cxx::LoggerPtr& logger : {sc.GetLogger(), rule ? rule->GetLogger() : log4cxx::LoggerPtr()}) {
        if (!logger) continue;
        if (good)
            LOG4CXX_INFO(logger, line);
        else
            LOG4CXX_ERROR(logger, line);
    }
    std::cout << (good ? "INFO OPC UA CALLBACK | " : "ERR OPC UA CALLBACK | ") << line << std::endl;
    // Callers use the result as their guard: a false here makes them return, mostly through the
    // clean-up that takes the rule back.
    return good;
}

// A rule a client's call asks for that is refused: the server tells the refusal once (then
// counted) with the client and the call; a stored rule refused at start is told here.
void Refused(const serverContext& sc, const std::string& text, UA_StatusCode status, uint32_t id) {
    const std::string line = text + ": " + UA_StatusCode_name(status) + " id: " + std::to_string(id);
    if (sc.reapplying)
        LOG4CXX_WARN(sc.GetLogger(), "stored rule refused: " << line);
    else
        LOG4CXX_DEBUG(sc.GetLogger(), line);
}

// Writes the method's Boolean answer and does nothing when the caller gave no output. The old
// content is cleared first, so a method can set false at its start and true at its end without
// leaking the first copy.
void SetResult(size_t outputSize, UA_Variant* output, bool value) {
    if (outputSize == 0 || output == nullptr) return;
    const UA_Boolean result = value;
    UA_Variant_clear(&output[0]);
    UA_Variant_setScalarCopy(&output[0], &result, &UA_TYPES[0]);
}

// The elements of the method's array argument, widened.
std::vector<int64_t> InputValues(const UA_Variant& input) {
    // Widening to 64 bits keeps both kinds intact: an Int32 of -1 stays -1 and a UInt32 of
    // 4294967295 stays 4294967295. Elements of another type add nothing, and a scalar has an array
    // length of 0, so both give an empty list that AddRule turns down by its count.
    std::vector<int64_t> values;
    if (input.data == nullptr) return values;
    const size_t count = input.arrayLength;
    for (size_t i = 0; i < count; ++i) {
        if (input.type == &UA_TYPES[5])
            values.push_back(static_cast<const int32_t*>(input.data)[i]);
        else if (input.type == &UA_TYPES[6])
            values.push_back(static_cast<const uint32_t*>(input.data)[i]);
    }
    return values;
}

// "RulesDiagnostics" under the called object; BadNotFound when it has none.
UA_StatusCode FindDiagnostics(UA_Server* server, const UA_NodeId& object, UA_NodeId& out) {
    // The null id set here is also the mark for "nothing found": a lookup that ends Good but
    // leaves it untouched is reported as BadNotFound below.
    out = UA_NODEID_NUMERIC(0, 0);
    const UA_StatusCode status = FindChildByBrowseName(server, out, Ns0::HasComponent, NodeIds::kNamespace,
                                                       "RulesDiagnostics", object);
    if (status != UA_STATUSCODE_GOOD) return status;
    return out.identifier.numeric == 0 && out.namespaceIndex == 0 ? UA_STATUSCODE_BADNOTFOUND : UA_STATUSCODE_GOOD;
}

// The one place that builds the name, so that adding the object and looking it up for removal
// agree, for example "Rule_7" for id 7.
std::string RuleObjectName(uint32_t ruleId) { return "Rule_" + std::to_string(ruleId); }

// The rule's object under "RulesDiagnostics" (a null id when there is none) and the status of
// the last lookup.
UA_StatusCode FindRuleObject(UA_Server* server, const UA_NodeId& object, uint32_t ruleId, UA_NodeId& out) {
    UA_NodeId diagnostics;
    UA_StatusCode status = FindDiagnostics(server, object, diagnostics);
    // Set before the first return, so the caller holds a null id and not an uninitialised one when
    // "RulesDiagnostics" itself is not found.
    out = UA_NODEID_NUMERIC(0, 0);
    if (status != UA_STATUSCODE_GOOD) return status;
    const std::string name = RuleObjectName(ruleId);
    status = FindChildByBrowseName(server, out, Ns0::HasComponent, NodeIds::kNamespace, name.c_str(), diagnostics);
    // Good with a null id means that no child has this name. It becomes an error so that
    // DeleteRuleObject does not go on to delete a null node.
    if (status == UA_STATUSCODE_GOOD && out.identifier.numeric == 0 && out.namespaceIndex == 0)
        status = UA_STATUSCODE_BADNOTFOUND;
    return status;
}

// Takes a failed rule back: its callback, its context and entries, its registration on the
// output, and its entry in the rules file (kept, inactive, while the stored rules are applied
// again at start).
void Withdraw(UA_Server* server, serverContext& sc, ServerDetail::ruleContext& rule) {
    // The id is copied first, because the steps below still need it after the context has been let
    // go.
    const uint32_t ruleId = rule.GetId();
    // The callback goes before the context, since it was registered with a raw pointer to this
    // rule. An id of 0 means that the failure came before the callback was created.
    if (rule.callbackId != 0) UA_Server_removeCallback(server, rule.callbackId);
    rule.callbackId = 0;
    sc.UnlinkRule(ruleId);
    sc.EraseRule(ruleId);
    // At start the entry has to stay in the file: the rule may apply again at a later start, and
    // InitRules walks the entries by position, which a removal would shift.
    if (sc.reapplying)
        sc.inactiveRules.insert(ruleId);
    else
        sc.RemoveRule(ruleId);
}

// Adds "Rule_<id>" with its property "Arg1" (the whole input, time-stamped with the moment the
// rule was first added). The status of the failed step, or Good.
UA_StatusCode AddDiagnostics(UA_Server* server, serverContext& sc, const ServerDetail::ruleContext& rule,
                             const UA_NodeId& diagnostics, const UA_Variant& input, UA_NodeId& ruleObject) {
    const uint32_t ruleId = rule.GetId();
    const std::string name = RuleObjectName(ruleId);
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT("en-US", name.c_str());
    // On success ruleObject receives the new node's id. The caller needs it to delete the object
    // again if a later step here fails.
    UA_StatusCode status = UA_Server_addObjectNode(
        server, UA_NODEID_NUMERIC(0, 0), diagnostics, UA_NODEID_NUMERIC(0, Ns0::HasComponent),
        UA_QUALIFIEDNAME(NodeIds::kNamespace, name.c_str()), UA_NODEID_NUMERIC(0, Ns0::BaseObjectType), object,
        nullptr, &ruleObject);
    if (!Step(sc, &rule, "Add Rule | Add Rule Entry to RulesDiagnostics", status, ruleId)) return status;

    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.displayName = UA_LOCALIZEDTEXT("en-US", "Arg1");
    attributes.value = input;   // copied by the stack
    // The node ids of the two data types in namespace 0 are 6 for Int32 and 7 for UInt32, one
    // above their index in UA_TYPES here. InputValues has let only these two through.
    attributes.dataType = UA_NODEID_NUMERIC(0, input.type == &UA_TYPES[5] ? 6 : 7);
    attributes.valueRank = 1;
    // Only the address of this local goes into the attributes, so it has to live until the node
    // has been added.
    UA_UInt32 dimension = static_cast<UA_UInt32>(input.arrayLength);
    attributes.arrayDimensionsSize = 1;
    attributes.arrayDimensions = &dimension;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
    attributes.userAccessLevel = attributes.accessLevel;
    UA_NodeId arg1 = UA_NODEID_NUMERIC(0, 0);
    status = UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(0, 0), ruleObject,
                                       UA_NODEID_NUMERIC(0, Ns0::HasProperty), UA_QUALIFIEDNAME(NodeIds::kNamespace, "Arg1"),
                                       UA_NODEID_NUMERIC(0, Ns0::PropertyType), attributes, nullptr, &arg1);
    if (!Step(sc, &rule, "Add Rule | Add Arguments to RulesDiagnostics Rule Entry", status, ruleId)) return status;

    // Only a proposal: RuleTime stores it for a rule without a time and otherwise returns the
    // stored one, so a restart does not change the time stamp of "Arg1".
    const int64_t now = ToEpochMilliseconds(protocol::UtcNow()) * 10000 + kUnixEpochAsUaDateTime;
    UA_DataValue value{};
    // A shallow copy that borrows the caller's array, which is why the value is not cleared at the
    // end.
    value.value = input;
    value.hasValue = true;
    value.sourceTimestamp = value.serverTimestamp = sc.RuleTime(ruleId, now);
    value.hasSourceTimestamp = value.hasServerTimestamp = true;
    // A failed write costs only the time stamp. The value is already in the node, so the rule is
    // kept and a warning is enough.
    const UA_StatusCode written = UA_Server_writeDataValue(server, arg1, value);
    if (written != UA_STATUSCODE_GOOD)
        LOG4CXX_WARN(sc.GetLogger(), "Add Rule | time stamp of Arg1 not written: " << UA_StatusCode_name(written)
                                                                                  << " id: " << ruleId);
    UA_NodeId_clear(&arg1);
    return UA_STATUSCODE_GOOD;
}

// Checks come first and return directly, as nothing exists yet. Once the context is linked and the
// rule stored, each failure must leave through the local "fail", which withdraws what was set up.
// The callback is created near the end, and the entry that marks the rule as live is made last.
UA_StatusCode AddRule(UA_Server* server, serverContext& sc, uint32_t methodId, const UA_NodeId& objectId,
                      size_t inputSize, const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    // The answer is false until the last step, so the early returns need not set it.
    SetResult(outputSize, output, false);
    const bool lux = methodId == NodeIds::LuxControl;
    const std::string type = lux ? "LuxControl" : "TimeControl";
    const std::vector<int64_t> values = inputSize > 0 && input != nullptr ? InputValues(input[0]) : std::vector<int64_t>();
    // A lux rule carries its special days at index 8 to 12 and so needs 13 values; a time rule
    // carries them at 6 to 10 and has 12 values. Surplus values are not refused.
    if (values.size() < (lux ? 13u : 12u)) {
        // A client's mistake, not a fault of the server: a warning.
        LOG4CXX_WARN(sc.GetLogger(), "Invalid input argument count: " << values.size());
        // The call itself ends Good and only the Boolean says false; InitRules therefore looks at
        // the output as well as at the status.
        return UA_STATUSCODE_GOOD;
    }
    // The id is unsigned from here on: a lux rule sent with the Int32 -1 gets the id 4294967295,
    // and "RuleRemove" has to be called with that number.
    const uint32_t ruleId = static_cast<uint32_t>(values[0]);
    // A live rule is never replaced behind its running callback.
    if (sc.GetRuleMeta(ruleId) != 0 || sc.HasRuleContext(ruleId)) {
        Refused(sc, "Add Rule | Rule id in use", UA_STATUSCODE_BADNODEIDEXISTS, ruleId);
        return UA_STATUSCODE_BADNODEIDEXISTS;
    }
    // With a limit of 10, the tenth rule is accepted and the eleventh is refused. Stored rules
    // pass through here at start too, so those beyond the limit stay inactive.
    if (sc.LiveRuleCount() >= sc.ruleLimit) {
        Refused(sc, "Add Rule | Rule limit of " + std::to_string(sc.ruleLimit) + " reached", kBadTooManyOperations,
                ruleId);
        return kBadTooManyOperations;
    }
    // Index of the start month; start day, end month, end day and weekdays follow it.
    const std::size_t first = lux ? 8 : 6;
    const ServerDetail::specialDayParams params{
        static_cast<uint32_t>(values[first]), static_cast<uint32_t>(values[first + 1]),
        static_cast<uint32_t>(values[first + 2]), static_cast<uint32_t>(values[first + 3]),
        static_cast<uint32_t>(values[first + 4])};
    const bool special = ServerDetail::IsSpecial(params);
    if (special) {
        LOG4CXX_INFO(sc.GetLogger(), "Special Rule type requested");
        // Checked before the context is built or the file is touched, so a refusal here leaves an
        // inactive rule of the same id as it was.
        if (!ServerDetail::IsValidSpecialDay(params)) {
            Refused(sc, "Add Rule | Special days name no calendar day", UA_STATUSCODE_BADINVALIDARGUMENT, ruleId);
            return UA_STATUSCODE_BADINVALIDARGUMENT;
        }
    }
    // A stored rule that is not live (inactive since the start) is replaced by the new one.
    if (!sc.reapplying && sc.HasRule(ruleId)) {
        // The old entry has to go first, because the store's AddRule keeps an existing id
        // unchanged and the new arguments would be lost. While the stored rules are applied, the
        // entry found is the very one being added, so it is left alone.
        sc.RemoveRule(ruleId);
        LOG4CXX_INFO(sc.GetLogger(), "Add Rule | inactive rule replaced id: " << ruleId);
    }
    sc.inactiveRules.erase(ruleId);

    const uint32_t outputId = static_cast<uint32_t>(values[1]);
    ServerDetail::outputRuleEntry* record = &sc.GetOutputRuleCount(outputId);
    std::shared_ptr<ServerDetail::ruleContext> rule;
    if (lux)
        rule = std::make_shared<ServerDetail::luxCtrlCtx>(values, sc, record);
    else
        rule = std::make_shared<ServerDetail::timeCtrlCtx>(values, sc, record);
    sc.LinkRuleToOutput(outputId, ruleId);
    rule->SetManual(sc.GetManualObject(), sc.GetManualLow(), sc.GetManualHigh());
    rule->SetNodeId(sc.GetNodeId());
    rule->serverMutex = &sc.sun;
    rule->server = &sc;
    // The server's share of the context outlives this call and keeps the raw pointer given to the
    // repeated callback valid.
    sc.SetRuleContext(ruleId, rule);
    // At start the id is already in the file, so this call changes nothing and the stored time is
    // kept.
    sc.AddRule(values, type);
    // For each exit from here on. The local shared pointer keeps the context alive while Withdraw
    // erases the server's share.
    auto fail = [&](UA_StatusCode status) {
        Withdraw(server, sc, *rule);
        return status;
    };

    const std::string ctrlText = rule->CtrlText();
    const auto& outputs = sc.GetOutputNodes();
    const auto found = outputs.find(outputId);
    if (found == outputs.end() || found->second == nullptr) {
        Step(sc, rule.get(), "Find control Method for Rule with id: " + ctrlText, UA_STATUSCODE_BADINTERNALERROR, ruleId);
        return fail(UA_STATUSCODE_BADINTERNALERROR);
    }
    // Set before the callback is registered, so the callback does not meet a rule without its
    // output.
    rule->controlObject = found->second;
    LOG4CXX_INFO(sc.GetLogger(), "obj: " << found->second->GetComment() << " ctrlNodeId: " << ctrlText);
    Step(sc, rule.get(), "Find control Method for Rule with id: " + ctrlText, UA_STATUSCODE_GOOD, ruleId);

    UA_Variant value{};
    // A time rule has to know whether its output is digital or analog, which the output's "Type"
    // property tells; a lux rule has to have a measurement that can be read.
    if (!lux) {
        auto& time = static_cast<ServerDetail::timeCtrlCtx&>(*rule);
        UA_StatusCode status = ServerDetail::GetPropertyValueVariant(server, "Type", &rule->ctrlNodeId, &value, rule.get());
        std::string text;
        if (status == UA_STATUSCODE_GOOD && value.type == &UA_TYPES[11] && value.data != nullptr) {
            const auto* s = static_cast<const UA_String*>(value.data);
            // A UA_String has a length and no terminating zero, so the length is passed along. The
            // text is copied out because the variant is cleared next, before any return.
            text.assign(reinterpret_cast<const char*>(s->data), s->length);
        }
        UA_Variant_clear(&value);
        if (!Step(sc, rule.get(), "Get control Method Property 'Type' Value", status, ruleId)) return fail(status);
        if (text == "DO") {
            time.controlType = ServerDetail::kControlDigital;
        } else if (text == "AO") {
            time.controlType = ServerDetail::kControlAnalog;
        } else {
            // A property that was read but is not a string leaves the text empty and ends here
            // too, although its status was Good.
            Step(sc, rule.get(), "Set control type in context (" + text + ")", UA_STATUSCODE_BADINTERNALERROR, ruleId);
            return fail(UA_STATUSCODE_BADINTERNALERROR);
        }
    } else {
        auto& luxRule = static_cast<ServerDetail::luxCtrlCtx&>(*rule);
        // Only the status counts: the value is dropped at once, and a measurement that cannot be
        // read refuses the rule now instead of at each run of its callback.
        const UA_StatusCode status = UA_Server_readValue(server, luxRule.measNodeId, &value);
        UA_Variant_clear(&value);
        if (!Step(sc, rule.get(), "Read Value of measurement Variable with id: " + NodeIdText(luxRule.measNodeId),
                  status, ruleId))
            return fail(status);
    }

    // Registered only after the output and its type or measurement have been checked, and before
    // the callback that can ask for it starts.
    if (special) sc.AddRuleEntry(outputId, {params, ruleId});
    if (lux)
        static_cast<ServerDetail::luxCtrlCtx&>(*rule).simulate = BoolSetting("protocol.opc-ua.simulate.rule.lux", false);

    UA_UInt64 callbackId = 0;
    // The interval is in milliseconds, so the rule is judged once a second. The callback gets a
    // raw pointer, so whoever drops the context has to remove the callback first.
    UA_StatusCode status = UA_Server_addRepeatedCallback(server, lux ? LuxControlThread_v611 : TimeControlThread,
                                                         rule.get(), 1000, &callbackId);
    if (!Step(sc, rule.get(), "Create thread for Rule", status, ruleId)) return fail(status);
    // From here on Withdraw finds the id and stops the callback as well.
    rule->callbackId = callbackId;

    LOG4CXX_DEBUG(sc.GetLogger(), "Add Rule | Configure RulesDiagnostics");
    UA_NodeId diagnostics;
    status = FindDiagnostics(server, objectId, diagnostics);
    if (!Step(sc, rule.get(), "Add Rule | TranslateBrowsePathToNodeId for RuleDiagnostics", status, ruleId))
        return fail(status);
    UA_NodeId ruleObject = UA_NODEID_NUMERIC(0, 0);
    status = AddDiagnostics(server, sc, *rule, diagnostics, input[0], ruleObject);
    if (status != UA_STATUSCODE_GOOD) {
        // A numeric id other than 0 means that the object was created and the step for "Arg1"
        // failed; without this the object would remain with no rule behind it.
        if (ruleObject.identifier.numeric != 0) UA_Server_deleteNode(server, ruleObject, true);
        return fail(status);
    }
    // This entry makes the rule live for "RuleRemove" and "RemoveAll", which find the callback
    // through it. A value of 0 stands for no entry, as the lookups read it.
    sc.SetRuleMeta(ruleId, static_cast<int64_t>(callbackId));
    SetResult(outputSize, output, true);
    return UA_STATUSCODE_GOOD;
}

// Forgets a live rule: its registration on the output, its callback id, its context and
// entries, its entry in the rules file.
void DropRule(serverContext& sc, uint32_t ruleId) {
    // Both callers have already removed the repeated callback, which points into the context let
    // go here. The rule's object is not touched; DeleteRuleObject does that next.
    sc.UnlinkRule(ruleId);
    sc.EraseRuleMeta(ruleId);
    sc.EraseRule(ruleId);
    sc.RemoveRule(ruleId);
}

// Deletes the rule's object: the status of the lookup or of the deletion.
UA_StatusCode DeleteRuleObject(UA_Server* server, const serverContext& sc, const UA_NodeId& objectId, uint32_t ruleId,
                               int64_t callbackId, const char* prefix, bool& deleted) {
    UA_NodeId ruleObject;
    UA_StatusCode status = FindRuleObject(server, objectId, ruleId, ruleObject);
    if (status != UA_STATUSCODE_GOOD) {
        LOG4CXX_ERROR(sc.GetLogger(), prefix << " | Rule_ID object not found, rule id: " << ruleId
                                             << " callback id: " << callbackId);
        return status;
    }
    status = UA_Server_deleteNode(server, ruleObject, true);
    // Set to true and not reset, so that "RemoveAll" can pass the same flag for each rule and
    // learn whether at least one object was deleted.
    if (status == UA_STATUSCODE_GOOD) deleted = true;
    return status;
}

// Removes a stored rule that is not live; whether there was one.
bool RemoveInactive(serverContext& sc, uint32_t ruleId, const char* prefix) {
    // The file decides: without an entry there nothing was inactive, and the caller reports an
    // unknown id.
    if (!sc.RemoveRule(ruleId)) return false;
    sc.inactiveRules.erase(ruleId);
    LOG4CXX_INFO(sc.GetLogger(), prefix << " | inactive rule removed from the rules file, rule id: " << ruleId);
    return true;
}

// The context has to have been registered as a baseContext pointer, since a void pointer can only
// be cast back to the type it came from. The dynamic cast then gives null for a null pointer or a
// context of another kind, which the callers check.
serverContext* ServerOfMethod(void* methodContext) {
    return dynamic_cast<serverContext*>(static_cast<ServerDetail::baseContext*>(methodContext));
}

}  // namespace

// Serves both adding methods: the numeric id of the called method tells AddRule which kind to
// build, and an id other than that of "LuxControl" is taken as a time rule.
UA_StatusCode RuleMethodCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId* methodId,
                                 void* methodContext, const UA_NodeId* objectId, void*, size_t inputSize,
                                 const UA_Variant* input, size_t outputSize, UA_Variant* output) {
    return Guarded(CallbackLogger(), "RuleMethodCallback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        serverContext* sc = ServerOfMethod(methodContext);
        if (sc == nullptr || methodId == nullptr || objectId == nullptr) {
            SetResult(outputSize, output, false);
            return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
        }
        return AddRule(server, *sc, methodId->identifier.numeric, *objectId, inputSize, input, outputSize, output);
    });
}

// Takes one UInt32, for lux rules too. A live rule loses its callback, context, file entry and
// object; an inactive one has only its file entry to lose.
UA_StatusCode RemoveRuleCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                 const UA_NodeId* objectId, void*, size_t inputSize, const UA_Variant* input,
                                 size_t outputSize, UA_Variant* output) {
    return Guarded(CallbackLogger(), "RemoveRuleCallback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        SetResult(outputSize, output, false);
        serverContext* sc = ServerOfMethod(methodContext);
        if (sc == nullptr || objectId == nullptr || inputSize == 0 || input == nullptr || input[0].data == nullptr ||
            input[0].type != &UA_TYPES[6])
            return UA_StatusCode(UA_STATUSCODE_BADINVALIDARGUMENT);
        const uint32_t ruleId = *static_cast<const uint32_t*>(input[0].data);
        const int64_t callbackId = sc->GetRuleMeta(ruleId);
        // No callback id means that the rule is not live. It may still be stored from a start at
        // which it was refused.
        if (callbackId == 0) {
            if (RemoveInactive(*sc, ruleId, "RuleRemove")) {
                SetResult(outputSize, output, true);
                return UA_StatusCode(UA_STATUSCODE_GOOD);
            }
            LOG4CXX_ERROR(sc->GetLogger(), "RuleRemove | no callback found for rule id: " << ruleId);
            return kBadNoMatch;
        }
        LOG4CXX_INFO(sc->GetLogger(), "RuleRemove | rule id: " << ruleId << " callback id: " << callbackId);
        // Has to come before DropRule, otherwise the callback could run on a context that is gone.
        UA_Server_removeCallback(server, static_cast<UA_UInt64>(callbackId));
        DropRule(*sc, ruleId);
        bool deleted = false;
        const UA_StatusCode status = DeleteRuleObject(server, *sc, *objectId, ruleId, callbackId, "RuleRemove", deleted);
        // The answer is about the object: if it is not found, the client gets false and the status
        // of the lookup, though the rule itself has been dropped.
        SetResult(outputSize, output, deleted);
        return status;
    });
}

// Live rules go one by one, because each has a callback and an object to remove; what is then left
// in the file was not live and goes in one step.
UA_StatusCode RemoveRuleAllCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                                    const UA_NodeId* objectId, void*, size_t, const UA_Variant*, size_t outputSize,
                                    UA_Variant* output) {
    return Guarded(CallbackLogger(), "RemoveRuleAllCallback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        SetResult(outputSize, output, false);
        serverContext* sc = ServerOfMethod(methodContext);
        if (sc == nullptr || objectId == nullptr) return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
        UA_StatusCode status = UA_STATUSCODE_GOOD;
        bool deleted = false;
        // Ends because DropRule erases the entry just handled, so the first entry is a new one on
        // each pass.
        while (sc->HasRuleMeta()) {
            // The pair is taken by value, so both ids can still be used after DropRule has erased
            // the entry they came from.
            const auto [ruleId, callbackId] = sc->FirstRuleMeta();
            LOG4CXX_INFO(sc->GetLogger(), "RuleRemoveAll | rule id: " << ruleId << " callback id: " << callbackId);
            UA_Server_removeCallback(server, static_cast<UA_UInt64>(callbackId));
            DropRule(*sc, ruleId);
            status = DeleteRuleObject(server, *sc, *objectId, ruleId, callbackId, "RuleRemoveAll", deleted);
        }
        // The stored rules that are not live (inactive since the start) go too.
        if (const int inactive = sc->RemoveAllRules(); inactive > 0) {
            // The live rules have already left the file one by one, so this count covers the
            // inactive ones alone.
            LOG4CXX_INFO(sc->GetLogger(), "RuleRemoveAll | inactive rules removed from the rules file: " << inactive);
            sc->inactiveRules.clear();
            deleted = true;
        }
        SetResult(outputSize, output, deleted);
        return status;
    });
}

// Calls the server's own methods for each stored rule, so a stored rule passes the same checks as
// one from a client. A rule that fails is logged and kept as inactive, and the start goes on with
// the next.
UA_StatusCode OpcUaServer::InitRules() {
    const int count = serverCtx->RuleCount();
    LOG4CXX_INFO(GetSetupLogger(), "Rule count: " << count);
    // While this is set, AddRule and Withdraw leave the file's entries in place. The count and the
    // positions used by the loop rely on that.
    serverCtx->reapplying = true;
    for (int i = 0; i < count; ++i) {
        uint32_t ruleId = 0;
        std::string type;
        std::vector<int64_t> args;
        try {
            serverCtx->StoredRule(i, ruleId, type, args);
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetSetupLogger(), "Rule at position " << i << " of the rules file does not read (" << e.what()
                                                                << "); it stays in the file, inactive");
            // StoredRule fills the id before the type, so a type that is not empty proves that the
            // id was read. Without it the id would still be the 0 set above.
            if (!type.empty()) serverCtx->inactiveRules.insert(ruleId);
            continue;
        }
        const bool lux = type == "LuxControl";
        // Stays null for a type that is neither of the two; the call then fails and the rule is
        // marked inactive like other refused ones.
        UA_NodeId methodId = UA_NODEID_NUMERIC(0, 0);
        UA_Variant input{};
        if (lux || type == "TimeControl") {
            methodId = Ns2Id(lux ? NodeIds::LuxControl : NodeIds::TimeControl);
            if (lux) {
                // The element type has to match what InputValues accepts and what the file was
                // written with: Int32 for lux rules, which can hold negative values, and UInt32
                // for time rules.
                std::vector<int32_t> values(args.begin(), args.end());
                UA_Variant_setArrayCopy(&input, values.data(), values.size(), &UA_TYPES[5]);
            } else {
                std::vector<uint32_t> values;
                for (const int64_t a : args) values.push_back(static_cast<uint32_t>(a));
                UA_Variant_setArrayCopy(&input, values.data(), values.size(), &UA_TYPES[6]);
            }
        }
        size_t outputs = 0;
        UA_Variant* output = nullptr;
        UA_StatusCode status = UA_Server_call(server, Ns2Id(NodeIds::Rules), methodId, 1, &input, &outputs, &output);
        // A method that answers Good with false (too few arguments, id in use) did not apply it.
        if (status == UA_STATUSCODE_GOOD &&
            (outputs == 0 || output[0].data == nullptr || !*static_cast<const UA_Boolean*>(output[0].data)))
            status = UA_STATUSCODE_BADINVALIDARGUMENT;
        // The call hands over the output array, so each element is cleared first and then the
        // array itself is freed.
        for (size_t o = 0; o < outputs; ++o) UA_Variant_clear(&output[o]);
        std::free(output);
        UA_Variant_clear(&input);
        if (status == UA_STATUSCODE_GOOD) {
            LOG4CXX_INFO(GetSetupLogger(), "Successfully applied Rule " << type << " id: " << ruleId);
        } else {
            LOG4CXX_ERROR(GetSetupLogger(), "Error applying Rule " << type << " id: " << ruleId
                                                                   << " because: " << UA_StatusCode_name(status));
            LOG4CXX_WARN(GetSetupLogger(), "Rule " << type << " id: " << ruleId
                                                   << " stays in the rules file, inactive, until it is removed or added again");
            // Withdraw may have entered the id already; this also covers rules refused before they
            // had a context.
            serverCtx->inactiveRules.insert(ruleId);
        }
    }
    // From now on a new rule may replace an inactive entry, and a failed one is taken out of the
    // file again.
    serverCtx->reapplying = false;
    return UA_STATUSCODE_GOOD;
}

}  // namespace Gateway::Protocol::OpcUa
