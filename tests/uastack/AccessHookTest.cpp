// The access hook: a client's Write and Call ask it with the session's user name before any
// node, value hook or method callback is reached; the server's own writes and calls do not.
#include "RawClient.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/FacadeValues.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace lumox::test::uastack;
namespace Facade = Gateway::OpcUaStack::Facade;
using lumox::test::TempDir;

namespace {

// The expected lines in Record::asked spell these ids as ns=2;i=5001 and ns=2;i=5002, so a change
// here must be made there too.
NodeId Variable() { return NodeId(2, 5001); }
NodeId Method() { return NodeId(2, 5002); }

// What the hook was asked, and what reached the address space.
struct Record {
    // Guards the fields below: the hook and the node callbacks may run on another thread than the
    // test's body.
    std::mutex mutex;
    std::vector<std::string> asked;   // "<kind> <user> <node> [<object>]"
    // Starts as a refusal, so a test that wants a client let through has to set Good first.
    uint32_t answer = Status::BadUserAccessDenied;
    int methodRuns = 0;
    int writeHooks = 0;

    // Static, so that it fits the C function pointer in UA_AccessControl; the record comes back as
    // the context pointer. The object is null for a write and is the called object for a call,
    // which gives lines such as "write '' ns=2;i=5001" and "call '' ns=2;i=5002 i=85".
    static UA_StatusCode Allow(void* context, const char* user, UA_AccessKind kind, const UA_NodeId* node,
                               const UA_NodeId* object) {
        auto* self = static_cast<Record*>(context);
        std::string line = std::string(kind == UA_ACCESSKIND_WRITE ? "write" : "call") + " '" + user + "' " +
                           Facade::NodeIdFromC(*node).ToString();
        if (object) line += " " + Facade::NodeIdFromC(*object).ToString();
        // Covers the reading of answer as well as the list, because the tests change answer
        // between requests while the server is running.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->asked.push_back(line);
        return self->answer;
    }
};

// Adds a variable and a method below Objects, whose callbacks count into record. They capture it
// by reference, so record must outlive the server that holds these nodes.
void AddNodes(UA_Server* s, Record& record) {
    auto& nodes = ServerOf(s).Nodes();
    Node variable;
    variable.nodeClass = NodeClass::Variable;
    variable.id = Variable();
    variable.browseName = QualifiedName{2, "Setpoint"};
    variable.dataType = NodeId(0, 11);
    variable.valueRank = -1;
    // The node itself allows writing, so a refused client write can only come from the hook.
    variable.accessLevel = variable.userAccessLevel = AccessLevel::CurrentRead | AccessLevel::CurrentWrite;
    variable.value = ValueOf(Variant::Of(1.5));
    // Only the second of the two hooks is set; it runs when a value is written and counts that,
    // without storing anything.
    variable.hooks = nodes.Keep(std::make_shared<const ValueHooks>(ValueHooks{nullptr, [&record](const NodeId&, const DataValue&) {
        std::lock_guard<std::mutex> lock(record.mutex);
        ++record.writeHooks;
    }}));
    nodes.AddNode(variable, Objects(), NodeId(0, Ids::Organizes), NodeId(0, Ids::BaseDataVariableType), nullptr);
    Node method;
    method.nodeClass = NodeClass::Method;
    method.id = Method();
    method.browseName = QualifiedName{2, "Switch"};
    method.executable = method.userExecutable = true;
    // Ignores its arguments and leaves the outputs alone, so the run count is the only trace of a
    // call.
    method.rare.Set().method = [&record](const NodeId&, const NodeId&, const std::vector<Variant>&, std::vector<Variant>&) {
        std::lock_guard<std::mutex> lock(record.mutex);
        ++record.methodRuns;
        return Status::Good;
    };
    nodes.AddNode(method, Objects(), NodeId(0, Ids::HasComponent), NodeId(), nullptr);
}

// Writes the Value attribute without status or timestamps, since the variable's type and access
// level are all that matters here.
WriteRequest Write(double value) {
    WriteRequest r;
    WriteValue w;
    w.nodeId = Variable();
    w.attributeId = static_cast<uint32_t>(AttributeId::Value);
    w.value.hasValue = true;
    w.value.value = Variant::Of(value);
    r.nodesToWrite.push_back(w);
    return r;
}

CallRequest Call() {
    CallRequest r;
    CallMethodRequest c;
    c.objectId = Objects();
    c.methodId = Method();
    r.methodsToCall.push_back(c);
    return r;
}

// Owns the directory and the record, while each test makes its server as a local variable. The
// server therefore goes first, and the pointers to record that it holds stay valid for its whole
// life.
class AccessHookTest : public ::testing::Test {
protected:
    TestServer::Options Options(bool withHook) {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        o.beforeStartup = [this](UA_Server* s) { AddNodes(s, record); };
        // The hook gets &record as its context. Without this step no hook is set here, and
        // record.answer has no influence on the server.
        if (withHook) o.configure = [this](UA_ServerConfig* c) { c->accessControl = UA_AccessControl{&Record::Allow, &record}; };
        return o;
    }
    // Sends one write over the session and returns the status of its single result. On an
    // unexpected answer it returns 0, which is also the code of Good, but the EXPECT before it has
    // already failed the test.
    uint32_t WriteStatus(RawClient& client, double value) {
        const auto r = client.SessionCall(Write(value));
        EXPECT_TRUE(r && r->encodingId == WriteResponse::kBinaryEncodingId);
        if (!r || r->encodingId != WriteResponse::kBinaryEncodingId) return 0;
        const auto response = DecodeAll<WriteResponse>(r->body);
        EXPECT_EQ(response.results.size(), 1u);
        return response.results.empty() ? 0 : response.results[0].code;
    }
    // The counterpart of WriteStatus for calls: returns the status of the one method result, or 0
    // after a recorded failure.
    uint32_t CallStatus(RawClient& client) {
        const auto r = client.SessionCall(Call());
        EXPECT_TRUE(r && r->encodingId == CallResponse::kBinaryEncodingId);
        if (!r || r->encodingId != CallResponse::kBinaryEncodingId) return 0;
        const auto response = DecodeAll<CallResponse>(r->body);
        EXPECT_EQ(response.results.size(), 1u);
        return response.results.empty() ? 0 : response.results[0].statusCode.code;
    }
    TempDir dir;
    Record record;
};

TEST_F(AccessHookTest, ClientWritesAndCallsAskTheHookBeforeAnythingRuns) {
    // One session sends the same write and call twice, with only record.answer changed in between,
    // so the different outcomes come from the hook's answer.
    TestServer server(Options(true));
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));

    // Denied: the status is the hook's, the node keeps its value, no hook or method ran.
    EXPECT_EQ(WriteStatus(client, 7.0), Status::BadUserAccessDenied);
    EXPECT_EQ(CallStatus(client), Status::BadUserAccessDenied);
    // Reads through the server's own API instead of the client. The exact list of questions
    // checked below also shows that this read adds none.
    server.WithServer([&](UA_Server* s) {
        UA_Variant v{};
        ASSERT_EQ(UA_Server_readValue(s, Facade::NodeIdToC(Variable()), &v), UA_STATUSCODE_GOOD);
        EXPECT_EQ(*static_cast<double*>(v.data), 1.5);
        UA_Variant_clear(&v);
    });
    {
        // The block releases the lock before the next requests; the hook takes the same mutex, so
        // holding it while waiting for their answers would hang the test.
        std::lock_guard<std::mutex> lock(record.mutex);
        EXPECT_EQ(record.writeHooks, 0);
        EXPECT_EQ(record.methodRuns, 0);
        // The session was opened without naming a user, hence the empty quotes. A call names the
        // method first and then the object, here Objects (i=85).
        EXPECT_EQ(record.asked, (std::vector<std::string>{"write '' ns=2;i=5001", "call '' ns=2;i=5002 i=85"}));
        record.answer = Status::Good;
        record.asked.clear();
    }

    // Allowed: the operations go on as without a hook.
    EXPECT_EQ(WriteStatus(client, 7.0), Status::Good);
    EXPECT_EQ(CallStatus(client), Status::Good);
    // Can stay locked to the end, as no more requests follow. Being declared after client and
    // server, it is released before they are destroyed.
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_EQ(record.writeHooks, 1);
    EXPECT_EQ(record.methodRuns, 1);
    EXPECT_EQ(record.asked.size(), 2u);
}

TEST_F(AccessHookTest, TheServersOwnWritesAndCallsPassWithoutAsking) {
    // record.answer is still the refusal, so if the hook were asked after all, both operations
    // below would fail too.
    TestServer server(Options(true));
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    server.WithServer([&](UA_Server* s) {
        UA_Variant v{};
        const double value = 3.25;
        // The variant gets its own copy of the value, which UA_Variant_clear frees after the
        // write.
        UA_Variant_setScalarCopy(&v, &value, &UA_TYPES[10]);
        EXPECT_EQ(UA_Server_writeValue(s, Facade::NodeIdToC(Variable()), v), UA_STATUSCODE_GOOD);
        UA_Variant_clear(&v);
        size_t outputs = 0;
        UA_Variant* output = nullptr;
        EXPECT_EQ(UA_Server_call(s, Facade::NodeIdToC(Objects()), Facade::NodeIdToC(Method()), 0, nullptr, &outputs,
                                 &output),
                  UA_STATUSCODE_GOOD);
    });
    std::lock_guard<std::mutex> lock(record.mutex);
    EXPECT_TRUE(record.asked.empty());
    // The method and the value hook run for the server's own operations too; only the question to
    // the access hook is left out.
    EXPECT_EQ(record.methodRuns, 1);
    EXPECT_EQ(record.writeHooks, 1);
}

TEST_F(AccessHookTest, UserAccessLevelAndUserExecutableAreTheSessionsOwn) {
    TestServer server(Options(true));
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));
    // Reads one attribute over the session. A wrong kind of answer is recorded as a failure and
    // gives an empty Variant.
    auto read = [&](const NodeId& node, AttributeId attribute) {
        ReadRequest r;
        ReadValueId id;
        id.nodeId = node;
        id.attributeId = static_cast<uint32_t>(attribute);
        r.nodesToRead.push_back(id);
        const auto response = client.SessionCall(r);
        EXPECT_TRUE(response && response->encodingId == ReadResponse::kBinaryEncodingId);
        if (!response || response->encodingId != ReadResponse::kBinaryEncodingId) return Variant{};
        const auto results = DecodeAll<ReadResponse>(response->body).results;
        return results.size() == 1 ? results[0].value : Variant{};
    };
    // Kept as uint8_t because Variant::Of takes the value's type from its argument, and a plain
    // int would give a variant of another type.
    const uint8_t readOnly = AccessLevel::CurrentRead;
    const uint8_t readWrite = AccessLevel::CurrentRead | AccessLevel::CurrentWrite;
    struct Case {
        const char* what;
        uint32_t answer;
        uint8_t userAccessLevel;
        bool userExecutable;
    };
    // AddNodes stores read and write access and userExecutable for everyone. The refused case
    // still expects the reduced values, so they must come from asking the hook at the time of the
    // read.
    for (const Case& k : {Case{"refused", Status::BadUserAccessDenied, readOnly, false},
                          Case{"allowed", Status::Good, readWrite, true}}) {
        SCOPED_TRACE(k.what);
        {
            // Released before the reads, since the hook locks the same mutex to answer them.
            std::lock_guard<std::mutex> lock(record.mutex);
            record.answer = k.answer;
        }
        EXPECT_EQ(read(Variable(), AttributeId::UserAccessLevel), Variant::Of(k.userAccessLevel));
        EXPECT_EQ(read(Method(), AttributeId::UserExecutable), Variant::Of(k.userExecutable));
        // What the node allows at all stays.
        EXPECT_EQ(read(Variable(), AttributeId::AccessLevel), Variant::Of(readWrite));
        EXPECT_EQ(read(Method(), AttributeId::Executable), Variant::Of(true));
    }
}

TEST_F(AccessHookTest, WithoutAHookEverySessionMayWriteAndCall) {
    // The counterpart of the denied case: record.answer still says refused, but no hook is
    // installed to return it.
    TestServer server(Options(false));
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));
    EXPECT_EQ(WriteStatus(client, 2.0), Status::Good);
    EXPECT_EQ(CallStatus(client), Status::Good);
}

}  // namespace
