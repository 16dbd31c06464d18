/*
 * Creates method nodes from a constant table that gives each kind its argument, result name and
 * callback, and finds child nodes by browse name. AddMethodNodeOfKind looks up the row, begins the
 * node, finishes it with arguments and callback, then adds the modelling rule. A new kind needs an
 * enum value and a table row.
 */
#include "opcua/MethodNodes.h"

#include "opcua/Callbacks.h"
#include "opcua/NodeIds.h"

#include <cstring>

namespace Gateway::Protocol::OpcUa {

namespace {

// A value rank of -1 means a scalar and 1 a one-dimensional array, as OPC UA defines them.
struct ArgumentRow {
    const char* name;     // null: no argument
    uint32_t dataType;    // ns=0 built-in type id
    UA_Int32 valueRank;
    const char* description;
};

struct KindRow {
    MethodKind kind;
    ArgumentRow input;
    const char* outputName;
    UA_MethodCallback callback;
};

// These are type node ids in namespace 0, not indexes into UA_TYPES: UInt32 is 7 here but sits at
// UA_TYPES[6].
constexpr uint32_t kBoolean = 1, kByte = 3, kInt32 = 6, kUInt32 = 7, kFloat = 10;

const KindRow kKinds[] = {
    {MethodKind::TimeControl, {"CmdControlUInt32Array", kUInt32, 1, "Array of UInt32"}, "CmdResultBool", RuleMethodCallback},
    {MethodKind::LuxControl, {"CmdControlInt32Array", kInt32, 1, "Array of Int32"}, "CmdResultBool", RuleMethodCallback},
    {MethodKind::RuleRemove, {"CmdControlUInt32", kUInt32, -1, "Unsigned 32 bit Integer"}, "CmdResultBool",
     RemoveRuleCallback},
    {MethodKind::RemoveAll, {nullptr, 0, -1, nullptr}, "CmdResultBool", RemoveRuleAllCallback},
    {MethodKind::DigitalOutput, {"CmdControlByte", kByte, -1, "Byte"}, "CmdResultBoolean", MethodCallback},
    {MethodKind::AnalogOutput, {"CmdControlFloat", kFloat, -1, "Float"}, "CmdResultBoolean", MethodCallback},
    {MethodKind::Reset, {nullptr, 0, -1, nullptr}, "CmdResultBoolean", ResetCallback},
};

// The argument borrows the row's texts.
UA_Argument MakeArgument(const char* name, uint32_t dataType, UA_Int32 valueRank, const char* description) {
    UA_Argument argument{};
    // The const is cast away only to fit UA_String; the text is a literal from the table. Such an
    // argument must not be cleared, as that would free memory it doesn't own.
    argument.name = UA_String{std::strlen(name), reinterpret_cast<UA_Byte*>(const_cast<char*>(name))};
    argument.dataType = UA_NODEID_NUMERIC(0, dataType);
    argument.valueRank = valueRank;
    argument.description = UA_LOCALIZEDTEXT("en-US", description);
    return argument;
}

}  // namespace

UA_StatusCode AddMethodNodeOfKind(UA_Server* server, UA_UInt16 browseNamespace, const UA_NodeId& nodeId,
                                  const UA_NodeId& parent, const UA_MethodAttributes& attributes,
                                  const char* browseName, MethodKind kind, void* nodeContext) {
    const KindRow* row = nullptr;
    for (const KindRow& candidate : kKinds)
        if (candidate.kind == kind) row = &candidate;
    // An unknown kind is refused before the server is touched, so no half-made node remains.
    if (row == nullptr) return UA_STATUSCODE_BADINTERNALERROR;

    UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
    // The two-step form lets the node context be set at the start, while callback and arguments
    // follow in the finish call.
    UA_StatusCode status = UA_Server_addNode_begin(
        server, UA_NODECLASS_METHOD, nodeId, parent, UA_NODEID_NUMERIC(0, Ns0::HasComponent),
        UA_QUALIFIEDNAME(browseNamespace, browseName), UA_NODEID_NUMERIC(0, 0), &attributes, nullptr, nodeContext, &added);
    UA_NodeId_clear(&added);

    const UA_Argument output = MakeArgument(row->outputName, kBoolean, -1, "Boolean");
    if (row->input.name != nullptr) {
        const UA_Argument input =
            MakeArgument(row->input.name, row->input.dataType, row->input.valueRank, row->input.description);
        // The statuses are combined bit by bit, and later steps run even after a failure. The
        // result is Good only if all steps were, but may match no single code: 0x80340000 and
        // 0x80020000 give 0x80360000. Test it against Good, not for a particular error.
        status |= UA_Server_addMethodNode_finish(server, nodeId, row->callback, 1, &input, 1, &output);
    } else {
        status |= UA_Server_addMethodNode_finish(server, nodeId, row->callback, 0, nullptr, 1, &output);
    }
    status |= UA_Server_addReference(server, nodeId, UA_NODEID_NUMERIC(0, Ns0::HasModellingRule),
                                     UA_NODEID_NUMERIC(0, Ns0::ModellingRuleMandatory), true);
    return status;
}

UA_StatusCode FindChildByBrowseName(UA_Server* server, UA_NodeId& out, UA_UInt32 referenceType,
                                    UA_UInt16 browseNamespace, const char* name, const UA_NodeId& start) {
    UA_NodeId found = UA_NODEID_NUMERIC(0, 0);
    const UA_StatusCode status = UA_Server_translateBrowsePathToNodeId(
        server, start, UA_NODEID_NUMERIC(0, referenceType), false, UA_QUALIFIEDNAME(browseNamespace, name), &found);
    // No target: the caller's start value stays.
    if (status == kBadNoMatch) return UA_STATUSCODE_GOOD;
    if (status != UA_STATUSCODE_GOOD) return status;
    // The old identifier is released first, then found is handed over by plain assignment, so
    // found must not be cleared. The caller must pass an initialised out and clear it later.
    UA_NodeId_clear(&out);
    out = found;
    return UA_STATUSCODE_GOOD;
}

}  // namespace Gateway::Protocol::OpcUa
