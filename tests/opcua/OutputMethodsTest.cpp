// The output methods on test doubles: the method nodes and their arguments, the manual-override
// interlock, the checks of the command value, and the commands' way through OutputCommands
// (select then execute, only answers newer than the step, one command per output, the bound).
#include "ServerFixture.h"

#include "database/Events.h"
#include "database/OutputObject.h"
#include "opcua/Callbacks.h"
#include "opcua/Contexts.h"
#include "opcua/OutputCommands.h"
#include "opcua/ServerContext.h"
#include "support/BufferDouble.h"
#include "uastack/Server.h"

#include "database/HolderAccess.h"
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Gateway::Protocol::OpcUa;
using Gateway::Value::Bitmask;
using lumox::test::BufferDouble;
using lumox::test::SinkFilter;
using lumox::test::opcua::ChannelXml;
using lumox::test::opcua::kCabinet;
using lumox::test::opcua::kFeeder;
using lumox::test::opcua::ObjectXml;
using lumox::test::opcua::Ns1;
using lumox::test::opcua::Output;
using lumox::test::opcua::ServerFixture;

namespace {

// The manual-override input: on while its value is at or above 1.
const std::string kManual = ObjectXml(
    "DI", "DI_man", 3,
    "<InUse>1</InUse><FeederIdx>0</FeederIdx><BrowseName>Manual</BrowseName><FeederCtx>DI_MAN</FeederCtx>"
    "<AlarmLow>0</AlarmLow><AlarmHigh>1</AlarmHigh>");

// Runs the methods through a complete server. A call hands the command to the output's filter
// chain, where Sent finds it; Answer puts the device's reply into the output's buffer, and
// Commands().Poll() takes it from there. Make has to come first, because every other helper goes
// through f.server.
class OutputMethodsTest : public ::testing::Test {
protected:
    OpcUaServer& Make(const std::string& outputs) {
        OpcUaServer& server = f.Make(ChannelXml(lumox::test::FreePortNumber(), "<ControllerId>C</ControllerId>",
                                                kCabinet + kFeeder + kManual + outputs));
        Gateway::System::ValueStore::Set("isGatewayInitialized", true);
        return server;
    }
    // at() throws for an id that is not an output, so a wrong id fails the test instead of
    // yielding a null object.
    Gateway::Database::DbObject* Object(uint32_t id) {
        return f.server->GetServerContext()->GetOutputNodes().at(id);
    }
    // The commands the output's chain received: {value, flags}.
    std::vector<std::pair<double, uint32_t>> Sent(uint32_t id) {
        // Lists everything since Make, so a test with several calls compares sizes before and
        // after. If the chain does not begin with a SinkFilter the list is empty, so a check for
        // "nothing sent" says something only for outputs that have one.
        std::vector<std::pair<double, uint32_t>> out;
        auto* sink = dynamic_cast<SinkFilter*>(Object(id)->GetFilter());
        if (sink == nullptr) return out;
        for (const auto& e : sink->Events()) out.emplace_back(e->GetDouble(), e->GetBits().Word());
        return out;
    }
    // Puts the event straight into the input's value holder, without going through a buffer, so
    // the next call sees the new value at once.
    void SetManual(uint32_t value) {
        auto* manual = f.server->GetServerContext()->GetManualObject();
        // An ASSERT returns only from this helper; the test itself goes on.
        ASSERT_NE(manual, nullptr);
        Gateway::Database::StoreHolder(manual->GetValueHolder(), boost::shared_ptr<Gateway::Value::EventInterface>(
                                                          Gateway::Value::MakeDigitalInputEvent(value, 0, {})));
    }
    // A server-side call of the method with one argument: its status (and the reply, when given).
    UA_StatusCode Call(uint32_t id, const void* value, int typeIndex, int* reply = nullptr) {
        // typeIndex must fit the C type behind value, because the copy reads as many bytes as that
        // type has: 2 goes with UA_Byte and 9 with float. The variant owns its copy and is cleared
        // at the end.
        UA_Variant input{};
        UA_Variant_setScalarCopy(&input, value, &UA_TYPES[typeIndex]);
        size_t outputs = 0;
        UA_Variant* output = nullptr;
        // The method's id is the output's own node id, and the call is made on the feeder, node 2.
        const UA_StatusCode status =
            UA_Server_call(f.server->GetServer(), Ns1(2), Ns1(id), 1, &input, &outputs, &output);
        // -1 stands for "no reply", which keeps it apart from a reply of false (0) or true (1).
        if (reply != nullptr)
            *reply = outputs == 1 && output[0].data != nullptr ? *static_cast<UA_Boolean*>(output[0].data) : -1;
        for (size_t i = 0; i < outputs; ++i) UA_Variant_clear(&output[i]);
        std::free(output);
        UA_Variant_clear(&input);
        return status;
    }
    UA_StatusCode CallDo(uint32_t id, UA_Byte value, int* reply = nullptr) { return Call(id, &value, 2, reply); }
    // The output's termination.
    void Answer(const std::string& buffer, bool positive) {
        // The event's value is 1 either way; a refusal shows only in the Negative_Response bit.
        // Execution_Finished makes it a termination, which ends an execute.
        f.Buffer(buffer).Push(Gateway::Value::MakeDigitalInputEvent(
            1, Bitmask::Response | Bitmask::Execution_Finished | (positive ? 0u : static_cast<uint32_t>(Bitmask::Negative_Response)),
            {}));
    }
    ServerDetail::OutputCommands& Commands() { return f.server->GetServerContext()->commands; }

    ServerFixture f;
};

TEST_F(OutputMethodsTest, EveryInUseOutputIsAMethodUnderItsFeederWithItsArguments) {
    OpcUaServer& server = Make(Output("DO", "DO_contactor", 20, "DO_FxC") + Output("AO", "AO_dim", 21, ""));
    ASSERT_TRUE(server.IsConfigured());
    UA_NodeId found = UA_NODEID_NUMERIC(0, 0);
    // The method hangs under the feeder by HasComponent (47), with its browse name in namespace 1.
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(server.GetServer(), Ns1(2), UA_NODEID_NUMERIC(0, 47), false,
                                                    UA_QUALIFIEDNAME(1, "DO_contactor"), &found),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(found.identifier.numeric, 20u);
    // Looks into the stack's own node table, because the executable flags are read from the method
    // node itself.
    auto& nodes = Gateway::OpcUaStack::ServerOf(server.GetServer()).Nodes();
    const auto* method = nodes.Find(Gateway::OpcUaStack::NodeId(1, 21));
    ASSERT_NE(method, nullptr);
    EXPECT_TRUE(method->executable && method->userExecutable);
    // DO_FxC outputs enter the rule bookkeeping; the AO does not.
    EXPECT_EQ(server.GetServerContext()->GetOutputRuleCount(20).count, 0);
    // Both kinds of output are registered, the DO and the AO.
    EXPECT_EQ(server.GetServerContext()->GetOutputNodes().size(), 2u);
}

TEST_F(OutputMethodsTest, TheManualOverrideGuardsOnlyItsOutputsAndIsReadAtEveryCall) {
    // DO_FxC and DO_MAN are the guarded contexts, DO_F1 is not. The server is made once for all
    // cases, so a changed outcome can only come from reading the input at the call.
    Make(Output("DO", "DO_contactor", 20, "DO_FxC") + Output("DO", "DO_man", 22, "DO_MAN") +
         Output("DO", "DO_lamp", 23, "DO_F1"));
    struct Case {
        uint32_t manual;
        uint32_t output;
        UA_StatusCode expected;
    };
    const Case cases[] = {
        {0, 20, UA_STATUSCODE_BADUSERACCESSDENIED},
        {0, 22, UA_STATUSCODE_BADUSERACCESSDENIED},
        {0, 23, UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY},   // not guarded: sent whatever the input says
        {1, 20, UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY},
        {1, 22, UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("manual " + std::to_string(c.manual) + " output " + std::to_string(c.output));
        SetManual(c.manual);
        // The sink keeps the commands of earlier cases, so only the growth counts: output 20 stays
        // at 0 in the first case and goes from 0 to 1 in the fourth.
        const size_t before = Sent(c.output).size();
        EXPECT_EQ(CallDo(c.output, 2), c.expected);
        EXPECT_EQ(Sent(c.output).size(), before + (c.expected == UA_STATUSCODE_BADUSERACCESSDENIED ? 0 : 1));
        // Ends the command so that the output is free for its next case. After a refused call
        // nothing waits for this answer; it is then older than the next command's step and does
        // not count for it. The buffer's name is the object's id with "_buf" added.
        Answer("DO_" + std::string(c.output == 20 ? "contactor" : c.output == 22 ? "man" : "lamp") + "_buf", true);
        Commands().Poll();
    }
    // A client's write of FeederCtx does not lift the interlock: the guard is the setup's.
    SetManual(0);
    UA_NodeId property = UA_NODEID_NUMERIC(0, 0);
    // The property is reached from the output's method node by HasProperty (46).
    ASSERT_EQ(UA_Server_translateBrowsePathToNodeId(f.server->GetServer(), Ns1(20), UA_NODEID_NUMERIC(0, 46), false,
                                                    UA_QUALIFIEDNAME(1, "FeederCtx"), &property),
              UA_STATUSCODE_GOOD);
    UA_String empty{0, nullptr};
    UA_Variant text{};
    UA_Variant_setScalarCopy(&text, &empty, &UA_TYPES[11]);
    // The write itself succeeds, so the refusal below shows that the guard does not look at the
    // property.
    EXPECT_EQ(UA_Server_writeValue(f.server->GetServer(), property, text), UA_STATUSCODE_GOOD);
    UA_Variant_clear(&text);
    EXPECT_EQ(CallDo(20, 2), UA_STATUSCODE_BADUSERACCESSDENIED);
}

TEST_F(OutputMethodsTest, AManualInputWithoutValueOrUnreadableRefusesGuardedCalls) {
    Make(Output("DO", "DO_contactor", 20, "DO_FxC"));
    // A null event means the input has no value at all. The guard treats this like a 0: the call
    // is refused and nothing reaches the chain.
    Gateway::Database::StoreHolder(f.server->GetServerContext()->GetManualObject()->GetValueHolder(),
                        boost::shared_ptr<Gateway::Value::EventInterface>());
    EXPECT_EQ(CallDo(20, 2), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_TRUE(Sent(20).empty());
}

TEST_F(OutputMethodsTest, CommandValuesOutsideTheirRangeAreRefusedAndNothingIsSent) {
    // Neither output has a guarded context, so the calls get as far as the value check although no
    // manual value is set here.
    Make(Output("DO", "DO_lamp", 23, "") + Output("AO", "AO_dim", 21, ""));
    // A DO takes 1 or 2, so 3 and 0 lie just outside on either side.
    EXPECT_EQ(CallDo(23, 3), UA_STATUSCODE_BADINVALIDARGUMENT);
    EXPECT_EQ(CallDo(23, 0), UA_STATUSCODE_BADINVALIDARGUMENT);
    // An AO refuses values that are not finite, with another status than the DO's.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()})
        EXPECT_EQ(Call(21, &bad, 9), UA_STATUSCODE_BADOUTOFRANGE);
    EXPECT_TRUE(Sent(23).empty());
    EXPECT_TRUE(Sent(21).empty());
    // 42.5 is exact in binary, so the step from float to double changes nothing and the comparison
    // below can be strict.
    const float level = 42.5f;
    EXPECT_EQ(Call(21, &level, 9), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    ASSERT_EQ(Sent(21).size(), 1u);
    EXPECT_DOUBLE_EQ(Sent(21)[0].first, 42.5);
    // Only the low 12 bits are compared; bits above them may differ without failing the test.
    EXPECT_EQ(Sent(21)[0].second & 0xFFFu, ServerDetail::kExecuteFlags);
}

TEST_F(OutputMethodsTest, OneCommandPerOutputIsOnItsWay) {
    Make(Output("DO", "DO_lamp", 23, "") + Output("DO", "DO_other", 24, ""));
    EXPECT_EQ(CallDo(23, 2), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    // Refused because the first command is still waiting, even though the value differs. The
    // command is not queued either: Sent(23) stays at one.
    EXPECT_EQ(CallDo(23, 1), UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
    EXPECT_EQ(CallDo(24, 1), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);   // another output is free
    EXPECT_EQ(Sent(23).size(), 1u);
    Answer("DO_lamp_buf", true);
    // The answer alone frees nothing; the command ends when Poll takes the answer from the buffer.
    Commands().Poll();
    EXPECT_FALSE(Commands().IsPending(23));
    EXPECT_EQ(CallDo(23, 1), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
}

// OutputCommands alone, on a buffer double and an injected clock.
class OutputCommandsTest : public ::testing::Test {
protected:
    // Every request uses output 7, so two of them at a time would compete for the same place. The
    // request holds a plain pointer to the buffer, and send only records the flags, so no answer
    // arrives unless the test pushes one.
    ServerDetail::OutputCommands::Request Request(bool select) {
        ServerDetail::OutputCommands::Request r;
        r.outputId = 7;
        r.buffer = &buffer;
        r.select = select;
        r.send = [this](uint32_t flags) { sent.push_back(flags); };
        return r;
    }
    // The callback fills outcomes and replies when a command ends later, in Poll. Both lists grow
    // with every command of the test, and a reply of -1 means the command ended without one.
    UA_StatusCode Start(bool select) {
        UA_Variant out{};
        const UA_StatusCode s = commands.Start(Request(select), &out, [this](UA_StatusCode status, const UA_Variant* reply) {
            outcomes.push_back(status);
            replies.push_back(reply != nullptr && reply->data != nullptr ? *static_cast<UA_Boolean*>(reply->data) : -1);
        });
        // A command that ends within Start can leave its reply here, and the caller has to release
        // it.
        UA_Variant_clear(&out);
        return s;
    }
    // A response: negative, or positive as a termination (finished) or a confirmation.
    void Answer(bool positive, bool finished = true) {
        // Unlike the server fixture's Answer, this one sets no Response bit; a plain positive
        // confirmation carries no flags at all.
        buffer.Push(Gateway::Value::MakeDigitalInputEvent(
            1, (positive ? 0u : static_cast<uint32_t>(Bitmask::Negative_Response)) |
                   (finished ? static_cast<uint32_t>(Bitmask::Execution_Finished) : 0u),
            {}));
    }
    // Time moves only when a test adds to it, so waits of 30 seconds cost nothing.
    int64_t nowMs = 1000;
    BufferDouble buffer{"DO_buf", 100};
    // Declared after the clock and the buffer it uses, so it is destroyed before them.
    ServerDetail::OutputCommands commands{[this] { return nowMs; }};
    std::vector<uint32_t> sent;
    std::vector<UA_StatusCode> outcomes;
    std::vector<int> replies;
};

TEST_F(OutputCommandsTest, OnlyAnAnswerNewerThanTheStepCountsAndOlderOnesAreErased) {
    Answer(true);   // a stale answer of an earlier command
    Answer(false);
    // Had one of the two old answers counted, the command would have ended here or in the first
    // Poll, as Good or as refused.
    EXPECT_EQ(Start(false), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    EXPECT_EQ(sent, std::vector<uint32_t>{ServerDetail::kExecuteFlags});
    commands.Poll();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(buffer.IsEmpty());   // the stale answers were met and erased
    // The injected clock still shows 1000, as it did for the old answers, so it is not what tells
    // new answers from old ones.
    Answer(true);
    commands.Poll();
    EXPECT_EQ(outcomes, std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD});
    EXPECT_EQ(replies, std::vector<int>{1});
}

TEST_F(OutputCommandsTest, AnExecuteEndsWithItsTerminationNotItsConfirmation) {
    struct Case {
        std::vector<std::pair<bool, bool>> answers;   // {positive, finished}
        int64_t waitMs;
        UA_StatusCode expected;
        int reply;
    };
    // 30500 ms is the full wait of one step. At its end a confirmation decides the result: with
    // one the command ends as Good with true, without any answer it times out with no reply.
    const Case cases[] = {
        {{{true, false}, {true, true}}, 0, UA_STATUSCODE_GOOD, 1},
        {{{true, false}, {false, true}}, 0, UA_STATUSCODE_BADINVALIDSTATE, 0},   // the device refused it
        {{{false, false}}, 0, UA_STATUSCODE_BADINVALIDSTATE, 0},
        {{{true, false}}, 30500, UA_STATUSCODE_GOOD, 1},   // taken over, never terminated
        {{}, 30500, UA_STATUSCODE_BADTIMEOUT, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answers));
        // The lists belong to the fixture, so they are emptied for the exact comparison at the end
        // of each case.
        outcomes.clear();
        replies.clear();
        EXPECT_EQ(Start(false), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
        for (const auto& [positive, finished] : c.answers) Answer(positive, finished);
        // The first Poll takes the answers before any time passes, and the second meets the limit.
        // In the cases with no wait the second must add nothing, since exactly one outcome is
        // expected.
        commands.Poll();
        nowMs += c.waitMs;
        commands.Poll();
        EXPECT_EQ(outcomes, std::vector<UA_StatusCode>{c.expected});
        EXPECT_EQ(replies, std::vector<int>{c.reply});
    }
}

TEST_F(OutputCommandsTest, SelectThenExecuteAndARefusedSelectSendsNoExecute) {
    EXPECT_EQ(Start(true), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    EXPECT_EQ(sent, std::vector<uint32_t>{ServerDetail::kSelectFlags});
    Answer(true, false);   // a select is answered by its first response
    // One Poll does both: it takes the select's answer and sends the execute. The command is still
    // open afterwards, so there is no outcome yet.
    commands.Poll();
    EXPECT_EQ(sent, (std::vector<uint32_t>{ServerDetail::kSelectFlags, ServerDetail::kExecuteFlags}));
    EXPECT_TRUE(outcomes.empty());
    Answer(false);   // the execute is refused
    commands.Poll();
    EXPECT_EQ(outcomes, std::vector<UA_StatusCode>{UA_STATUSCODE_BADINVALIDSTATE});
    EXPECT_EQ(replies, std::vector<int>{0});

    // outcomes is not emptied, so it still holds the first command's result, and the check at the
    // end looks at back().
    sent.clear();
    // A refused execute has freed the output, or this Start would not be accepted.
    EXPECT_EQ(Start(true), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    Answer(false);
    commands.Poll();
    EXPECT_EQ(sent, std::vector<uint32_t>{ServerDetail::kSelectFlags});
    EXPECT_EQ(outcomes.back(), UA_STATUSCODE_BADINVALIDSTATE);
}

TEST_F(OutputCommandsTest, EachStepWaitsAtMost61PollsOf500Ms) {
    // Traced: the select starts at 1000 and is still waiting at 31499. Its answer starts the
    // execute at 31499, whose limit is 31499 + 30500 = 61999. At 61998 nothing has happened, and
    // one millisecond later it times out. A limit for the whole command would have ended it much
    // earlier.
    EXPECT_EQ(Start(true), UA_STATUSCODE_GOODCOMPLETESASYNCHRONOUSLY);
    nowMs += 30499;
    commands.Poll();
    EXPECT_TRUE(outcomes.empty());
    Answer(true);   // the select is answered just in time: the execute gets its own 30.5 s
    commands.Poll();
    nowMs += 30499;
    commands.Poll();
    EXPECT_TRUE(outcomes.empty());
    nowMs += 1;
    commands.Poll();
    EXPECT_EQ(outcomes, std::vector<UA_StatusCode>{UA_STATUSCODE_BADTIMEOUT});
    EXPECT_EQ(replies, std::vector<int>{-1});   // no reply
    // A timeout frees the output as well, so a silent device does not block later commands.
    EXPECT_FALSE(commands.IsPending(7));
}

TEST_F(OutputCommandsTest, AnAnswerAlreadyThereEndsTheCommandAtOnce) {
    // A control path that answers while the command is handed over (a chain that responds in line).
    ServerDetail::OutputCommands::Request r = Request(false);
    // The answer lands in the buffer while Start is still running. It must count as newer than the
    // step, so the step's starting point has to be taken before send is called; otherwise this
    // answer would be dropped as old.
    r.send = [this](uint32_t flags) {
        sent.push_back(flags);
        Answer(true);
    };
    UA_Variant out{};
    // The result comes back directly, as the status and in out, so the empty callback is never
    // needed. The caller then owns the reply.
    EXPECT_EQ(commands.Start(r, &out, {}), UA_STATUSCODE_GOOD);
    ASSERT_NE(out.data, nullptr);
    EXPECT_TRUE(*static_cast<UA_Boolean*>(out.data));
    UA_Variant_clear(&out);
    EXPECT_FALSE(commands.IsPending(7));
    // Without a buffer no answer could ever be found, so Start refuses the request with an error
    // instead of letting it wait for its limit.
    r.buffer = nullptr;
    EXPECT_EQ(commands.Start(r, &out, {}), UA_STATUSCODE_BADINTERNALERROR);
}

}  // namespace
