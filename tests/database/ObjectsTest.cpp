/*
 * Checks the input and output objects from construction to destruction: their identity, the events
 * and commands they build and send into a filter chain, the log lines and metrics they leave, and
 * what they do with events arriving in their buffer. Each test builds objects from a setup and a
 * set of raw links to doubles owned by the fixture or the test, acts on them, and then reads the
 * doubles. Values live in a holder outside the object, which several objects can share. That
 * sharing is what the read-back test turns on.
 */
#include "database/InputObject.h"
#include "database/OutputObject.h"
#include "database/ControlResponse.h"
#include "database/ObjectTree.h"

#include "support/BufferDouble.h"
#include "FilterDouble.h"
#include "support/LogCapture.h"
#include "runtime/Metrics.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <optional>

using namespace Gateway::Database;
using namespace Gateway::Value;
using lumox::test::BufferDouble;
using lumox::test::LogCapture;
using lumox::test::RecordingFilter;
using boost::posix_time::time_from_string;

namespace {

// Gives objects a shared shape: a two-part address, and a comment with a control character in it
// that the objects must show as '*'. The space after \x01 matters, because a hex digit there would
// be read as part of the escape.
ObjectSetup MakeSetup(const std::string& id, const std::string& type = "DI") {
    ObjectSetup setup;
    setup.id = id;
    setup.type = type;
    setup.comment = "pump\x01 one";
    setup.address = "12/7";
    return setup;
}

// Owns what the links point to. Objects made in a test body are destroyed before these members, so
// their raw pointers stay valid for their whole life.
class ObjectsTest : public ::testing::Test {
protected:
    // The registry is shared by the whole process, and the tests compare exact totals, so counts
    // left by an earlier test have to go first.
    void SetUp() override { MetricsRegistry::Instance().Reset(); }

    // A null holder, chain, buffer or response chain is a case under test, not a mistake. The
    // three loggers are one capture, so a count finds a line whichever logger wrote it.
    ObjectLinks Links(ValueHolder* holder, Gateway::Filter::FilterInterface* chain, DataEventBufferInterface* buffer,
                      Gateway::Filter::FilterInterface* responseChain = nullptr) {
        ObjectLinks links;
        links.setupLogger = log.Logger();
        links.dbLogger = log.Logger();
        links.eventsLogger = log.Logger();
        links.holder = holder;
        links.chain = chain;
        links.buffer = buffer;
        links.responseChain = responseChain;
        links.accessName = "proto";
        return links;
    }

    // The test's own name is part of the logger name, which keeps the captures of different tests
    // apart. GoogleTest sets the current test before it constructs the fixture, so the name can be
    // read here.
    LogCapture log{"test.objects." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
    RecordingFilter chain;
    // The small capacity lets a third push overflow it.
    BufferDouble buffer{"buf", 2};
    ValueHolder holder;
};

// Covers what an object answers from its setup and links alone, before any value or event exists.
TEST_F(ObjectsTest, IdentityAndAddress) {
    DigitalInputObject object(MakeSetup("di1"), Links(&holder, &chain, &buffer));
    EXPECT_EQ(object.GetId(), "di1");
    EXPECT_EQ(object.GetComment(), "pump* one");
    EXPECT_EQ(object.GetAddress(), "12/7");
    // Parts count from 0, so "12/7" has part 0 = 12 and part 1 = 7, and asking for part 2 throws.
    EXPECT_EQ(object.GetAddressPart(1), 7);
    EXPECT_THROW(object.GetAddressPart(2), std::out_of_range);
    EXPECT_TRUE(object.GetAddressNumbers().IsMultiPart());
    EXPECT_EQ(object.GetType(), "DI");
    EXPECT_EQ(object.GetAccessName(), "proto");
    EXPECT_EQ(object.GetFilter(), &chain);
    EXPECT_EQ(object.GetBuffer(), &buffer);
    EXPECT_FALSE(object.HasNode());
    EXPECT_THROW(object.GetNode(), std::logic_error);
    // The two type answers differ for counters: built from "CN", the text form is "CI" while the
    // code is Object::CN.
    CounterInputObject counter(MakeSetup("cn1", "CN"), Links(&holder, &chain, nullptr));
    EXPECT_EQ(counter.GetType(), "CI");
    EXPECT_EQ(counter.GetObjectType(), Gateway::Object::CN);
}

TEST_F(ObjectsTest, GetValueReadsTheHolder) {
    // Having no holder at all is an error that throws. An empty holder, tested further down, just
    // gives an empty pointer.
    AnalogInputObject none(MakeSetup("a0", "AI"), Links(nullptr, nullptr, nullptr));
    try {
        none.GetValue();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no value");
    }
    AnalogInputObject object(MakeSetup("a1", "AI"), Links(&holder, &chain, nullptr));
    EXPECT_FALSE(object.GetValue());
    // The object is not told of this change. It sees the new value because GetValue reads the
    // shared holder at the time of the call.
    holder = MakeAnalogEvent(2.5, 0, {});
    ASSERT_TRUE(object.GetValue());
    EXPECT_DOUBLE_EQ(object.GetValue()->GetDouble(), 2.5);
}

// Sends six values of different C++ types through three kinds of object. The C++ type decides how
// a value is read, and the object's kind decides which event class comes out.
TEST_F(ObjectsTest, NewValueMakesTheEventOfTheKindCountsAndLogs) {
    const auto t = time_from_string("2024-05-06 07:08:09.000123");
    DigitalInputObject di(MakeSetup("di"), Links(&holder, &chain, nullptr));
    AnalogInputObject ai(MakeSetup("ai", "AI"), Links(&holder, &chain, nullptr));
    CounterInputObject cn(MakeSetup("cn", "CN"), Links(&holder, &chain, nullptr));
    // A bool is read as off or on, so true becomes state 2. The int 1 on the next call is already
    // a state number and stays 1, which means off.
    di.NewValue(true, Bitmask::GI | Bitmask::Invalid, t);
    di.NewValue(1, 0u, t);
    ai.NewValue(int16_t{-300}, Bitmask::NotTopical, t);
    // An unsigned char has to be taken as the number 200, not as a character.
    ai.NewValue(static_cast<unsigned char>(200), Bitmask::TimeInv, t);
    // This count does not fit a signed 32-bit int. The event keeps its bits, so the check below
    // casts GetInt back to unsigned before comparing.
    cn.NewValue(uint32_t{0xFFFFFFFE}, 0u, t);
    // Counters hold whole numbers, so 2.5 is rounded to 3.
    cn.NewValue(2.5, 0u, t);
    ASSERT_EQ(chain.events.size(), 6u);
    EXPECT_NE(dynamic_cast<DigitalInputEvent*>(chain.events[0].get()), nullptr);
    EXPECT_EQ(chain.events[0]->GetUnsigned(), 2u);
    EXPECT_EQ(chain.events[0]->GetBits().Word(), Bitmask::GI | Bitmask::Invalid);
    EXPECT_EQ(chain.events[0]->GetTime(), t);
    EXPECT_EQ(chain.events[1]->GetUnsigned(), 1u);
    EXPECT_NE(dynamic_cast<AnalogEvent*>(chain.events[2].get()), nullptr);
    EXPECT_DOUBLE_EQ(chain.events[2]->GetDouble(), -300.0);
    EXPECT_DOUBLE_EQ(chain.events[3]->GetDouble(), 200.0);
    EXPECT_NE(dynamic_cast<CounterEvent*>(chain.events[4].get()), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(chain.events[4]->GetInt()), 0xFFFFFFFEu);
    EXPECT_EQ(chain.events[5]->GetInt(), 3);

    // Every event adds to the overall total and to the total of its kind, here two each. Flag
    // totals count by bit, so the first event, carrying GI and Invalid, adds one to both of those.
    const struct {
        const char* name;
        unsigned count;
    } counters[] = {
        {"input_events_received_total", 6}, {"input_events_received_di_total", 2},
        {"input_events_received_ai_total", 2}, {"input_events_received_cn_total", 2},
        {"input_events_received_flag_gi_total", 1}, {"input_events_received_flag_invalid_total", 1},
        {"input_events_received_flag_not_topical_total", 1}, {"input_events_received_flag_time_invalid_total", 1},
    };
    for (const auto& c : counters) {
        EXPECT_EQ(MetricsRegistry::Get(c.name), c.count) << c.name;
    }
    EXPECT_EQ(log.Count("event received"), 6u);
    // Flags are listed from the lowest bit up, so Invalid (0x1) comes before GI (0x2000) although
    // the call names them the other way round. Each name is followed by a space, hence the one at
    // the end.
    EXPECT_EQ(log.Count("[di] 'pump* one' DI 12/7 event received: value: 2 flags: Invalid GI "), 1u);
}

// A filter ends an event's way by throwing, and NewValue must let neither kind of exception out to
// its caller. Both events still count as received in the metrics, but the log line is left out.
TEST_F(ObjectsTest, AStoppedOrFailingChainEndsTheRoadWithoutLogLine) {
    DigitalInputObject object(MakeSetup("di"), Links(&holder, &chain, nullptr));
    chain.onCall = [](const auto&) { throw Gateway::Filter::Exception("Filter::NoChange"); };
    object.NewValue(2, 0u, {});
    chain.onCall = [](const auto&) { throw std::runtime_error("next filter not available"); };
    object.NewValue(2, 0u, {});
    EXPECT_EQ(chain.events.size(), 2u);
    EXPECT_EQ(log.Count("received"), 0u);
    EXPECT_EQ(MetricsRegistry::Get("input_events_received_total"), 2u);
}

// The object starts listening to its buffer when it is constructed, so a push alone is enough to
// produce the line. Three pushes give three "buffered" lines and, with room for two events, one
// overflow line.
TEST_F(ObjectsTest, BufferEventSignalReachesNotifyOnce) {
    DigitalInputObject object(MakeSetup("di"), Links(&holder, &chain, &buffer));
    buffer.Push(MakeDigitalInputEvent(2, 0, {}));
    EXPECT_EQ(log.Count("event buffered"), 1u);
    EXPECT_EQ(log.Count("dropped - overflow"), 0u);
    buffer.Push(MakeDigitalInputEvent(1, 0, {}));
    buffer.Push(MakeDigitalInputEvent(2, 0, {}));  // capacity 2: the oldest is dropped
    EXPECT_EQ(log.Count("event buffered"), 3u);
    EXPECT_EQ(log.Count("event dropped - overflow"), 1u);
}

// The sub type picks the handler for buffer events. With both objects on one buffer, a push gives
// a single diagnostics line and no ordinary one, so the formula object adds nothing.
TEST_F(ObjectsTest, DiagnosticsObjectsConnectTheirOwnHandlerOrNothing) {
    ObjectSetup diagnostics = MakeSetup("diag");
    diagnostics.subType = "ObjectDiagnostics";
    ObjectSetup formula = MakeSetup("formula");
    formula.subType = "FormulaDiagnostics";
    DigitalInputObject a(diagnostics, Links(&holder, &chain, &buffer));
    DigitalInputObject b(formula, Links(&holder, &chain, &buffer));
    buffer.Push(MakeDigitalInputEvent(2, 0, {}));
    EXPECT_EQ(log.Count("diagnostics buffered"), 1u);
    EXPECT_EQ(log.Count("event buffered"), 0u);
}

TEST_F(ObjectsTest, ADestroyedObjectHearsNothingMore) {
    {
        // The inner scope destroys the object while the buffer lives on. The push after it would
        // call into a dead object if the destructor had not detached it.
        DigitalInputObject object(MakeSetup("di"), Links(&holder, &chain, &buffer));
    }
    buffer.Push(MakeDigitalInputEvent(2, 0, {}));
    EXPECT_EQ(log.Count("buffered"), 0u);
    EXPECT_EQ(buffer.mEventSignal.num_slots(), 0u);
}

// The buffer's own object hears its events without a signal connection (thousands of objects
// own a buffer each); either of the two may go first.
TEST_F(ObjectsTest, TheBuffersOwnObjectListensWithoutASignalConnection) {
    {
        DigitalInputObject object(MakeSetup("di"), Links(&holder, &chain, &buffer));
        EXPECT_EQ(buffer.mEventSignal.num_slots(), 0u);
        buffer.Push(MakeDigitalInputEvent(2, 0, {}));
        EXPECT_EQ(log.Count("event buffered"), 1u);
    }
    EXPECT_FALSE(buffer.HasListener());
    // Held by pointer so that the buffer can be destroyed while its object is still alive. The
    // object's own destructor runs at the end of the test and must not reach for the buffer then.
    auto own = std::make_unique<BufferDouble>("own", 2);
    DigitalInputObject object(MakeSetup("di2"), Links(&holder, &chain, own.get()));
    EXPECT_TRUE(own->HasListener());
    own.reset();  // the buffer goes first: the object lets go of it
}

// Setting a quality bit sends the present value down the chain again with that bit added. The
// result is true only if an event really went through, so each false below has its own cause: no
// value, nothing to change, flags switched off, or a throwing chain.
TEST_F(ObjectsTest, NotTopicalAndInvalidReissueTheCurrentValue) {
    AnalogInputObject object(MakeSetup("ai", "AI"), Links(&holder, &chain, nullptr));
    EXPECT_FALSE(object.SetNotTopical(true));  // no value yet
    holder = MakeAnalogEvent(3.0, 0, {});
    EXPECT_TRUE(object.SetNotTopical(true));
    ASSERT_EQ(chain.events.size(), 1u);
    EXPECT_EQ(chain.events[0]->GetBits().Word(), Bitmask::NotTopical);
    EXPECT_EQ(holder->GetBits().Word(), 0u);  // a copy is sent, the holder is left to the chain
    EXPECT_EQ(log.Count("WARN [ai] 'pump* one' AI 12/7 status system"), 1u);
    holder = MakeAnalogEvent(3.0, Bitmask::Invalid, {});
    EXPECT_FALSE(object.SetInvalid(false));  // already carries the bit
    ObjectSetup noFlags = MakeSetup("nf", "AI");
    // The holder still has a value without NotTopical at this point, so only this setting can be
    // what makes the call return false.
    noFlags.useFlags = false;
    AnalogInputObject withoutFlags(noFlags, Links(&holder, &chain, nullptr));
    EXPECT_FALSE(withoutFlags.SetNotTopical(true));
    chain.onCall = [](const auto&) { throw std::runtime_error("boom"); };
    holder = MakeAnalogEvent(3.0, 0, {});
    EXPECT_FALSE(object.SetInvalid(true));  // swallowed
}

// The requests are null pointers, which works because the double only notes the call and whether
// the caller held the lock. The object without a buffer answers false, leaving the call count at
// 1.
TEST_F(ObjectsTest, WebRequestsGoToTheBufferUnderItsLock) {
    DigitalInputObject with(MakeSetup("di"), Links(&holder, &chain, &buffer));
    DigitalInputObject without(MakeSetup("d2"), Links(&holder, &chain, nullptr));
    EXPECT_TRUE(with.HandleWebRequest(WebRequestPtr()));
    EXPECT_TRUE(buffer.webLockedByCaller);
    EXPECT_FALSE(without.DoWebApi(WebRequestPtr()));
    EXPECT_EQ(buffer.webCalls, 1);
}

// Follows one command from Control to the chain and checks that everything the sender needs
// travels in the event: value, bits, time, qualifier, address and the way back for the answer.
TEST_F(ObjectsTest, ControlBuildsCountsLogsAndHandsTheCommandToTheChain) {
    RecordingFilter responses;
    DigitalOutputObject object(MakeSetup("do", "DO"), Links(&holder, &chain, nullptr, &responses));
    const auto t = time_from_string("2024-05-06 07:08:09");
    // 0x840 is Activation (0x800) with Select_Command (0x40). The last two texts end up in the log
    // line, and 5 becomes the qualifier.
    object.Control(uint8_t{2}, ControlBits(0x840), t, "control", "received", 5);
    ASSERT_EQ(chain.events.size(), 1u);
    auto* command = dynamic_cast<DigitalControlEvent*>(chain.events[0].get());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->GetUnsigned(), 2u);
    EXPECT_EQ(command->GetBits().Word(), 0x840u);
    EXPECT_EQ(command->GetTime(), t);
    EXPECT_EQ(command->GetQualifier(), 5u);
    // The command carries the object's address as its text, so a filter can find the target
    // without the object.
    EXPECT_EQ(command->GetText(), "12/7");
    EXPECT_EQ(command->GetResponseFilter(), &responses);
    EXPECT_EQ(MetricsRegistry::Get("control_commands_total"), 1u);
    EXPECT_EQ(log.Count("DO 12/7 control received"), 1u);

    AnalogOutputObject analog(MakeSetup("ao", "AO"), Links(&holder, &chain, nullptr));
    // ControlT takes the label and the source in the same places as Control, and the analog object
    // turns the same kind of call into an AnalogControlEvent.
    analog.ControlT(12.5, 0x800u, t, "label", "web");
    ASSERT_EQ(chain.events.size(), 2u);
    EXPECT_NE(dynamic_cast<AnalogControlEvent*>(chain.events[1].get()), nullptr);
    EXPECT_DOUBLE_EQ(chain.events[1]->GetDouble(), 12.5);
    EXPECT_EQ(log.Count("AO 12/7 label web"), 1u);
}

// Callers of Control get no exception when a command cannot be sent. The log line is the only
// trace, so its exact text is checked.
TEST_F(ObjectsTest, ControlWithoutChainOrWithAFailingChainRaisesNothing) {
    DigitalOutputObject orphan(MakeSetup("do", "DO"), Links(&holder, nullptr, nullptr));
    orphan.Control(2, 0x800u, boost::posix_time::ptime(), "control", "received");
    EXPECT_EQ(log.Count("control Geneal Control error. Check address in configuration"), 1u);

    DigitalOutputObject object(MakeSetup("do2", "DO"), Links(&holder, &chain, nullptr));
    chain.onCall = [](const auto&) { throw std::runtime_error("port closed"); };
    object.Control(2, 0x800u, boost::posix_time::ptime(), "control", "received");
    EXPECT_EQ(log.Count("WARN Control uhandled exception e: port closed"), 1u);
    // Same failure by the other entry point. The log names ControlT instead of Control, which
    // tells the two apart.
    object.ControlT(1, 0x800u, boost::posix_time::ptime(), "l", "s");
    EXPECT_EQ(log.Count("WARN ControlT uhandled exception e: port closed"), 1u);
}

// An answer is a copy of the command's value and bits with answer bits added, sent into the
// response chain. The first flag says whether the command was accepted, the second whether it has
// finished.
TEST_F(ObjectsTest, ResponsesGoBackThroughTheResponseChain) {
    RecordingFilter responses;
    AnalogOutputObject object(MakeSetup("ao", "AO"), Links(&holder, &chain, nullptr, &responses));
    AnalogControlEvent command(AnalogValueImpl(4.0), 0x840, UtcNow());
    EXPECT_TRUE(object.Respond(command, true, false));
    EXPECT_TRUE(object.DoResponse(command, false, true));
    ASSERT_EQ(responses.events.size(), 2u);
    // The command's 0x840 gains GwTime (0x200) and Response (0x8000), which makes 0x8A40.
    EXPECT_EQ(responses.events[0]->GetBits().Word(), 0x8A40u);
    // A refused and finished answer adds Negative_Response (0x80) and Execution_Finished (0x100)
    // as well: 0x8A40 + 0x180 = 0x8BC0.
    EXPECT_EQ(responses.events[1]->GetBits().Word(), 0x8BC0u);
    EXPECT_DOUBLE_EQ(responses.events[1]->GetDouble(), 4.0);
    // Two answers were sent, yet each total is 1, because positive and negative answers to a
    // select are counted apart.
    EXPECT_EQ(MetricsRegistry::Get("control_responses_select"), 1u);
    EXPECT_EQ(MetricsRegistry::Get("control_responses_select_failure"), 1u);

    DigitalOutputObject noWayBack(MakeSetup("do", "DO"), Links(&holder, &chain, nullptr));
    // Without a response chain there is nowhere to send the answer, and the result is false
    // instead of an exception.
    EXPECT_FALSE(noWayBack.Respond(DigitalControlEvent(DigitalValueImpl(2), 0x800, UtcNow()), true, true));
    DigitalInputObject input(MakeSetup("di"), Links(&holder, &chain, nullptr));
    EXPECT_FALSE(input.Respond(command, true, true));
}

TEST_F(ObjectsTest, OutputSettingsTable) {
    // The first members are the setup's texts, the later ones what the object must report for
    // them. Both hold plain texts, so a new row has to keep the order.
    struct Case {
        bool hasSubType;
        std::string subType, time, exec, pulse, type;
        uint32_t param;
        std::string asdu, timeMode, execMode, pulseText;
        bool select, function;
        uint32_t functionParam;
    };
    // Without a sub type everything reads "any", whereas with one an empty time reads "no".
    // RegStep reports "any" as its mode but still counts as a select. DO_FN makes the object a
    // function, whose parameter depends on the sub type: GI turns 3 into 23, while Reset leaves 4
    // as it is.
    const Case cases[] = {
        {false, "", "", "", "", "DO", 0, "any", "any", "any", "Inherited-default", false, false, 0},
        {true, "Single", "", "", "", "DO", 0, "Single", "no", "any", "Inherited-default", false, false, 0},
        {true, "Double", "yes", "Select", "Short-pulse duration", "DO", 0, "Double", "yes", "Select",
         "Short-pulse duration", true, false, 0},
        {true, "RegStep", "any", "Select", "", "DO", 0, "any", "any", "any", "Inherited-default", true, false, 0},
        {true, "GI", "", "", "", "DO_FN", 3, "GI", "no", "any", "Inherited-default", false, true, 23},
        {true, "Reset", "", "", "", "DO_FN", 4, "Reset", "no", "any", "Inherited-default", false, true, 4},
    };
    for (const Case& c : cases) {
        ObjectSetup setup = MakeSetup("do", c.type);
        setup.hasSubType = c.hasSubType;
        setup.subType = c.subType;
        setup.subTypeTime = c.time;
        setup.subTypeExec = c.exec;
        setup.subTypePulse = c.pulse;
        setup.subTypeParam = c.param;
        DigitalOutputObject object(setup, Links(&holder, &chain, nullptr));
        SCOPED_TRACE(c.subType + "/" + c.time + "/" + c.exec);
        EXPECT_EQ(object.GetAsduType(), c.asdu);
        EXPECT_EQ(object.GetTimeMode(), c.timeMode);
        EXPECT_EQ(object.GetExecMode(), c.execMode);
        EXPECT_EQ(object.GetPulse(), c.pulseText);
        EXPECT_EQ(object.IsSelect(), c.select);
        EXPECT_EQ(object.IsFunction(), c.function);
        EXPECT_EQ(object.GetFunctionParam(), c.functionParam);
    }
}

// The object hands back the very pointer it was given, not a copy, since comparing shared pointers
// compares addresses.
TEST_F(ObjectsTest, CurrentCommandIsSetAndCleared) {
    DigitalOutputObject object(MakeSetup("do", "DO"), Links(&holder, &chain, nullptr));
    EXPECT_FALSE(object.GetCurrentCommand());
    auto command = boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), 0x800, UtcNow());
    object.SetCurrentCommand(command);
    EXPECT_EQ(object.GetCurrentCommand(), command);
    object.ClearCurrentCommand();
    EXPECT_FALSE(object.GetCurrentCommand());
}

// What an output reads back (its value, which every served protocol reads: the Modbus slave's
// coils and registers, the web's objects), after every way its command can end, with and without
// a bound read-back (the output's value an input's): the state of its last confirmed activation,
// or the field's value, which no command changes.
TEST_F(ObjectsTest, AnOutputReadsBackItsLastConfirmedActivationOrTheFieldsReadBack) {
    // The command's bits and the answer's bits are kept apart because the outcome depends on both.
    // confirmed is what an unbound output must do: take over the commanded state or keep the old
    // one.
    struct Outcome {
        const char* what;
        uint32_t commandBits;
        uint32_t answerBits;
        bool confirmed;
    };
    const uint32_t execute = Bitmask::GwTime | Bitmask::Activation;
    const uint32_t select = execute | Bitmask::Select_Command;
    // Only an executed activation that was accepted and has finished changes the state. Each other
    // row spoils one of these conditions: not finished, refused, sent as a select, or sent without
    // the Activation bit. A time-out is a refused and finished answer with NotTopical added.
    const Outcome outcomes[] = {
        {"confirmed and executed", execute, ResponseBits(true, true), true},
        {"confirmed, its termination awaited", execute, ResponseBits(true, false), false},
        {"refused", execute, ResponseBits(false, false), false},
        {"failed", execute, ResponseBits(false, true), false},
        {"timed out", execute, ResponseBits(false, true) | Bitmask::NotTopical, false},
        {"a select confirmed", select, ResponseBits(true, true), false},
        {"a deactivation confirmed", Bitmask::GwTime, ResponseBits(true, true), false},
    };
    for (const Outcome& outcome : outcomes) {
        for (const bool bound : {false, true}) {
            SCOPED_TRACE(std::string(outcome.what) + (bound ? ", bound read-back" : ""));
            // Made anew in each round, because a confirmed command writes to it and the next round
            // must start from off again.
            ValueHolder value = MakeDigitalInputEvent(1, 0, {});  // off
            BufferDouble answers{"answers", 10};
            DigitalOutputObject output(MakeSetup("do", "DO"), Links(&value, &chain, &answers));
            // Building an input on the same holder is all that binds the read-back. The optional
            // lets the input exist only in the bound rounds, and being declared last it is
            // destroyed first.
            std::optional<DigitalInputObject> field;
            if (bound) field.emplace(MakeSetup("di"), Links(&value, &chain, nullptr));
            auto answer = boost::make_shared<DigitalControlEvent>(DigitalValueImpl(2), outcome.commandBits, UtcNow());
            // Sets the whole word after construction, so the event in the buffer carries the
            // command's bits and the answer's bits together.
            answer->GetBits() = outcome.commandBits | outcome.answerBits;
            answers.Push(answer);
            // With a bound input the field decides, so even a confirmed command leaves the value
            // at 1.
            const bool on = outcome.confirmed && !bound;
            EXPECT_EQ(output.GetValue()->GetUnsigned(), on ? 2u : 1u);
            EXPECT_EQ(DbObjectToPtree(output).get<std::string>("value.v"), on ? "2" : "1");
            // A confirmed state is valid: no quality bits.
            if (on) EXPECT_EQ(output.GetValue()->GetBits().Word(), 0u);
        }
    }
    // Analog outputs alike; once its input is gone the value is the output's own again.
    ValueHolder level = MakeAnalogEvent(10.0, 0, {});
    BufferDouble answers{"answers", 10};
    AnalogOutputObject output(MakeSetup("ao", "AO"), Links(&level, &chain, &answers));
    const auto confirmed = [&](double v) {
        auto answer = boost::make_shared<AnalogControlEvent>(AnalogValueImpl(v), 0, UtcNow());
        answer->GetBits() = Bitmask::GwTime | Bitmask::Activation | ResponseBits(true, true);
        answers.Push(answer);
    };
    {
        // While this input lives it owns the value, so the confirmed 77 is ignored and 10 stays.
        // Its destruction at the end of the scope releases the value, and the same answer then
        // takes effect.
        AnalogInputObject field(MakeSetup("ai", "AI"), Links(&level, &chain, nullptr));
        confirmed(77.0);
        EXPECT_DOUBLE_EQ(output.GetValue()->GetDouble(), 10.0);
    }
    confirmed(77.0);
    EXPECT_DOUBLE_EQ(output.GetValue()->GetDouble(), 77.0);
    // An input that names the output's value (a served mirror of its state) binds nothing.
    ObjectSetup mirror = MakeSetup("ai_mirror", "AI");
    // This flag marks the input as a reader only. Without it the input would bind the value as the
    // one above did, and the confirmed 78 would not be stored.
    mirror.sharesValue = true;
    AnalogInputObject served(mirror, Links(&level, &chain, nullptr));
    confirmed(78.0);
    EXPECT_DOUBLE_EQ(served.GetValue()->GetDouble(), 78.0);
}

// Splitting is strict and throws on a part that is not a number, including empty text. An Address
// is more lenient: "HR:12" is accepted and simply has no numeric parts, while one that was never
// set throws when asked about its form.
TEST(Address, SplitAndParts) {
    std::vector<uint32_t> numbers;
    SplitToNumbers("1/22/333", '/', numbers);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 22, 333}));
    EXPECT_THROW(SplitToNumbers("1/x", '/', numbers), std::invalid_argument);
    EXPECT_THROW(SplitToNumbers("", '/', numbers), std::invalid_argument);
    Address single("40001");
    EXPECT_FALSE(single.IsMultiPart());
    EXPECT_EQ(single.At(0), 40001u);
    Address unset;
    EXPECT_THROW(unset.IsMultiPart(), std::logic_error);
    Address text("HR:12");
    EXPECT_EQ(text.Size(), 0u);
}

}  // namespace
