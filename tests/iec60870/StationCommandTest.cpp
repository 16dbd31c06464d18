// What the controlled stations do with the control centre's ASDUs: commands with their checks and
// confirmations, interrogations answered in windows, test and reset-process commands, negative
// confirmations; and the set-point answers of the send cycle.
#include <filesystem>

#include <boost/make_shared.hpp>

#include "StationFixture.h"
#include "database/Bitmask.h"
#include "port/PortSetup.h"
#include "protocol/Clock.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;

// Holds what the command tests share. Tests that loop over cases call TearDown and SetUp
// themselves, so that each case gets a station of its own. A reference obtained from Station() or
// from the fixture's tables must not be used past that point.
class CommandTest : public StationTest {
protected:
    // The clock goes back before the fixture is torn down: several tests install a lambda that
    // captures a local variable by reference, and that variable is gone once the test body has
    // returned. Because the clock is dropped here, a loop that needs a fixed time has to set it
    // again after SetUp.
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // The 104 station with do0 at IOA 500 and the given SubType, its core initialised.
    CIecStack& Station(const std::string& subType, const std::string& protocolExtra = "") {
        // The SubType texts and extra objects are put in place before the station is made;
        // changing them afterwards is too late for this station.
        doSubType = subType;
        extraObjects = R"(<Object id="ao0" type="AO">)" + aoSubType +
                       R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)";
        CIecStack& stack = Station104(1, "p", protocolExtra);
        // The index, not the IOA, is what the core's records carry: a command arrives at the core
        // with it, and a response must name it to find its way back to IOA 500.
        doId = protocols.back()->GetProtocolAccess()->GetDigitalOutputs().at(0)->GetIndex();
        // The first number selects the table the entry goes to: 13 is used here for digital
        // outputs, 14 for analogue outputs, 10 to 12 for digital inputs, analogue inputs and
        // counters.
        Configure(stack, 13, doId, 500, 0, 8);
        Drain(stack);
        // Without this record the station counts the core as not ready and refuses interrogations,
        // as BeforeTheCoreIsInitialisedTheInterrogationIsRefused shows.
        Put(stack, coreToProt::SEventGatewayInitialized{});
        Sent(stack);  // the end of initialisation
        Drain(stack);
        return stack;
    }
    // The records of a code the station handed to the core, taken off the queue.
    static std::vector<CEventQueue::CEvent> ToCore(CIecStack& stack, uint32_t code) {
        // The queue is read by index until At() fails, so the records come back in the order in
        // which they were queued.
        std::vector<CEventQueue::CEvent> found;
        CEventQueue::CEvent event;
        for (std::size_t i = 0; stack.GetOutputEvents().At(i, event); ++i) {
            if (static_cast<uint32_t>(event.GetCode()) == code) found.push_back(event);
        }
        // Clears the whole queue, so records of other codes are lost too. A test that wants two
        // codes from one step cannot get them with two calls; in return, each call counts only
        // what came since the last one.
        stack.GetOutputEvents().Clear();
        return found;
    }
    // A CP56Time2a of the local time of the protocol's zone at that UTC time.
    static Asdu Cp56(const bpt::ptime& utc) {
        const bpt::ptime local = utc + bpt::hours(1);  // winter in the zone
        // Seconds and milliseconds share one 16-bit field, sent low octet first: 31.777 s is 31777
        // = 0x7C21, sent as 0x21, 0x7C. The largest value, 59999, still fits. The division by 1000
        // turns the microseconds of ptime into milliseconds.
        const auto ms = local.time_of_day().seconds() * 1000 + local.time_of_day().fractional_seconds() / 1000;
        return {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8),
                static_cast<uint8_t>(local.time_of_day().minutes()), static_cast<uint8_t>(local.time_of_day().hours()),
                static_cast<uint8_t>(local.date().day()), static_cast<uint8_t>(local.date().month()),
                static_cast<uint8_t>(local.date().year() % 100)};
    }

    // Goes into the XML of ao0 when Station() runs, so a test sets it before that call. Left
    // empty, the output has no SubType.
    std::string aoSubType;
    // Set by Station(); it has no meaning in tests that build their protocol themselves.
    uint32_t doId = 0;
};

// Builds a one-object ASDU: type, count 1, cause, originator 0, common address 1 and IOA in two
// octets each with the low one first, the command octet, then the time tag if there is one.
// Command(46, 6, 500, 0x02) gives 46 1 6 0 1 0 F4 01 02. That is 9 octets, or 16 with a
// CP56Time2a. Since an answer mirrors its command, the same function also builds the expected
// answers.
Asdu Command(uint8_t type, uint8_t cot, uint16_t ioa, uint8_t octet, const Asdu& tag = {}) {
    Asdu asdu{type, 1, cot, 0, 1, 0, static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8), octet};
    asdu.insert(asdu.end(), tag.begin(), tag.end());
    return asdu;
}

TEST_F(CommandTest, CommandChecksDecideBetweenTheCoreAndANegativeConfirmation) {
    // toCore and negative are separate because a command can be dropped silently: with cmd-no-nack
    // a DCS of 0 reaches neither the core nor the control centre as an answer.
    struct Case {
        const char* name;
        std::string subType;
        std::string protocolExtra;
        uint8_t type;
        uint8_t octet;
        uint16_t ioa;
        bool toCore;
        bool negative;
    };
    // In the octet, 0x80 marks a select and the low bits hold the state, so 0x82 selects ON and
    // 0x02 executes ON. Type 45 is the single command, 46 the double one.
    const std::vector<Case> cases = {
        {"double command", "<SubType>Double</SubType>", "", 46, 0x02, 500, true, false},
        {"DCS 0", "<SubType>Double</SubType>", "", 46, 0x00, 500, false, true},
        {"DCS 0 under cmd-no-nack: dropped, not carried out", "<SubType>Double</SubType>",
         "<CmdNoNack>1</CmdNoNack>", 46, 0x00, 500, false, false},
        {"type mismatch", "<SubType>Double</SubType>", "", 45, 0x01, 500, false, true},
        {"type mismatch under cmd-no-nack passes", "<SubType>Double</SubType>", "<CmdNoNack>true</CmdNoNack>", 45,
         0x01, 500, true, false},
        {"unknown address", "<SubType>Double</SubType>", "", 46, 0x02, 501, false, true},
        {"execute without select", R"(<SubType exec="Select">Double</SubType>)", "", 46, 0x02, 500, false, true},
        {"select of a direct-execute output", R"(<SubType exec="Direct">Double</SubType>)", "", 46, 0x82, 500, false,
         true},
        {"no SubType: anything goes", "", "", 45, 0x01, 500, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIecStack& stack = Station(c.subType, c.protocolExtra);
        // The result is 1 for refused commands as well, so it does not tell whether the command
        // was carried out; the queue to the core and the answer do.
        EXPECT_EQ(Receive(stack, Command(c.type, 6, c.ioa, c.octet)), 1);
        EXPECT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), c.toCore ? 1u : 0u);
        const Asdu answer = Sent(stack);
        if (c.negative) {
            // 0x47 is cause 7, activation confirmation, plus the negative bit 0x40. Type, address
            // and octet come back as they were sent.
            EXPECT_EQ(answer, Command(c.type, 0x47, c.ioa, c.octet));
        } else {
            EXPECT_TRUE(answer.empty()) << answer.size();
        }
        TearDown();
        SetUp();
    }
}

// Follows one select through a mismatching execute and then a complete matching pair, reading the
// decoded records to see which of them the core gets as a select.
TEST_F(CommandTest, SelectThenExecuteMustCarryTheSameState) {
    CIecStack& stack = Station(R"(<SubType exec="Select">Double</SubType>)");
    Receive(stack, Command(46, 6, 500, 0x82));  // select ON
    auto records = ToCore(stack, protToCore::DigitalOutputCommand);
    ASSERT_EQ(records.size(), 1u);
    const auto select = protToCore::SEventDigitalOutputCommand::Decode(records[0].GetData(), records[0].GetLength());
    EXPECT_TRUE(select.select);
    // The select bit is taken off the octet and passed on as its own field: 0x82 becomes select =
    // true and state 2.
    EXPECT_EQ(select.state, 2);
    EXPECT_EQ(select.objectId, doId);
    Receive(stack, Command(46, 6, 500, 0x01));  // execute OFF
    EXPECT_TRUE(ToCore(stack, protToCore::DigitalOutputCommand).empty());
    EXPECT_EQ(Sent(stack), Command(46, 0x47, 500, 0x01));
    // The refused execute ended the select: a matching one needs a new select.
    Receive(stack, Command(46, 6, 500, 0x82));
    // Same state as the select just before it, so both go to the core: record 0 is the select,
    // record 1 the execute.
    Receive(stack, Command(46, 6, 500, 0x02));
    records = ToCore(stack, protToCore::DigitalOutputCommand);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(protToCore::SEventDigitalOutputCommand::Decode(records[1].GetData(), records[1].GetLength()).select);
}

// The limit counts in both directions and includes the thirtieth second: a tag 30 s old or 30 s
// ahead passes, one of 31 s does not.
TEST_F(CommandTest, TimeTaggedCommandsMustLieWithinThirtySeconds) {
    const bpt::ptime now = bpt::time_from_string("2025-01-15 10:00:00");
    protocol::SetClock([now] { return now; });
    struct Case {
        // Seconds by which the tag lies behind the station's clock; a negative number puts the tag
        // in the future.
        int behind;
        bool accepted;
    } cases[] = {{30, true}, {31, false}, {-30, true}, {-31, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind);
        CIecStack& stack = Station(R"(<SubType time="yes">Single</SubType>)");
        const Asdu tag = Cp56(now - bpt::seconds(c.behind));
        // Type 58 is the single command with a CP56Time2a behind the command octet.
        Receive(stack, Command(58, 6, 500, 0x01, tag));
        EXPECT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), c.accepted ? 1u : 0u);
        // A refusal is 16 octets long because it repeats the tag: 9 octets of command and 7 of
        // time.
        EXPECT_EQ(Sent(stack).size(), c.accepted ? 0u : 16u);
        TearDown();
        SetUp();
        // TearDown has dropped the fixed clock. Without this line the next case would compare its
        // 2025 tag with another time and be refused whatever its offset.
        protocol::SetClock([now] { return now; });
    }
    // A date that does not exist is refused, not thrown.
    CIecStack& stack = Station(R"(<SubType time="yes">Single</SubType>)");
    // The tag reads 10:00 on 30 February 2025. The comma makes sure the command is received before
    // its answer is fetched.
    const Asdu answer = (Receive(stack, Command(58, 6, 500, 0x01, {0, 0, 0, 10, 30, 2, 25})), Sent(stack));
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(answer[2], 0x47);
}

// The response records carry no time tag of the command, so the station has to keep the one it
// received and put it into each answer. The record's flags then decide the cause and the select
// bit.
TEST_F(CommandTest, ResponsesBecomeConfirmationsWithTheCommandsTimeTag) {
    const bpt::ptime now = bpt::time_from_string("2025-01-15 10:00:00");
    protocol::SetClock([now] { return now; });
    CIecStack& stack = Station(R"(<SubType time="yes">Double</SubType>)");
    const Asdu tag = Cp56(now);
    // 0x81 is a select with DCS 1, OFF. It is the one command received in this test; the records
    // below are answers to it and to an execute that is reported without having been commanded
    // here.
    Receive(stack, Command(59, 6, 500, 0x81, tag));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    coreToProt::SEventDigitalOutputResponse response;
    response.index = doId;
    response.state = 1;
    response.select = true;
    response.negative = true;
    Put(stack, response);
    // 71 is 7 + 64, the same negative confirmation that other tests write as 0x47. State 1 and
    // select = true give the octet 0x81 again.
    EXPECT_EQ(Sent(stack), Command(59, 71, 500, 0x81, tag));
    response.select = false;
    response.negative = false;
    response.termination = true;
    Put(stack, response);
    // With no execute waiting for its confirmation, the termination, cause 10, goes out alone. The
    // octet loses the select bit, but the tag is still that of the command.
    EXPECT_EQ(Sent(stack), Command(59, 10, 500, 0x01, tag));
    response.activation = false;
    Put(stack, response);
    // Cause 9 confirms a deactivation. The record still has termination set, so activation = false
    // takes precedence over it.
    EXPECT_EQ(Sent(stack)[2], 9);
}

// One record can give two ASDUs. If the core reports an execute for the first time when it is
// already finished, the control centre must still see the confirmation, cause 7, before the
// termination, cause 10.
TEST_F(CommandTest, AnExecutionReportedOnlyWhenFinishedIsConfirmedBeforeItsTermination) {
    CIecStack& stack = Station("<SubType>Single</SubType>");
    Receive(stack, Command(45, 6, 500, 0x01));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    coreToProt::SEventDigitalOutputResponse response;
    response.index = doId;
    // State 2 is ON for the core; in a single command it is sent as SCS 1, hence the octet 0x01
    // below.
    response.state = 2;
    response.termination = true;
    Put(stack, response);
    // Each Sent() takes one ASDU, so the two calls also check the order.
    EXPECT_EQ(Sent(stack), Command(45, 7, 500, 0x01));
    EXPECT_EQ(Sent(stack), Command(45, 10, 500, 0x01));
    // A failed one: the negative confirmation alone.
    Receive(stack, Command(45, 6, 500, 0x01));
    // termination is still true from above. A failure suppresses it: one negative confirmation is
    // sent and nothing follows.
    response.negative = true;
    Put(stack, response);
    EXPECT_EQ(Sent(stack), Command(45, 0x47, 500, 0x01));
    EXPECT_TRUE(Sent(stack).empty());
}

// A pump start whose object passes the command to an output controller: the controller selects the
// field device, executes once the select is confirmed and hears the termination; its response
// chain ends in the station's response buffer as well, so every answer of the field device
// reaches the station, and the controller's own answer to the command follows. The control centre
// hears one confirmation mirroring each command and one termination per execute.
TEST_F(CommandTest, CommandsThroughAnOutputControllerAreAnsweredAsTheCentreSentThem) {
    CIecStack& stack = Station("<SubType>Single</SubType>");
    // The three stages of a successful execution as the core reports them: the select confirmed,
    // the execute confirmed, the execution finished.
    coreToProt::SEventDigitalOutputResponse selected, executed, finished;
    selected.index = executed.index = finished.index = doId;
    selected.state = executed.state = finished.state = 2;
    selected.select = true;
    finished.termination = true;
    // All responses are queued before the first send pass, then ASDUs are taken until none is
    // left. The comparison therefore also catches an additional answer, not just a missing one.
    auto answers = [&](const std::vector<coreToProt::SEventDigitalOutputResponse>& responses) {
        for (const auto& response : responses) Put(stack, response);
        std::vector<Asdu> sent;
        for (Asdu asdu = Sent(stack); !asdu.empty(); asdu = Sent(stack)) sent.push_back(asdu);
        return sent;
    };

    // Direct execute ON: the controller's select, the execute's confirmation and termination,
    // then the controller's termination to its sender.
    Receive(stack, Command(45, 6, 500, 0x01));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    // Four records come in and two ASDUs go out. Both show the octet 0x01 of the received execute,
    // although the first record reports a select that the control centre never sent.
    EXPECT_EQ(answers({selected, executed, finished, finished}),
              (std::vector<Asdu>{Command(45, 7, 500, 0x01), Command(45, 10, 500, 0x01)}));

    // Select ON: the field device's select confirmation, then the controller's.
    Receive(stack, Command(45, 6, 500, 0x81));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    // Two confirmations of the same select become one; the second must not go out as an answer of
    // its own.
    EXPECT_EQ(answers({selected, selected}), (std::vector<Asdu>{Command(45, 7, 500, 0x81)}));
    // Its execute: the controller selects the field device again before it executes.
    Receive(stack, Command(45, 6, 500, 0x01));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    EXPECT_EQ(answers({selected, executed, finished, finished}),
              (std::vector<Asdu>{Command(45, 7, 500, 0x01), Command(45, 10, 500, 0x01)}));

    // Direct execute whose select the field device refuses: the controller gives up, and its
    // sender hears one negative confirmation.
    Receive(stack, Command(45, 6, 500, 0x01));
    ASSERT_EQ(ToCore(stack, protToCore::DigitalOutputCommand).size(), 1u);
    coreToProt::SEventDigitalOutputResponse refused = selected, gaveUp = finished;
    refused.negative = gaveUp.negative = true;
    // The refused select is answered with the execute's octet 0x01, not 0x81, and the later
    // negative termination adds nothing.
    EXPECT_EQ(answers({refused, gaveUp}), (std::vector<Asdu>{Command(45, 0x47, 500, 0x01)}));
}

// Checks the return value of the reception and the answer together, as neither follows from the
// other: the broadcast command returns 1 and is refused, while the truncated ASDU returns 0 and
// gets no answer.
TEST_F(CommandTest, ReceptionAnswersByTypeAndAddress) {
    struct Case {
        const char* name;
        Asdu in;
        int32_t result;
        Asdu answer;
    };
    // The octets F4 01 are IOA 500, which Station() has configured, so the two address cases fail
    // on the common address and not on the object. The last case announces two objects, which need
    // 6 octets behind the header, and carries 3.
    const std::vector<Case> cases = {
        {"read command is not served", {102, 1, 5, 0, 1, 0, 0x10, 0}, 0, {102, 1, 0x47, 0, 1, 0, 0x10, 0}},
        {"command on broadcast", {45, 1, 6, 0, 0xFF, 0, 0xF4, 1, 1}, 1, {45, 1, 0x47, 0, 0xFF, 0, 0xF4, 1, 1}},
        {"other common address", {45, 1, 6, 0, 9, 0, 0xF4, 1, 1}, 0, {45, 1, 0x47, 0, 9, 0, 0xF4, 1, 1}},
        {"interrogation at IOA 5", {100, 1, 6, 0, 1, 0, 5, 0, 20}, 0, {100, 1, 0x47, 0, 1, 0, 5, 0, 20}},
        {"test command", {104, 1, 6, 0, 1, 0, 0, 0, 0xAA, 0x55}, 1, {104, 1, 7, 0, 1, 0, 0, 0, 0xAA, 0x55}},
        {"test command of a wrong cause", {104, 1, 3, 0, 1, 0, 0, 0, 0xAA, 0x55}, 0,
         {104, 1, 0x47, 0, 1, 0, 0, 0, 0xAA, 0x55}},
        {"monitor type is ignored", {1, 1, 3, 0, 1, 0, 0x10, 0, 1}, 1, {}},
        {"shorter than its objects", {45, 2, 6, 0, 1, 0, 0xF4, 1, 1}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIecStack& stack = Station("");
        EXPECT_EQ(Receive(stack, c.in), c.result);
        // Sent() returns an empty ASDU when nothing is sent, which is how the cases with the
        // answer {} are checked.
        EXPECT_EQ(Sent(stack), c.answer);
        TearDown();
        SetUp();
    }
}

// With a free send buffer a refused set-point ASDU comes back with its objects complete, as
// ASetPointAsduIsCarriedOutWholeOrNotAtAll shows. Behind a busy one the answer has to wait in the
// response queue and is cut to one object.
TEST_F(CommandTest, ANegativeConfirmationBehindABusySendBufferHoldsTheFirstObjectOnly) {
    CIecStack& stack = Station("");
    CIecStationLayer& layer = Layer(stack);
    // Puts an object into the send buffer by hand, so that the refusal below cannot take its
    // place.
    layer.SendData().SetHeader(1, false, true, 3, 1, 2, 2, 0);
    layer.SendData().AddObject(100, 0, 1, -1, -1, -1, -1, -1, -1, -1, false, false);
    // Three normalised set-points at IOA 1, 2 and 3, each of 5 octets: IOA, value, qualifier. None
    // of these addresses has an analogue output, so the ASDU is refused.
    Receive(stack, {48, 3, 6, 0, 1, 0, 1, 0, 0x10, 0x00, 0, 2, 0, 0x20, 0x00, 0, 3, 0, 0x30, 0x00, 0});
    // An ASSERT, because front() below needs an element in the queue.
    ASSERT_EQ(layer.ResponseQueue().size(), 1u);
    const C101Data& answer = layer.ResponseQueue().front();
    // The count is 1 to match the single object that is left; with the original 3 the ASDU would
    // announce more than it holds.
    EXPECT_EQ(Asdu(answer.GetBuffer(), answer.GetBuffer() + answer.GetLength()),
              (Asdu{48, 1, 0x47, 0, 1, 0, 1, 0, 0x10, 0x00, 0}));
}

// An accepted reset shows in four places that must agree: the confirmation, one reset record for
// the gateway, the file "remote" in the protocol's flag directory and the log entry. A refused one
// may leave neither record nor file. QRP 1 and 2 are accepted where RemoteReset is set.
TEST_F(CommandTest, ResetProcessIsCarriedOutOnlyWhereTheSetupAllowsIt) {
    struct Case {
        const char* name;
        std::string extra;
        uint8_t qrp;
        bool confirmed;
    } cases[] = {
        {"without RemoteReset", "", 1, false},
        {"QRP 100", "<RemoteReset>1</RemoteReset>", 100, false},
        {"QRP 3", "<RemoteReset>1</RemoteReset>", 3, false},
        {"QRP 1", "<RemoteReset>1</RemoteReset>", 1, true},
        {"QRP 2", "<RemoteReset>true</RemoteReset>", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("Gateway.iec");
        CIecStack& stack = Station("", c.extra);
        Receive(stack, {105, 1, 6, 0, 1, 0, 0, 0, c.qrp});
        EXPECT_EQ(Sent(stack), (Asdu{105, 1, static_cast<uint8_t>(c.confirmed ? 7 : 0x47), 0, 1, 0, 0, 0, c.qrp}));
        std::size_t resets = 0;
        // Take() is repeated until nothing is left, so a second reset record would be counted and
        // fail the test.
        while (auto record = gateway.retranslation.Take(static_cast<GatewayIface*>(&gateway))) {
            ++resets;
            // The cast to a reference throws if the record is of another type, which fails the
            // test instead of passing unnoticed.
            EXPECT_EQ(dynamic_cast<Retranslation2::ResetCommand&>(*record).GetCommand(), c.qrp);
        }
        EXPECT_EQ(resets, c.confirmed ? 1u : 0u);
        // The directory depends on the protocol's id string, so it is worked out while this case's
        // protocol still exists.
        const auto dir = iec60870::IecFlagDirectory(flags.Path().string(), protocols.back()->GetProtocolIdString());
        EXPECT_EQ(std::filesystem::exists(dir + "/remote"), c.confirmed);
        EXPECT_EQ(log.Count(c.confirmed ? "accepted" : "refused"), 1u);
        TearDown();
        SetUp();
    }
}

// The answers to set-points come from events in the output's own buffer. The SubType decides type
// and encoding of the value; the event's bits decide cause and select bit.
TEST_F(CommandTest, SetPointAnswersFollowTheOutputsValueType) {
    struct Case {
        const char* name;
        std::string subType;
        uint32_t bits;
        double value;
        Asdu answer;
    };
    const uint32_t response = Gateway::Value::Bitmask::Response;
    // 58 02 is IOA 600. Normalised 0.5 is sent as 0x3FFF = 16383 and -1.0 as 0x8000 = -32768.
    // Scaled 40000 does not fit 16 bits with sign and is held at 32767 = 0x7FFF. Float 1.5 is
    // 0x3FC00000, low octet first. Cause 74 is 10 + 64, a negative termination.
    const std::vector<Case> cases = {
        {"normalised select", "<SubType>Normalized</SubType>", response | Gateway::Value::Bitmask::Select_Command, 0.5,
         {48, 1, 7, 0, 1, 0, 0x58, 0x02, 0xFF, 0x3F, 0x80}},
        {"normalised execution failed", "<SubType>Normalized</SubType>",
         response | Gateway::Value::Bitmask::Negative_Response | Gateway::Value::Bitmask::Execution_Finished, -1.0,
         {48, 1, 74, 0, 1, 0, 0x58, 0x02, 0x00, 0x80, 0x00}},
        {"scaled clamps", "<SubType>Scaled</SubType>", response, 40000.0,
         {49, 1, 7, 0, 1, 0, 0x58, 0x02, 0xFF, 0x7F, 0x00}},
        {"float", "<SubType>Float</SubType>", response | Gateway::Value::Bitmask::Execution_Finished, 1.5,
         {50, 1, 10, 0, 1, 0, 0x58, 0x02, 0x00, 0x00, 0xC0, 0x3F, 0x00}},
        {"no set-point type: type 48 with value 0", R"(<SubType time="no">Bitstring32</SubType>)", response, 7.0,
         {48, 1, 7, 0, 1, 0, 0x58, 0x02, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aoSubType = c.subType;
        CIecStack& stack = Station("");
        auto* access = protocols.back()->GetProtocolAccess();
        // Station() creates ao0 but gives an address to the digital output alone, so each case
        // adds the analogue one at IOA 600.
        Configure(stack, 14, access->GetAnalogOutputs().at(0)->GetIndex(), 600, 0, 8);
        // Pushed into the buffer of ao0 as a response of the output, not put into the station's
        // queue like the records of digital outputs.
        buffers.at("ao0_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
            Gateway::Value::AnalogValueImpl(c.value), c.bits, bpt::time_from_string("2025-01-15 10:00:00")));
        EXPECT_EQ(Sent(stack), c.answer);
        TearDown();
        SetUp();
    }
}

TEST(SetPointValueTest, ConversionAndInputScaling) {
    using iec60870::ConvertSetPoint;
    struct Case {
        const char* name;
        uint8_t type;
        // The value field as it stands in the ASDU: 16 bits for normalised and scaled types, the
        // bit pattern of the float for types 50 and 63. The conversion has to restore the sign:
        // -300 arrives as 0xFED4.
        uint32_t raw;
        bool scale;
        float minimum, maximum;
        float value;
        bool normalised;
    } cases[] = {
        {"normalised -32768", 48, 0x8000, false, 0, 0, -1.0f, true},
        {"normalised 32767", 61, 0x7FFF, false, 0, 0, 1.0f, true},
        {"scaled 150 in 100..200", 49, 150, true, 100, 200, 0.5f, true},
        {"scaled -300 in 0..200", 49, static_cast<uint16_t>(-300), true, 0, 200, -1.0f, true},
        {"scaled 150, equal limits", 49, 150, true, 100, 100, 150.0f, false},
        {"scaled 150 unscaled", 62, 150, false, 100, 200, 150.0f, false},
        {"float 1.5", 50, 0x3FC00000, false, 0, 0, 1.5f, false},
        {"float 250 in 100..200 clamps to 1", 63, 0x437A0000, true, 100, 200, 1.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = ConvertSetPoint(c.type, c.raw, c.scale, c.minimum, c.maximum);
        // Scaling gives (value - minimum) / (maximum - minimum), limited to -1..1. 150 in 100..200
        // is 50 / 100 = 0.5; -300 in 0..200 is -1.5 and becomes -1; 250 in 100..200 is 1.5 and
        // becomes 1. Equal limits would divide by zero, so the value stays 150.
        EXPECT_FLOAT_EQ(v.value, c.value);
        // Tells the caller how to read the value: 1.0 may be full scale or a plain 1. It is false
        // where the scaling was skipped, as with equal limits.
        EXPECT_EQ(v.normalised, c.normalised);
    }
    using iec60870::EIecRole;
    using iec60870::SetPointScalingApplies;
    // For the 104 station the last number has its limit between 2190 and 2191, and the normalised
    // type 48 is left out even below it. The UB 101 station still scales at 9999.
    EXPECT_TRUE(SetPointScalingApplies(EIecRole::Iec104Controlled, 49, 2190));
    EXPECT_FALSE(SetPointScalingApplies(EIecRole::Iec104Controlled, 49, 2191));
    EXPECT_FALSE(SetPointScalingApplies(EIecRole::Iec104Controlled, 48, 2190));
    EXPECT_TRUE(SetPointScalingApplies(EIecRole::Ub101Controlled, 50, 9999));
}

// The outputs of an ASDU are checked before the first set-point is carried out. Otherwise the
// first of the three would already have reached its output when the second turns out to have no
// address.
TEST_F(CommandTest, ASetPointAsduIsCarriedOutWholeOrNotAtAll) {
    aoSubType = "<SubType>Float</SubType>";
    CIecStack& stack = Station("");
    const uint32_t ao = protocols.back()->GetProtocolAccess()->GetAnalogOutputs().at(0)->GetIndex();
    // Three addresses lead to the same output, so one sink collects the values in the order of the
    // ASDU.
    for (uint32_t ioa : {600u, 601u, 602u}) Configure(stack, 14, ao, ioa, 0, 8);
    auto& sink = *sinks.at("ao0_filter");
    // Three set-points of 1.5, 2.5, 3.5.
    const Asdu three{50, 3, 6, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0, 0x59, 2, 0, 0, 0x20, 0x40, 0,
                     0x5A, 2, 0, 0, 0x60, 0x40, 0};
    Receive(stack, three);
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_DOUBLE_EQ(sink.events[2]->GetDouble(), 3.5);
    // Acceptance alone sends nothing; a confirmation needs a response in the output's buffer, and
    // this test puts none there.
    EXPECT_TRUE(Sent(stack).empty());
    // The second one has no output: none of the three is carried out.
    Asdu refused = three;
    // The header takes 6 octets and the first object 7 (IOA 2, value 4, qualifier 1), so index 13
    // is the low octet of the second IOA: 0x0259 becomes 0x0270.
    refused[13] = 0x70;  // IOA 624
    Receive(stack, refused);
    // Still the three events of the first ASDU.
    EXPECT_EQ(sink.events.size(), 3u);
    Asdu nack = refused;
    nack[2] = 0x47;
    // The refusal repeats all three objects, including the two that would have been valid.
    EXPECT_EQ(Sent(stack), nack);
}

// The cause has to be checked before the select is stored. If the refused ASDU left a select
// behind, the execute that follows would pass.
TEST_F(CommandTest, ASetPointOfAnotherCauseIsRefusedBeforeItSelects) {
    aoSubType = R"(<SubType exec="Select">Float</SubType>)";
    CIecStack& stack = Station("");
    const uint32_t ao = protocols.back()->GetProtocolAccess()->GetAnalogOutputs().at(0)->GetIndex();
    Configure(stack, 14, ao, 600, 0, 8);
    auto& sink = *sinks.at("ao0_filter");
    // Select with cause 7: refused, and no select entry is left for the execute.
    Receive(stack, {50, 1, 7, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0x80});
    EXPECT_EQ(Sent(stack), (Asdu{50, 1, 0x47, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0x80}));
    Receive(stack, {50, 1, 6, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0x00});
    // The execute is valid in itself and has cause 6; it is refused because there is no select to
    // match.
    EXPECT_EQ(Sent(stack)[2], 0x47);
    EXPECT_TRUE(sink.events.empty());
    // Select, then execute of the same value: both carried out.
    Receive(stack, {50, 1, 6, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0x80});
    Receive(stack, {50, 1, 6, 0, 1, 0, 0x58, 2, 0, 0, 0xC0, 0x3F, 0x00});
    EXPECT_TRUE(Sent(stack).empty());
    // The select reaches the output as an event too, so the execute is event 1.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_DOUBLE_EQ(sink.events[1]->GetDouble(), 1.5);
}

// The same request of the core is made with and without Forwarding; the time goes out in the
// second case.
TEST_F(CommandTest, TheStationSendsTheTimeOnlyWhereItForwardsOrSynchronises) {
    protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:15:31.777"); });
    for (const bool forwarding : {false, true}) {
        SCOPED_TRACE(forwarding);
        CIecStack& stack = Station(
            "", forwarding ? "<TimeSync isEnabled=\"true\"><Forwarding>true</Forwarding></TimeSync>" : "");
        Put(stack, coreToProt::SEventSendTimesync{});
        Layer(stack).general_procSendData();  // takes the record
        Exchange(stack);

        // 103 is the clock synchronisation. The check for an empty list comes first because back()
        // needs an element.
        const bool sent = !asdus.empty() && asdus.back()[0] == 103;
        EXPECT_EQ(sent, forwarding);
        if (sent) {
            // 09:15:31.777 UTC is 10:15 in the station's zone: 31777 ms = 0x7C21, minute 15, hour
            // 10, then 15 January 25.
            EXPECT_EQ(asdus.back(), (Asdu{103, 1, 6, 0, 1, 0, 0, 0, 0x21, 0x7C, 15, 10, 15, 1, 25}));
        }
        // An ASDU left over from this case would be taken for one of the next.
        asdus.clear();
        TearDown();
        SetUp();
        protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:15:31.777"); });
    }
}

TEST_F(CommandTest, CyclicValuesOnePerSecondWithTheirOwnQuality) {
    // OnePerSec: one input a second (ai0 has no value: nothing that second). AllPerSec: a round's
    // first input when the round begins, the others once the second has run out, right before the
    // next round's first: ai1 every second from the second second on.
    for (const auto& [mode, expected] : {std::pair<std::string, std::size_t>{"OnePerSec", 2},
                                         std::pair<std::string, std::size_t>{"AllPerSec", 3}}) {
        SCOPED_TRACE(mode);
        // The clock holds a reference to this variable, so moving it forward moves the station's
        // time.
        bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
        protocol::SetClock([&now] { return now; });
        Setup(P::PROTOCOL_IEC104_SLAVE, false);
        aoSubType = "";
        doSubType = "";
        extraObjects = R"(<Object id="ai1" type="AI"><MxValue id="ai1_value"><Value>1234.7</Value></MxValue>)"
                       R"(<SubType>Normalized</SubType><Filter class="Sink"/><Buffer id="ai1_buf"/></Object>)";
        CProtocolIec& p = Registered(Make("p", "<CyclicAi>" + mode + "</CyclicAi>"));
        p.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        CIecStack& stack = StackOf(p);
        const auto& inputs = p.GetProtocolAccess()->GetAnalogInputs();
        ASSERT_EQ(inputs.size(), 2u);
        // Address 201 goes to the second input, ai1, which has a value; the first one, ai0, takes
        // its turn without sending.
        Configure(stack, 11, inputs.at(1)->GetIndex(), 201, 0, 20);
        // STARTDT act: the 104 station sends data only after the control centre has started the
        // transfer.
        Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
        Drain(stack);
        asdus.clear();
        // Not before a second has passed.
        Collect(stack, 0);
        EXPECT_TRUE(asdus.empty());
        for (int second = 1; second <= 4; ++second) {
            // One millisecond more than a second, so that the second has run out by the next cycle
            // whichever way the limit is compared.
            now += bpt::milliseconds(1001);
            for (int i = 0; i < 3; ++i) Exchange(stack);
        }
        std::size_t cyclic = 0;
        for (const Asdu& asdu : asdus) {
            // Cause 1 marks cyclic transmission; ASDUs of other causes are not counted.
            if (asdu[2] != 1) continue;
            ++cyclic;
            // M_ME_TD_1, IOA 201, 1234.7 rounded to 1235 by the normalised encoder, quality 0.
            EXPECT_EQ(Asdu(asdu.begin(), asdu.begin() + 11), (Asdu{34, 1, 1, 0, 1, 0, 201, 0, 0xD3, 0x04, 0}));
        }
        EXPECT_EQ(cyclic, expected);
        asdus.clear();
        // The frame counters belong to the fixture, while the next station numbers its frames from
        // 0 again.
        received = acknowledged = 0;
        TearDown();
        SetUp();
    }
}

// A cyclic value carries the time it is sent at: made only while a control centre takes data,
// never held from before (a station that waited a minute for its first centre, one whose centre
// stopped the transfer for a minute), in every mode.
TEST_F(CommandTest, ACyclicValueCarriesTheTimeItIsSentAt) {
    for (const std::string mode : {"OnePerSec", "AllPerSec", "Unpaced"}) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(mode + (stopped ? ", transfer stopped for a minute" : ", first centre after a minute"));
            bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
            protocol::SetClock([&now] { return now; });
            Setup(P::PROTOCOL_IEC104_SLAVE, false);
            aoSubType = "";
            doSubType = "";
            extraObjects = R"(<Object id="ai1" type="AI"><MxValue id="ai1_value"><Value>1234.7</Value></MxValue>)"
                           R"(<SubType>Normalized</SubType><Filter class="Sink"/><Buffer id="ai1_buf"/></Object>)";
            CProtocolIec& p = Registered(Make("p", "<CyclicAi>" + mode + "</CyclicAi>"));
            p.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
            CIecStack& stack = StackOf(p);
            Configure(stack, 11, p.GetProtocolAccess()->GetAnalogInputs().at(1)->GetIndex(), 201, 0, 20);
            if (stopped) {
                Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
                // Long enough for a paced mode to begin its cycle, so the stop meets a station
                // that is already sending cyclic values.
                now += bpt::milliseconds(1500);
                for (int i = 0; i < 3; ++i) AcknowledgingExchange(stack);
                Exchange(stack, {0x68, 4, 0x13, 0, 0, 0});  // STOPDT act, then the last frames acknowledged
                for (int i = 0; i < 2; ++i) AcknowledgingExchange(stack);
                EXPECT_EQ(uFrames.back(), 0x23);  // STOPDT con
            }
            Drain(stack);
            // The station keeps running without data transfer. What it makes now must not be sent
            // later with the time it has now.
            for (int second = 0; second < 60; ++second) {
                now += bpt::seconds(1);
                Exchange(stack);
            }
            asdus.clear();
            // Moves the start off the last cycle of the pause. A value held from that cycle would
            // be tagged 250 ms before the start and fail the lower limit.
            now += bpt::milliseconds(250);
            const bpt::ptime started = now;
            Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
            for (int second = 0; second < 3; ++second) {
                for (int i = 0; i < 3; ++i) AcknowledgingExchange(stack);
                now += bpt::milliseconds(1001);
            }
            std::size_t cyclic = 0;
            for (const Asdu& asdu : asdus) {
                if (asdu[0] != 34 || asdu[2] != 1) continue;
                ++cyclic;
                // CP56Time2a after IOA, NVA and QDS, in CET: not before the transfer started again.
                ASSERT_EQ(asdu.size(), 6u + 2 + 3 + 7);
                const uint8_t* tag = asdu.data() + 11;
                // The masks remove the flag bits that share the octets with minute and hour. One
                // hour is taken off because the tag is in CET and the start time in UTC.
                const long ms = (tag[0] | (tag[1] << 8)) + 60000L * (tag[2] & 0x3F) + 3600000L * ((tag[3] & 0x1F) - 1);
                const long start = static_cast<long>(started.time_of_day().total_milliseconds());
                EXPECT_GE(ms, start) << "time-tagged before the centre took data";
                // The last exchange takes place 2002 ms after the start, so 3100 leaves room
                // without letting a wrong hour or minute pass.
                EXPECT_LE(ms, start + 3100);
            }
            // Without a cyclic value the checks in the loop would not have run, and the test would
            // pass without having shown anything.
            EXPECT_GT(cyclic, 0u);
            asdus.clear();
            received = acknowledged = 0;
            TearDown();
            SetUp();
        }
    }
}

// The clock synchronisation the station sends carries the time its frame takes on the line.
TEST_F(CommandTest, TheClockIsSentAheadByTheLinesCorrection) {
    protocol::SetClock([] { return bpt::time_from_string("2025-01-15 09:15:31.777"); });
    CIecStack& stack = Station("", "<TimeSync isEnabled=\"true\"><Forwarding>true</Forwarding></TimeSync>");
    libcpp::Configuration::SerialPortConfTemplate line;
    line.SetBaudrate(9600);
    line.SetDataBits(8);
    line.SetStopBits(1);
    line.SetParity(Gateway::Port::SerialPortSetup::ParityEven);
    Layer(stack).ComputeTimeSyncCorrection(&line, 5);
    // More than the 5 passed in, so the time of the frame at 9600 baud with these character
    // settings is part of the correction.
    const uint32_t correction = Layer(stack).GetTimeSyncCorrectionMs();
    EXPECT_GT(correction, 5u);
    Put(stack, coreToProt::SEventSendTimesync{});
    Layer(stack).general_procSendData();
    Exchange(stack);
    ASSERT_FALSE(asdus.empty());
    ASSERT_EQ(asdus.back()[0], 103);
    // The milliseconds follow the 6 octets of header and 2 of IOA, low octet first.
    const uint32_t ms = asdus.back()[8] | asdus.back()[9] << 8;
    // 31777 is the 31.777 s of the fixed clock. The sum can be compared directly because it stays
    // within the same minute.
    EXPECT_EQ(ms, 31777u + correction);
}

// Interrogations: the station's DI table holds n entries of di0 at IOAs 1000 on.
class InterrogationTest : public CommandTest {
protected:
    enum class EIecKind { Iec104, Ub101 };
    CIecStack& StationWithInputs(EIecKind kind, uint32_t digitalInputs) {
        CIecStack* stack = nullptr;
        if (kind == EIecKind::Iec104) {
            stack = &Station("");
        } else {
            // The 101 station is not made by Station(), so its tables, the initialisation record
            // and the end of initialisation are handled here. It gets no digital input at IOA 100,
            // which is why the two kinds differ by one object.
            Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
            CProtocolIec& p = Registered(Make());
            stack = &StackOf(p);
            auto* access = p.GetProtocolAccess();
            di = access->GetDigitalInputs().at(0)->GetIndex();
            ai = access->GetAnalogInputs().at(0)->GetIndex();
            cn = access->GetCounters().at(0)->GetIndex();
            Configure(*stack, 11, ai, 200, 1, 20);
            Configure(*stack, 12, cn, 300, 0, 8);
            Drain(*stack);
            Put(*stack, coreToProt::SEventGatewayInitialized{});
            // Type 70 is the end of initialisation. It is taken here so that it does not appear
            // among the answers to an interrogation; at() throws if nothing was sent.
            EXPECT_EQ(Sent(*stack).at(0), 70);
            Drain(*stack);
        }
        // The entries share one input, but each has its own IOA and so gives its own status
        // request and its own object in the answer.
        for (uint32_t i = 0; i < digitalInputs; ++i) Configure(*stack, 10, di, 1000 + i, 1, 12);
        return *stack;
    }
    // An interrogation command of that qualifier in the station's address lengths.
    static Asdu Interrogation(CIecStack& stack, uint8_t qualifier) {
        const iec60870::SAsduHeader& h = Layer(stack).Header();
        Asdu asdu{100, 1, 6};
        if (h.originator) asdu.push_back(0);
        // Writes the low octet of the common address and fills the rest with zeros, which is right
        // for addresses up to 255.
        for (uint32_t i = 0; i < h.asduAddressLength; ++i) asdu.push_back(i == 0 ? h.asduAddress & 0xFF : 0);
        for (uint32_t i = 0; i < h.objectAddressLength; ++i) asdu.push_back(0);
        asdu.push_back(qualifier);
        return asdu;
    }
    // Answers every status request of the core with the object's state.
    void Answer(CIecStack& stack, const std::vector<CEventQueue::CEvent>& requests) {
        // One status for each request, so that the window is complete and the station goes on.
        // Analogue inputs and counters keep the default values of their records, as the tests look
        // at types, causes and counts.
        for (const auto& request : requests) {
            const auto poll = protToCore::SEventPollInputStatus::Decode(request.GetData(), request.GetLength());
            if (poll.objectKind == protToCore::DigitalInputKind) {
                coreToProt::SEventDigitalInputStatus status;
                status.index = poll.objectId;
                status.state = 2;
                Put(stack, status);
            } else if (poll.objectKind == protToCore::AnalogInputKind) {
                coreToProt::SEventAnalogInputStatus status;
                status.index = poll.objectId;
                Put(stack, status);
            } else {
                coreToProt::SEventCounterInputStatus status;
                status.index = poll.objectId;
                Put(stack, status);
            }
        }
    }
    // Send passes (class 1 polls on the 101 line) until the termination; the windows of status
    // requests handed to the core and the ASDUs sent.
    std::vector<std::size_t> Run(CIecStack& stack, bool unbalanced, std::vector<Asdu>& sent) {
        std::vector<std::size_t> windows;
        // The limit ends the test if no termination comes. Each pass sends first and answers
        // afterwards, so the data of a window appear from the next pass on.
        for (int i = 0; i < 400; ++i) {
            // An unbalanced 101 station may not send unasked; the poll for class 1 stands in for
            // the control centre and is made while data are waiting.
            if (unbalanced && Layer(stack).IsData(1)) Layer(stack).RequestData(1);
            const Asdu asdu = Sent(stack);
            if (!asdu.empty()) sent.push_back(asdu);
            const auto requests = ToCore(stack, protToCore::PollInputStatus);
            if (!requests.empty()) windows.push_back(requests.size());
            Answer(stack, requests);
            if (!asdu.empty() && (asdu[0] == 100 || asdu[0] == 101) && asdu[2] == 10) break;
        }
        return windows;
    }
};

TEST_F(InterrogationTest, AnswersComeInWindowsOfTheStation) {
    std::vector<Asdu> sent;
    CIecStack& s104 = StationWithInputs(EIecKind::Iec104, 70);
    Receive(s104, {100, 1, 6, 0, 1, 0, 0, 0, 20});
    // 104: 70 DIs and di0 of the fixture's table at IOA 100, then ai0 and cn0.
    EXPECT_EQ(Run(s104, false, sent), (std::vector<std::size_t>{61, 10, 1, 1}));
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.front(), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 20}));
    EXPECT_EQ(sent.back(), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 20}));
    std::size_t objects = 0;
    for (const Asdu& asdu : sent) {
        if (asdu[0] == 100) continue;
        EXPECT_EQ(asdu[2], asdu[0] == 15 ? 37 : 20) << int(asdu[0]);
        // The top bit of the count octet marks a sequence of objects and is not part of the
        // number.
        objects += asdu[1] & 0x7F;
    }
    // 70 inputs, di0 at IOA 100, ai0 and cn0: 73, the same as the windows 61 + 10 + 1 + 1.
    EXPECT_EQ(objects, 73u);
    TearDown();
    SetUp();
    sent.clear();
    CIecStack& s101 = StationWithInputs(EIecKind::Ub101, 70);
    Receive(s101, Interrogation(s101, 20));
    // 101: 30, 30, 10 DIs, then ai0; counters are not part of a station interrogation.
    EXPECT_EQ(Run(s101, true, sent), (std::vector<std::size_t>{30, 30, 10, 1}));
}

// The station's cycles: while it has more to send and fewer than k (12) frames are unacknowledged,
// each cycle asks for the next one at once; with k frames out, or with nothing to send, the link's
// cycle (20 ms) holds.
TEST_F(InterrogationTest, TheNextCycleComesAtOnceWhileTheStationHasMoreToSendAndTheLinkTakesIt) {
    // Enough inputs for the answers to fill k frames several times over; the test fails at its end
    // if k was not reached.
    CIecStack& stack = StationWithInputs(EIecKind::Iec104, 1000);
    CProtocol& protocol = *protocols.back();
    auto atOnce = [&] {
        // The delay is taken only where one was requested. A time that is not later than now
        // counts as "at once".
        return protocol.HasRequestedDelay() && protocol.TakeRequestedDelay() <= protocol::UtcNow();
    };
    // Acknowledges what has been received so far with an S-frame. The receive number is shifted
    // left by one bit over two octets: 200 gives 0x90, 0x01. Setting acknowledged to received
    // brings the number of open frames back to 0 for the check in the loop.
    auto ack = [&] {
        acknowledged = received;
        return std::vector<uint8_t>{0x68, 4, 0x01, 0, static_cast<uint8_t>((received << 1) & 0xFF),
                                    static_cast<uint8_t>(received >> 7)};
    };
    for (int i = 0; i < 3; ++i) Exchange(stack);
    EXPECT_FALSE(atOnce()) << "an idle station";

    // A station interrogation, N(S) 0.
    std::vector<uint8_t> frame{0x68, 0, 0, 0, 0, 0};
    const Asdu interrogation = Interrogation(stack, 20);
    frame.insert(frame.end(), interrogation.begin(), interrogation.end());
    // The length leaves out the start octet and itself: 6 + 9 octets give 13.
    frame[1] = static_cast<uint8_t>(frame.size() - 2);
    Exchange(stack, frame);
    EXPECT_TRUE(atOnce()) << "a frame came in";
    bool terminated = false;
    std::size_t waits = 0;
    Asdu termination = interrogation;
    termination[2] = 10;
    for (int i = 0; i < 400 && !terminated; ++i) {
        Exchange(stack);
        if (received - acknowledged >= 12) {
            EXPECT_FALSE(atOnce()) << "cycle " << i << ": k frames are unacknowledged";
            ++waits;
            // With the acknowledgement the window is open again, so the check behind this block
            // expects the next cycle at once.
            Exchange(stack, ack());
        }
        EXPECT_TRUE(atOnce()) << "cycle " << i << ": the station has more to send";
        // Keeps the interrogation going; without answers the station would run out of data to send
        // and the check for "at once" would fail.
        Answer(stack, ToCore(stack, protToCore::PollInputStatus));
        terminated = !asdus.empty() && asdus.back() == termination;
    }
    ASSERT_TRUE(terminated);
    EXPECT_GT(waits, 0u) << "k was never reached";
    // The last frames are acknowledged first, so the final check sees a station that is idle and
    // not one held back by the link.
    Exchange(stack, ack());
    for (int i = 0; i < 3; ++i) Exchange(stack);
    EXPECT_FALSE(atOnce()) << "idle again";
}

TEST_F(InterrogationTest, GroupsAndRefusals) {
    std::vector<Asdu> sent;
    CIecStack& stack = StationWithInputs(EIecKind::Iec104, 2);
    // Group 5: confirmed and terminated without data.
    Receive(stack, {100, 1, 6, 0, 1, 0, 0, 0, 25});
    EXPECT_TRUE(Run(stack, false, sent).empty());
    EXPECT_EQ(sent, (std::vector<Asdu>{{100, 1, 7, 0, 1, 0, 0, 0, 25}, {100, 1, 10, 0, 1, 0, 0, 0, 25}}));
    // Deactivation: refused, nothing queued.
    Receive(stack, {100, 1, 8, 0, 1, 0, 0, 0, 20});
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 0x47, 0, 1, 0, 0, 0, 20}));
    EXPECT_EQ(Layer(stack).GetInterrogationCount(), 0u);
    // Counter interrogation: C_CI answered with qualifier 5, counters with cause 37.
    sent.clear();
    Receive(stack, {101, 1, 6, 0, 1, 0, 0, 0, 5});
    EXPECT_EQ(Run(stack, false, sent), (std::vector<std::size_t>{1}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Asdu{101, 1, 7, 0, 1, 0, 0, 0, 5}));
    EXPECT_EQ(sent[1][0], 15);
    EXPECT_EQ(sent[1][2], 37);
    EXPECT_EQ(sent[2], (Asdu{101, 1, 10, 0, 1, 0, 0, 0, 5}));
}

// The protocol is built here and not through Station(), which would report the core as
// initialised.
TEST_F(InterrogationTest, BeforeTheCoreIsInitialisedTheInterrogationIsRefused) {
    Setup(P::PROTOCOL_IEC104_SLAVE, false);
    CProtocolIec& p = Registered(Make());
    CIecStack& stack = StackOf(p);
    Exchange(stack, {0x68, 4, 0x07, 0, 0, 0});
    Drain(stack);
    Receive(stack, {100, 1, 6, 0, 1, 0, 0, 0, 20});
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 0x47, 0, 1, 0, 0, 0, 20}));
    EXPECT_EQ(Layer(stack).GetInterrogationCount(), 0u);
    // A refused interrogation must not have asked the core for states either.
    EXPECT_TRUE(ToCore(stack, protToCore::PollInputStatus).empty());
}

TEST_F(InterrogationTest, AnInterrogationTheCoreLeavesUnansweredEndsAfterItsTimeOut) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 10:00:00");
    protocol::SetClock([&now] { return now; });
    LogCapture log("Gateway.iec");
    CIecStack& stack = StationWithInputs(EIecKind::Iec104, 3);
    Receive(stack, {100, 1, 6, 0, 1, 0, 0, 0, 21});
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 21}));
    // The three configured inputs and di0 at IOA 100. Taking the requests off the queue without
    // answering them leaves the interrogation waiting.
    EXPECT_EQ(ToCore(stack, protToCore::PollInputStatus).size(), 4u);
    EXPECT_TRUE(Sent(stack).empty());
    now += bpt::seconds(31);
    // The control centre still gets a regular termination, cause 10 without the negative bit; that
    // states are missing is told by the log.
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 10, 0, 1, 0, 0, 0, 21}));
    EXPECT_EQ(log.Count("answers of the core missing"), 1u);
    EXPECT_EQ(Layer(stack).GetInterrogationCount(), 0u);
}

TEST_F(InterrogationTest, ARepeatedInterrogationRestartsAndDropsOnlyItsOwnData) {
    CIecStack& stack = StationWithInputs(EIecKind::Iec104, 3);
    CIecStationLayer& layer = Layer(stack);
    Receive(stack, {100, 1, 6, 0, 1, 0, 0, 0, 20});
    EXPECT_EQ(Sent(stack)[2], 7);
    Answer(stack, ToCore(stack, protToCore::PollInputStatus));
    // Moves the answers into the send buffer without sending them, so that the repeated command
    // meets data that are ready to go.
    layer.general_procSendData();
    ASSERT_EQ(layer.SendData().GetCot(), 20);
    Receive(stack, {100, 1, 6, 0, 1, 0, 0, 0, 20});
    EXPECT_TRUE(layer.SendData().IsEmpty());
    // The repeated command takes the place of the running interrogation instead of queueing a
    // second one.
    ASSERT_EQ(layer.GetInterrogationCount(), 1u);
    // The new confirmation comes first; data of the first run in front of it would be taken for an
    // answer to the second.
    EXPECT_EQ(Sent(stack), (Asdu{100, 1, 7, 0, 1, 0, 0, 0, 20}));
}

}  // namespace
