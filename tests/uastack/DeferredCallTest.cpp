// Method calls answered later: while a method waits, the server answers the client's other
// requests; the call's response follows once the method completes it, or a BadTimeout once the
// request's time-out hint ran out (a completion after that finds nothing to answer).
#include "RawClient.h"
#include "TestNodes.h"
#include "TestServer.h"

#include "support/TempDir.h"
#include "uastack/FacadeValues.h"
#include "uastack/Server.h"
#include "uastack/StatusCodes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumox::test::uastack;
namespace Facade = Gateway::OpcUaStack::Facade;
using lumox::test::TempDir;

namespace {

NodeId Later() { return NodeId(2, 6001); }
NodeId AtOnce() { return NodeId(2, 6002); }

// The handles the deferring method took (0: it had none to take).
struct Handles {
    // Guards taken, which the method callback appends to and the test reads through Taken().
    std::mutex mutex;
    std::vector<UA_UInt64> taken;
};
// Global because the method nodes are registered with a null context, which leaves the callback no
// other way to reach the test.
Handles handles;

// Records the handle and leaves the outputs alone; they arrive later through
// UA_Server_completeMethodCall. Handles are kept in call order, so Taken()[1] belongs to the
// second deferred call of a test. A handle of 0 is recorded too.
UA_StatusCode DeferringMethod(UA_Server* server, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*,
                              void*, size_t, const UA_Variant*, size_t, UA_Variant*) {
    const UA_UInt64 handle = UA_Server_deferMethodCall(server);
    std::lock_guard<std::mutex> lock(handles.mutex);
    handles.taken.push_back(handle);
    return UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY;
}

// Answers false, the opposite of the true the first test completes its deferred call with, so that
// mixed-up results would show.
UA_StatusCode ImmediateMethod(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*,
                              size_t, const UA_Variant*, size_t outputSize, UA_Variant* output) {
    const UA_Boolean result = false;
    if (outputSize > 0) UA_Variant_setScalarCopy(&output[0], &result, &UA_TYPES[0]);
    return UA_STATUSCODE_GOOD;
}

void AddMethods(UA_Server* s) {
    UA_Argument out{};
    out.name = UA_String_fromChars("Result");
    // Both methods declare one scalar Boolean output: numeric id 1 of namespace 0 is Boolean, and
    // rank -1 means scalar.
    out.dataType = UA_NODEID_NUMERIC(0, 1);
    out.valueRank = -1;
    const std::pair<NodeId, UA_MethodCallback> methods[] = {{Later(), DeferringMethod}, {AtOnce(), ImmediateMethod}};
    for (const auto& [id, callback] : methods) {
        UA_MethodAttributes attributes = UA_MethodAttributes_default;
        attributes.executable = attributes.userExecutable = true;
        ASSERT_EQ(UA_Server_addMethodNode(s, Facade::NodeIdToC(id), Facade::NodeIdToC(Objects()),
                                          UA_NODEID_NUMERIC(0, Ids::HasComponent),
                                          UA_QUALIFIEDNAME(2, id == Later() ? "Later" : "AtOnce"), attributes, callback,
                                          0, nullptr, 1, &out, nullptr, nullptr),
                  UA_STATUSCODE_GOOD);
    }
    // The name is a heap copy shared by both registrations, so it is released only after the loop.
    UA_String_clear(&out.name);
}

// Adds one operation per method id, in the given order, so results[i] of the response answers
// methods[i]. A time-out hint of 0 sets no limit.
CallRequest Calls(std::vector<NodeId> methods, uint32_t handle, uint32_t timeoutHintMs) {
    CallRequest r;
    r.requestHeader.requestHandle = handle;
    r.requestHeader.timeoutHint = timeoutHintMs;
    for (const auto& m : methods) {
        CallMethodRequest c;
        c.objectId = Objects();
        c.methodId = m;
        r.methodsToCall.push_back(c);
    }
    return r;
}

ReadRequest ReadServerState(uint32_t handle) {
    ReadRequest r;
    r.requestHeader.requestHandle = handle;
    ReadValueId v;
    v.nodeId = NodeId(0, 2259);   // Server/ServerStatus/State
    v.attributeId = static_cast<uint32_t>(AttributeId::Value);
    r.nodesToRead.push_back(v);
    return r;
}

class DeferredCallTest : public ::testing::Test {
protected:
    // The handle list outlives a single test, so it is emptied here; the tests index it from 0 and
    // check its exact size.
    DeferredCallTest() {
        std::lock_guard<std::mutex> lock(handles.mutex);
        handles.taken.clear();
    }
    TestServer::Options Options() {
        TestServer::Options o;
        o.pkiDirectory = dir / "pki";
        // The methods are added before startup, so they exist before a client can connect.
        o.beforeStartup = [](UA_Server* s) { AddMethods(s); };
        return o;
    }
    // Sends the request on the client's session without reading the answer.
    template <class Request>
    void Post(RawClient& client, Request r) {
        // The token has to be in the header before RequestBody encodes it. MessageBytes advances
        // the client's sequence number and this call its request id, so the next message on the
        // channel continues the numbering.
        r.requestHeader.authenticationToken = client.authenticationToken;
        client.Send(MessageBytes(client.channelId, client.tokenId, client.sequence, client.requestId++, RequestBody(r)));
    }
    std::vector<UA_UInt64> Taken() {
        std::lock_guard<std::mutex> lock(handles.mutex);
        return handles.taken;
    }
    // Completes a deferred call with one Boolean output and returns what the stack says: Good
    // while the handle still waits, BadNotFound once it was answered or dropped. The result is set
    // inside the callback, so WithServer has to run it before returning.
    UA_StatusCode Complete(TestServer& server, UA_UInt64 handle, UA_StatusCode status, bool reply) {
        UA_StatusCode result = 0;
        server.WithServer([&](UA_Server* s) {
            UA_Variant out{};
            UA_Variant_setScalarCopy(&out, &reply, &UA_TYPES[0]);
            result = UA_Server_completeMethodCall(s, handle, status, 1, &out);
            // The variant holds its own copy of reply, which stays with this function and is freed
            // after the completion.
            UA_Variant_clear(&out);
        });
        return result;
    }
    // As a fixture member the directory outlives the server local to each test body, which has its
    // PKI directory inside it.
    TempDir dir;
};

TEST_F(DeferredCallTest, OtherRequestsAreAnsweredWhileACallWaitsAndTheCallEndsWithItsCompletion) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));

    // One request with a waiting and an immediate operation.
    Post(client, Calls({Later(), AtOnce()}, 71, 60000));
    // This answer arrives while call 71 still waits. It also orders the test: the read was sent
    // after the call on the same connection, so once it is answered the deferring method has run
    // and its handle can be read.
    const auto read = client.SessionCall(ReadServerState(72));
    ASSERT_TRUE(read && read->encodingId == ReadResponse::kBinaryEncodingId);
    EXPECT_EQ(DecodeAll<ReadResponse>(read->body).responseHeader.requestHandle, 72u);
    ASSERT_EQ(Taken().size(), 1u);
    ASSERT_NE(Taken()[0], 0u);

    EXPECT_EQ(Complete(server, Taken()[0], UA_STATUSCODE_GOOD, true), UA_STATUSCODE_GOOD);
    const auto answered = client.ReadResponse();
    ASSERT_TRUE(answered && answered->encodingId == CallResponse::kBinaryEncodingId);
    const auto response = DecodeAll<CallResponse>(answered->body);
    EXPECT_EQ(response.responseHeader.requestHandle, 71u);
    // One response carries both operations in request order, so the finished AtOnce result was
    // held back until Later completed.
    ASSERT_EQ(response.results.size(), 2u);
    EXPECT_EQ(response.results[0].statusCode.code, Status::Good);
    ASSERT_EQ(response.results[0].outputArguments.size(), 1u);
    EXPECT_EQ(response.results[0].outputArguments[0], Variant::Of(true));
    EXPECT_EQ(response.results[1].statusCode.code, Status::Good);
    ASSERT_EQ(response.results[1].outputArguments.size(), 1u);
    EXPECT_EQ(response.results[1].outputArguments[0], Variant::Of(false));

    // Answered once: a second completion finds nothing.
    EXPECT_EQ(Complete(server, Taken()[0], UA_STATUSCODE_GOOD, true), UA_STATUSCODE_BADNOTFOUND);
}

TEST_F(DeferredCallTest, ACallWhoseTimeoutHintRunsOutGetsBadTimeoutAndItsLateCompletionIsDropped) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connect(server.Url()));
    ASSERT_TRUE(client.OpenSession(server.Url()));

    // Nothing completes this call, so the next response can only come from the 300 ms hint running
    // out.
    Post(client, Calls({Later()}, 81, 300));
    const auto fault = client.ReadResponse();
    ASSERT_TRUE(fault.has_value());
    // The time-out fails the whole request with a ServiceFault, not with a status in a call
    // result.
    EXPECT_EQ(fault->encodingId, ServiceFault::kBinaryEncodingId);
    EXPECT_EQ(fault->serviceResult(), Status::BadTimeout);
    ASSERT_EQ(Taken().size(), 1u);
    EXPECT_EQ(Complete(server, Taken()[0], UA_STATUSCODE_GOOD, true), UA_STATUSCODE_BADNOTFOUND);

    // The session goes on: a refusal keeps its reply, a failure without outputs has none.
    Post(client, Calls({Later(), Later()}, 82, 0));
    // Waits until both deferring calls have run, since the read is answered after them.
    ASSERT_TRUE(client.SessionCall(ReadServerState(83)).has_value());
    // One handle from the timed-out call and two from this request, so the live ones are at index
    // 1 and 2.
    ASSERT_EQ(Taken().size(), 3u);
    // The first completion is accepted but sends nothing yet; the response needs both operations.
    EXPECT_EQ(Complete(server, Taken()[1], UA_STATUSCODE_BADINVALIDSTATE, false), UA_STATUSCODE_GOOD);
    server.WithServer([&](UA_Server* s) {
        EXPECT_EQ(UA_Server_completeMethodCall(s, Taken()[2], UA_STATUSCODE_BADTIMEOUT, 0, nullptr), UA_STATUSCODE_GOOD);
    });
    const auto answered = client.ReadResponse();
    ASSERT_TRUE(answered && answered->encodingId == CallResponse::kBinaryEncodingId);
    const auto response = DecodeAll<CallResponse>(answered->body);
    ASSERT_EQ(response.results.size(), 2u);
    EXPECT_EQ(response.results[0].statusCode.code, Status::BadInvalidState);
    EXPECT_EQ(response.results[0].outputArguments, std::vector<Variant>{Variant::Of(false)});
    // This BadTimeout is the status the method was completed with, inside an ordinary
    // CallResponse, unlike the Servicefault above.
    EXPECT_EQ(response.results[1].statusCode.code, Status::BadTimeout);
    EXPECT_TRUE(response.results[1].outputArguments.empty());
}

// A call made through UA_Server_call has no client request behind it to answer later. The method
// still runs and returns its asynchronous status, but is given handle 0.
TEST_F(DeferredCallTest, TheServersOwnCallHasNoHandleToTake) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    server.WithServer([&](UA_Server* s) {
        size_t outputs = 0;
        UA_Variant* output = nullptr;
        EXPECT_EQ(UA_Server_call(s, Facade::NodeIdToC(Objects()), Facade::NodeIdToC(Later()), 0, nullptr, &outputs,
                                 &output),
                  UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
        // Outside a running method there is no call to defer either, so this also gives 0.
        EXPECT_EQ(UA_Server_deferMethodCall(s), 0u);
    });
    // Exactly one entry: the method ran once, and the direct call above does not record its
    // result.
    EXPECT_EQ(Taken(), std::vector<UA_UInt64>{0u});
}

TEST_F(DeferredCallTest, AClosedChannelDropsItsWaitingCalls) {
    TestServer server(Options());
    ASSERT_EQ(server.StartupStatus(), UA_STATUSCODE_GOOD);
    {
        RawClient client(server.Port());
        ASSERT_TRUE(client.Connect(server.Url()));
        ASSERT_TRUE(client.OpenSession(server.Url()));
        Post(client, Calls({Later()}, 91, 0));
        // Makes sure the call is already waiting before the client goes out of scope; otherwise
        // the loop below could find nothing waiting simply because the call had not arrived.
        ASSERT_TRUE(client.SessionCall(ReadServerState(92)).has_value());
    }
    ASSERT_EQ(Taken().size(), 1u);
    // The server sees the closed connection on a later iteration.
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    // Polls for at most 500 rounds of 20 ms, about 10 seconds. Here status only says whether a
    // call still waits. The loop looks at Waiting() instead of trying a completion, because a
    // completion would itself remove the call and hide whether the close had dropped it.
    for (int i = 0; i < 500 && status == UA_STATUSCODE_GOOD; ++i) {
        server.WithServer([&](UA_Server* s) {
            status = Gateway::OpcUaStack::ServerOf(s).Calls().Waiting() == 0 ? UA_STATUSCODE_BADNOTFOUND
                                                                              : UA_STATUSCODE_GOOD;
        });
        if (status == UA_STATUSCODE_GOOD) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the loop ran out with the call still waiting, this completion would return Good and fail
    // the test.
    EXPECT_EQ(Complete(server, Taken()[0], UA_STATUSCODE_GOOD, true), UA_STATUSCODE_BADNOTFOUND);
}

}  // namespace
