// The output methods: one method node per in-use DO and AO object under its feeder. A call sends
// the command down the output's control path (OutputCommands) and is answered when the output's
// response arrives; outputs of the manual-override group are operated only while the cabinet's
// manual-override input says so.
#include "opcua/CallbackGuard.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/NodeIdText.h"
#include "opcua/NodeIds.h"
#include "opcua/ObjectIndex.h"
#include "opcua/OpcUaServer.h"
#include "opcua/OutputCommands.h"
#include "opcua/Properties.h"
#include "opcua/QnvOpcUaXmlParser.h"
#include "opcua/ServerContext.h"
#include "opcua/Variables.h"
#include "database/DatabaseErrors.h"
#include "database/EventInterface.h"
#include "database/OutputObject.h"
#include "protocol/Clock.h"

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>

namespace Gateway::Protocol::OpcUa {

namespace {

using ServerDetail::OutputCommands;

// The FeederCtx texts of the outputs the manual override guards.
bool IsGuarded(const std::string& feederCtx) {
    // The match is exact; an output with another text is operated without regard to the override.
    return feederCtx == "DO_MAN" || feederCtx == "DO_FxC" || feederCtx == "DO_FxD";
}

// The node context of an output method: the output, its guard as the setup gave it when the
// method was built (FeederCtx, the manual-override input and its limits), the server's commands.
class outputMethodContext : public ServerDetail::nodeContext {
public:
    using nodeContext::nodeContext;
    // Not owned: ConfigureOutputs points it at the server context's commands, which must outlive
    // the node's use. MethodCallback refuses the call while it is null.
    OutputCommands* commands = nullptr;
};

// The input and output argument descriptions of one method node. The names are allocated copies
// that the destructor frees, so copying is deleted to keep them from being freed twice. The
// descriptions only point at their text, so inputText must outlive the pair; the string literals
// passed by ConfigureOutputs do.
struct ArgumentPair {
    UA_Argument input{};
    UA_Argument output{};
    ArgumentPair(const char* inputName, uint32_t inputType, const char* inputText) {
        input.name = UA_String_fromChars(inputName);
        // A built-in type id of namespace 0: ConfigureOutputs passes 3 for Byte and 10 for Float.
        // The value rank -1 below means a scalar.
        input.dataType = UA_NODEID_NUMERIC(0, inputType);
        input.valueRank = -1;
        input.description = UA_LOCALIZEDTEXT("en-US", inputText);
        output.name = UA_String_fromChars("CmdResultBoolean");
        output.dataType = UA_NODEID_NUMERIC(0, 1);   // Boolean
        output.valueRank = -1;
        output.description = UA_LOCALIZEDTEXT("en-US", "Boolean");
    }
    ~ArgumentPair() {
        UA_String_clear(&input.name);
        UA_String_clear(&output.name);
    }
    ArgumentPair(const ArgumentPair&) = delete;
    ArgumentPair& operator=(const ArgumentPair&) = delete;
};

void LogCallbackError(const std::string& text, const outputMethodContext* ctx, UA_StatusCode status) {
    LOG4CXX_ERROR(CallbackLogger(), text << " | id: " << (ctx ? ctx->GetId() : 0)
                                         << " status: " << UA_StatusCode_name(status));
}

// Whether the manual override lets the guarded output be operated: Good, or BadUserAccessDenied
// while the override is off, has no value, or cannot be read.
UA_StatusCode CheckManualOverride(const outputMethodContext& ctx, uint32_t methodId) {
    Gateway::Database::DbObject* manual = ctx.GetManualObject();
    // Without an override input in the context, or for an output outside the guarded group, the
    // override has no say.
    if (manual == nullptr || !IsGuarded(ctx.feederCtxText)) return UA_STATUSCODE_GOOD;
    boost::shared_ptr<Gateway::Value::EventInterface> current;
    try {
        // A read that throws is turned into a refusal here, so an unreadable input does not enable
        // a guarded output.
        current = manual->GetValue();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(CallbackLogger(), "manual override not readable: " << e.what() << " id: " << methodId
                                                                         << ", return UA_STATUSCODE_BADUSERACCESSDENIED");
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }
    // Stays 0 when there is no current value, which ends in the refusal below.
    UA_UInt32 flags = 0;
    if (current) {
        const std::unique_ptr<Gateway::Value::EventInterface> copy(current->Clone());
        LOG4CXX_TRACE(CallbackLogger(), "manual override value: " << copy->GetBool() << " comment: "
                                                                  << manual->GetComment() << " id: " << methodId);
        // The override counts as on when its value, judged as a DI against the manual limits,
        // raises at least one flag. Since flags starts at 0, a bit found afterwards comes from
        // this value alone.
        ServerDetail::UpdateAlarmFlags("DI", copy->GetValue(), flags, ctx.GetManualLow(), ctx.GetManualHigh());
    }
    if (flags != 0) return UA_STATUSCODE_GOOD;
    LOG4CXX_TRACE(CallbackLogger(), "manual override is off, flags value: "
                                        << flags << ", return UA_STATUSCODE_BADUSERACCESSDENIED" << " id: " << methodId);
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

}  // namespace

// Turns a client's method call into a command. The checks go from the node to the argument, and
// each failure returns before anything is sent: context, type, manual override, database object,
// argument. Only then is the call deferred and handed to OutputCommands::Start, whose status
// becomes the method's own: a final one when the answer was already there,
// GOODCOMPLETESASYNCHRONOUSLY when Poll is to complete the call later.
UA_StatusCode MethodCallback(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId* methodId, void* methodContext,
                             const UA_NodeId*, void*, size_t inputSize, const UA_Variant* input, size_t outputSize,
                             UA_Variant* output) {
    return Guarded(CallbackLogger(), "MethodCallback", UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR), [&] {
        // ConfigureOutputs registers the context as a nodeContext pointer, so the void pointer
        // must go back to that type first; dynamic_cast then yields null for a context of another
        // class.
        auto* ctx = dynamic_cast<outputMethodContext*>(static_cast<ServerDetail::nodeContext*>(methodContext));
        if (ctx == nullptr || ctx->commands == nullptr || methodId == nullptr) return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
        const uint32_t id = methodId->identifier.numeric;

        std::string type;
        UA_StatusCode status = ServerDetail::GetTypeProperty(server, methodId, type, ctx);
        if (status != UA_STATUSCODE_GOOD) {
            LogCallbackError("unable to determine type", ctx, status);
            return status;
        }
        // Read anew at each call, so a change of the override input counts from the next call on.
        status = CheckManualOverride(*ctx, id);
        if (status != UA_STATUSCODE_GOOD) return status;

        OutputCommands::Request request;
        request.outputId = id;
        request.ctx = ctx;
        Gateway::Database::DbObject* object = ctx->GetObject();
        const UA_Variant* argument = inputSize > 0 && input != nullptr ? &input[0] : nullptr;
        if (type == "DO") {
            // The type comes from the node's property while the object was chosen at setup, so the
            // cast checks that the two agree; a null object fails it as well.
            auto* digital = dynamic_cast<Gateway::Database::DigitalOutputObject*>(object);
            if (digital == nullptr) {
                LogCallbackError("unable to cast digital", ctx, UA_STATUSCODE_BADINTERNALERROR);
                return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
            }
            // Type descriptors are compared by address. Entry 2 is Byte, declared by
            // ConfigureOutputs with type id 3, because the table starts at 0 with Boolean, id 1.
            // In the same way Float, id 10, is entry 9 in the analog branch.
            if (argument == nullptr || argument->type != &UA_TYPES[2] || argument->data == nullptr)
                return UA_StatusCode(UA_STATUSCODE_BADINVALIDARGUMENT);
            const UA_Byte command = *static_cast<const UA_Byte*>(argument->data);
            // A refusal the server tells once (then counted) with the client, the call and its
            // arguments: here only what the method saw.
            if (command != 1 && command != 2) {
                LOG4CXX_DEBUG(CallbackLogger(), "command byte " << static_cast<int>(command)
                                                                << " is neither 1 nor 2, nothing sent id: " << id);
                return UA_StatusCode(UA_STATUSCODE_BADINVALIDARGUMENT);
            }
            request.select = digital->IsSelect();
            request.buffer = digital->GetBuffer();
            // The pending command keeps this function for the execute, which Poll may send after
            // this call has returned. It therefore captures the value itself and not the client's
            // argument, and the object must outlive the pending command. For command 1 on a select
            // output it calls Control with 1 and 0x840, then with 1 and 0x800, each with its own
            // time.
            request.send = [digital, command](uint32_t flags) {
                digital->Control(static_cast<uint32_t>(command), flags, protocol::UtcNow(), "control", "received");
            };
        } else if (type == "AO") {
            auto* analog = dynamic_cast<Gateway::Database::AnalogOutputObject*>(object);
            if (analog == nullptr) {
                LogCallbackError("unable to cast analog", ctx, UA_STATUSCODE_BADINTERNALERROR);
                return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
            }
            if (argument == nullptr || argument->type != &UA_TYPES[9] || argument->data == nullptr)
                return UA_StatusCode(UA_STATUSCODE_BADINVALIDARGUMENT);
            const float command = *static_cast<const float*>(argument->data);
            // NaN and the infinities stop here; this method checks the value against no other
            // limits.
            if (!std::isfinite(command)) {
                LOG4CXX_DEBUG(CallbackLogger(), "command value " << command << " is not finite, nothing sent id: " << id);
                return UA_StatusCode(UA_STATUSCODE_BADOUTOFRANGE);
            }
            request.select = analog->IsSelect();
            request.buffer = analog->GetBuffer();
            request.send = [analog, command](uint32_t flags) {
                analog->Control(command, flags, protocol::UtcNow(), "control", "received");
            };
        } else {
            LOG4CXX_ERROR(CallbackLogger(), "invalid type " << type << " | id: " << ctx->GetId() << " status: "
                                                            << UA_StatusCode_name(UA_STATUSCODE_BADINTERNALERROR));
            return UA_StatusCode(UA_STATUSCODE_BADINTERNALERROR);
        }

        // A client's call is answered when the command's outcome is there; the server goes on.
        const UA_UInt64 handle = UA_Server_deferMethodCall(server);
        UA_Variant* reply = outputSize > 0 ? &output[0] : nullptr;
        return ctx->commands->Start(request, reply, [server, handle](UA_StatusCode outcome, const UA_Variant* value) {
            // Runs from Poll after MethodCallback has returned, so it reaches the call through the
            // handle and not through output. A timeout brings a null value and completes the call
            // with 0 outputs; an answer, a refusal included, brings 1.
            if (handle != 0) UA_Server_completeMethodCall(server, handle, outcome, value ? 1 : 0, value);
        });
    });
}

// Builds the method nodes for the output ids of the setup. A node is begun, given its properties,
// then finished with MethodCallback and its arguments; an output that fails on the way is skipped.
// The manual override input must already be in the server context, because each method context
// takes its pointer and limits here, and without it CheckManualOverride lets guarded outputs
// through.
UA_StatusCode OpcUaServer::ConfigureOutputs() {
    const std::vector<uint32_t> ids = xmlParser->GetOutputIds();
    const ObjectIndex digitalOutputs = IndexById(Objects().GetDigitalOutputs());
    const ObjectIndex analogOutputs = IndexById(Objects().GetAnalogOutputs());
    bool anyBuilt = false;
    for (const uint32_t id : ids) {
        ObjectNodePlace place;
        if (!PlaceObjectNode(id, place)) continue;
        const UA_NodeId& nodeId = place.nodeId;
        const std::string& nodeText = place.nodeText;
        const LocalizedTextValue& displayName = place.displayName;

        const std::string type = xmlParser->GetType(id);
        Gateway::Database::DbObject* object = nullptr;
        // Declared outside the try because the finish call further down still reads the arguments.
        std::unique_ptr<ArgumentPair> arguments;
        try {
            const std::string objectId = xmlParser->GetObjectNode(id).GetAttribute("id");
            auto find = [&](const ObjectIndex& index) { return FindById(index, objectId); };
            if (type == "DO") {
                object = find(digitalOutputs);
                arguments = std::make_unique<ArgumentPair>("CmdControlByte", 3, "Byte");
            } else if (type == "AO") {
                object = find(analogOutputs);
                arguments = std::make_unique<ArgumentPair>("CmdControlFloat", 10, "Float");
            } else {
                LOG4CXX_WARN(GetSetupLogger(), type << " invalid type. Skipping object " << nodeText);
                continue;
            }
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(GetSetupLogger(), "Configure object in lumox db: " << e.what());
            continue;
        }

        configuredObjects.push_back(object);
        serverCtx->AddOutputNode(id, object);
        auto owned = std::make_unique<outputMethodContext>(nodeText);
        owned->Init(object, id);
        owned->SetNodeId(nodeId);
        owned->SetManual(serverCtx->GetManualObject(), serverCtx->GetManualLow(), serverCtx->GetManualHigh());
        owned->feederCtxText = xmlParser->GetFeederCtx(id);
        owned->commands = &serverCtx->commands;
        if (IsGuarded(owned->feederCtxText) && serverCtx->GetManualObject() == nullptr)
            LOG4CXX_WARN(GetSetupLogger(), "No manual override input (FeederCtx DI_MAN) in the setup: "
                                               << owned->feederCtxText << " output " << nodeText
                                               << " is operated without the interlock");
        // Ownership goes to the server context; the node holds only this raw pointer, which
        // MethodCallback gets back as methodContext.
        ServerDetail::nodeContext* context = serverCtx->AddNodeContext(id, std::move(owned));

        UA_MethodAttributes attributes = UA_MethodAttributes_default;
        attributes.displayName = displayName.View();
        attributes.executable = true;
        attributes.userExecutable = true;
        UA_NodeId added = UA_NODEID_NUMERIC(0, 0);
        // Begin and finish are separate calls so that the properties can be attached before the
        // method is completed.
        UA_StatusCode status = UA_Server_addNode_begin(server, UA_NODECLASS_METHOD, nodeId, place.parent,
                                                       UA_NODEID_NUMERIC(0, Ns0::HasComponent), place.browseName.View(),
                                                       UA_NODEID_NUMERIC(0, 0), &attributes, nullptr, context, &added);
        UA_NodeId_clear(&added);
        if (status != UA_STATUSCODE_GOOD) {
            LOG4CXX_ERROR(GetSetupLogger(), "Method" << " " << "begin" << " ERROR: " << UA_StatusCode_name(status)
                                                     << " NodeId " << nodeText);
            continue;
        }
        LOG4CXX_INFO(GetSetupLogger(), "Method" << " " << displayName.text << " NodeId " << nodeText << " "
                                                << "begin" << " OK");
        status = AddProperties(server, nodeId, PropertyValuesFromSetup(*xmlParser, id, OutputPropertyTypes()),
                               OutputPropertyTypes(), false, nullptr);
        // Finish runs even when a property failed. The OR leaves Good, which is 0, only if both
        // steps gave Good.
        status |= UA_Server_addMethodNode_finish(server, nodeId, MethodCallback, 1, &arguments->input, 1,
                                                 &arguments->output);
        if (xmlParser->GetFeederCtx(id) == "DO_FxC") serverCtx->RegisterOutput(id);
        if (status != UA_STATUSCODE_GOOD) {
            LOG4CXX_ERROR(GetSetupLogger(), "Method" << " " << "finish" << " ERROR: " << UA_StatusCode_name(status)
                                                     << " NodeId " << nodeText);
            continue;
        }
        LOG4CXX_INFO(GetSetupLogger(), "Method" << " " << displayName.text << " NodeId " << nodeText << " "
                                                << "finish" << " OK");
        anyBuilt = true;
    }
    // Without a built method there is no call that could leave a command pending, so no poll is
    // needed. A nonzero id means the callback is registered, which keeps a further run from adding
    // a second one.
    if (anyBuilt && commandPollCallbackId == 0) {
        const UA_StatusCode status =
            UA_Server_addRepeatedCallback(server, OutputCommands::PollCallback, &serverCtx->commands,
                                          static_cast<UA_Double>(ServerDetail::kResponsePollMs), &commandPollCallbackId);
        if (status != UA_STATUSCODE_GOOD)
            LOG4CXX_ERROR(GetSetupLogger(), "Output command poll ERROR: " << UA_StatusCode_name(status));
    }
    // Each object's failure is logged above; the methods of the others serve.
    return UA_STATUSCODE_GOOD;
}

}  // namespace Gateway::Protocol::OpcUa
