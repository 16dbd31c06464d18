// The outstation's own commands and set-points to the gateway's objects at a controlling station
// (104 and unbalanced 101): the checks that decide between the core and a negative
// confirmation, select before operate per object, the time window of time-tagged commands, and
// the confirmations and terminations built from the core's responses.
#include <boost/make_shared.hpp>

#include "StationFixture.h"
#include "database/Bitmask.h"
#include "protocol/Clock.h"

namespace {

using namespace lumox::test;

// The tests build a station with Controlling(), feed it ASDUs of the outstation with Receive(),
// take what reached the core with ToCore(), play the core with Respond() or an event in ao0's
// buffer, and read the answers with Sent().
class PeerCommandTest : public StationTest {
protected:
    void TearDown() override {
        // A clock set by one test would otherwise stay in force for the next.
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // A controlling station of that type whose served objects are do0 at IOA 600 (its SubType
    // doSub) and ao0 at IOA 700 (aoSub), nothing left to send.
    CIecStack& Controlling(P::EProtocol type, const std::string& doSub, const std::string& aoSub = "",
                           bool master = true) {
        doSubType = doSub;
        extraObjects = R"(<Object id="ao0" type="AO">)" + aoSub + R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)";
        Setup(type, master);
        originator = type == P::PROTOCOL_IEC104_MASTER;
        CIecStack& stack = Built(Registered(Make()));
        auto* access = protocols.back()->GetProtocolAccess();
        doId = access->GetDigitalOutputs().at(0)->GetIndex();
        aoId = access->GetAnalogOutputs().at(0)->GetIndex();
        Configure(stack, 13, doId, 600, 0, 8);
        Configure(stack, 14, aoId, 700, 0, 8);
        // What the station sends of its own accord is taken off here, so that the next Sent() of a
        // test returns the answer to its command.
        while (!Sent(stack).empty()) {
        }
        Drain(stack);
        return stack;
    }
    // The digital-output commands the station handed to the core, taken off the queue.
    static std::vector<protToCore::SEventDigitalOutputCommand> ToCore(CIecStack& stack) {
        // Other events are passed over, but the Clear() below drops them too. A second call
        // therefore returns just the records that came since the first.
        std::vector<protToCore::SEventDigitalOutputCommand> found;
        CEventQueue::CEvent event;
        for (std::size_t i = 0; stack.GetOutputEvents().At(i, event); ++i) {
            if (static_cast<uint32_t>(event.GetCode()) != protToCore::DigitalOutputCommand) continue;
            found.push_back(protToCore::SEventDigitalOutputCommand::Decode(event.GetData(), event.GetLength()));
        }
        stack.GetOutputEvents().Clear();
        return found;
    }
    // Plays the core's answer for do0. The flags decide the cause the station sends: 7 for a plain
    // response, 71 if negative, 10 for a termination.
    void Respond(CIecStack& stack, uint8_t state, bool select, bool negative, bool termination) {
        coreToProt::SEventDigitalOutputResponse response;
        response.index = doId;
        response.state = state;
        response.select = select;
        response.negative = negative;
        response.termination = termination;
        Put(stack, response);
    }
    // A CP56Time2a of the local time of the protocol's zone (CET, winter) at that UTC time.
    static Asdu Cp56(const bpt::ptime& utc) {
        // The fixed hour holds for winter dates only.
        const bpt::ptime local = utc + bpt::hours(1);
        // Seconds and milliseconds share one 16-bit field, low octet first: 29 s is 29000, or
        // 0x7148, and goes out as 0x48, 0x71. Fractions of a second are dropped.
        const auto ms = local.time_of_day().seconds() * 1000;
        return {static_cast<uint8_t>(ms & 0xFF), static_cast<uint8_t>(ms >> 8),
                static_cast<uint8_t>(local.time_of_day().minutes()), static_cast<uint8_t>(local.time_of_day().hours()),
                static_cast<uint8_t>(local.date().day()), static_cast<uint8_t>(local.date().month()),
                static_cast<uint8_t>(local.date().year() % 100)};
    }

    // An ASDU of the outstation: the 104 station's cause has an originator octet, the 101's not.
    Asdu Command(uint8_t type, uint8_t cot, uint16_t ioa, const Asdu& rest) const {
        Asdu asdu{type, 1, cot, 0, 1, 0, static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8)};
        // Index 3 is the originator. The cause stays at index 2 in both layouts, which lets the
        // tests turn a command into its answer by changing that one octet.
        if (!originator) asdu.erase(asdu.begin() + 3);
        asdu.insert(asdu.end(), rest.begin(), rest.end());
        return asdu;
    }

    uint32_t doId = 0;
    uint32_t aoId = 0;
    bool originator = true;
};

// 0x47 is cause 7, the activation confirmation, with the negative bit 0x40. The argument is a
// copy, so the caller's command stays as it was.
Asdu Refused(Asdu asdu) {
    asdu[2] = 0x47;
    return asdu;
}

const CSetupProtocol::EProtocol kRoles[] = {CSetupProtocol::PROTOCOL_IEC104_MASTER,
                                            CSetupProtocol::PROTOCOL_IEC101_UB_MASTER};

TEST_F(PeerCommandTest, TheOutstationsCommandsReachTheCoreOrAreRefused) {
    struct Case {
        const char* name;
        std::string doSub;
        std::string aoSub;
        uint8_t type, cot;
        uint16_t ioa;
        Asdu octets;
        int commands;    // records 500 handed to the core
        int setPoints;   // set-points the output took
        uint8_t answer;  // the cause of the answer sent at once (71: refused, 73: deactivation refused); 0: none
    };
    // The octet of a single command holds the state in bit 0, QU from bit 2 and select in bit 7:
    // 0x0D is ON with QU 3 as an execute, 0x81 a select ON. Answer 73 is cause 9, the deactivation
    // confirmation, with the negative bit 0x40.
    const std::vector<Case> cases = {
        {"single command ON, QU 3", "", "", 45, 6, 600, {0x0D}, 1, 0, 0},
        {"deactivation without a selection", "", "", 45, 8, 600, {0x01}, 0, 0, 73},
        {"unknown address", "", "", 45, 6, 601, {0x01}, 0, 0, 0x47},
        {"double command DCS 0", "", "", 46, 6, 600, {0x00}, 0, 0, 0x47},
        {"execute of a select object without select", R"(<SubType exec="Select">Single</SubType>)", "",
         45, 6, 600, {0x01}, 0, 0, 0x47},
        {"select of a direct-execute object", R"(<SubType exec="Direct">Single</SubType>)", "",
         45, 6, 600, {0x81}, 0, 0, 0x47},
        {"type other than the object's", "<SubType>Double</SubType>", "", 45, 6, 600, {0x01}, 0, 0, 0x47},
        {"normalised set-point", "", "", 48, 6, 700, {0x00, 0x40, 0x00}, 0, 1, 0},
        {"set-point at an unknown address", "", "", 48, 6, 701, {0x00, 0x40, 0x00}, 0, 0, 0x47},
        {"set-point deactivation without a selection", "", "", 48, 8, 700, {0x00, 0x40, 0x00}, 0, 0, 73},
        {"set-point execute of a select object without select", "", R"(<SubType exec="Select">Normalized</SubType>)",
         48, 6, 700, {0x00, 0x40, 0x00}, 0, 0, 0x47},
    };
    for (const auto role : kRoles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (role == CSetupProtocol::PROTOCOL_IEC104_MASTER ? " (104)" : " (101)"));
            CIecStack& stack = Controlling(role, c.doSub, c.aoSub);
            const Asdu asdu = Command(c.type, c.cot, c.ioa, c.octets);
            // Receive() gives 1 for refused commands too: the refusal shows in the answer, not in
            // the return value.
            EXPECT_EQ(Receive(stack, asdu), 1);
            const auto commands = ToCore(stack);
            EXPECT_EQ(commands.size(), static_cast<std::size_t>(c.commands));
            EXPECT_EQ(sinks.at("ao0_filter")->events.size(), static_cast<std::size_t>(c.setPoints));
            const Asdu answer = Sent(stack);
            if (c.answer != 0) {
                Asdu expected = asdu;
                expected[2] = c.answer;
                EXPECT_EQ(answer, expected);
            } else {
                EXPECT_TRUE(answer.empty()) << answer.size();
            }
            // Google Test runs SetUp and TearDown once for the whole test, so the loop renews the
            // fixture itself; otherwise a selection or the events counted in the sink could carry
            // over into the next row.
            TearDown();
            SetUp();
        }
    }
}

TEST_F(PeerCommandTest, ACommandRecordCarriesStateSelectActivationAndQualifier) {
    CIecStack& stack = Controlling(CSetupProtocol::PROTOCOL_IEC104_MASTER, "");
    Receive(stack, Command(45, 6, 600, {0x0D}));  // SCS 1, QU 3, execute
    auto records = ToCore(stack);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].objectId, doId);
    // SCS 1 (ON) arrives as state 2, the same number a double command uses for ON.
    EXPECT_EQ(records[0].state, 2);
    EXPECT_FALSE(records[0].select);
    EXPECT_TRUE(records[0].activation);
    EXPECT_EQ(records[0].qualifier, 3);
    // The packed octet is checked against a literal, because Encode() and Decode() could change
    // their layout together and the fields above would still agree.
    EXPECT_EQ(records[0].Encode()[8], 0x6A);
}

// An execute passes to the core only if it matches a select of the same object and state. Each
// answer then repeats the octet of the command it belongs to, 0x82 with the select bit and 0x02
// without.
TEST_F(PeerCommandTest, SelectAndExecuteAreConfirmedAndTerminatedFromTheCoresResponses) {
    for (const auto role : kRoles) {
        SCOPED_TRACE(role == CSetupProtocol::PROTOCOL_IEC104_MASTER ? "104" : "101");
        CIecStack& stack = Controlling(role, R"(<SubType exec="Select">Double</SubType>)");
        Receive(stack, Command(46, 6, 600, {0x82}));  // select ON
        ASSERT_EQ(ToCore(stack).size(), 1u);
        EXPECT_TRUE(Sent(stack).empty());  // nothing before the core answers
        Respond(stack, 2, true, false, false);
        EXPECT_EQ(Sent(stack), Command(46, 7, 600, {0x82}));
        // An execute of the other state does not match the select.
        Receive(stack, Command(46, 6, 600, {0x01}));
        EXPECT_TRUE(ToCore(stack).empty());
        EXPECT_EQ(Sent(stack), Refused(Command(46, 6, 600, {0x01})));
        // Select and execute of one state: confirmation and termination.
        Receive(stack, Command(46, 6, 600, {0x82}));
        // ToCore() is not called after this select, so the count below finds two records, the
        // select and then the execute.
        Respond(stack, 2, true, false, false);
        EXPECT_EQ(Sent(stack), Command(46, 7, 600, {0x82}));
        Receive(stack, Command(46, 6, 600, {0x02}));
        const auto records = ToCore(stack);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_FALSE(records[1].select);
        Respond(stack, 2, false, false, false);
        EXPECT_EQ(Sent(stack), Command(46, 7, 600, {0x02}));
        Respond(stack, 2, false, false, true);
        EXPECT_EQ(Sent(stack), Command(46, 10, 600, {0x02}));
        // A failed execution: the negative confirmation.
        Receive(stack, Command(46, 6, 600, {0x82}));
        Receive(stack, Command(46, 6, 600, {0x02}));
        // The core answers the execute alone here and leaves the select before it without a
        // response.
        Respond(stack, 2, false, true, false);
        EXPECT_EQ(Sent(stack), Command(46, 71, 600, {0x02}));
        TearDown();
        SetUp();
    }
}

// The window includes both its ends and also limits tags ahead of the clock. At 31 s behind, the
// tag means 09:59:29 UTC, 10:59:29 local, and the command is refused; at 30 s it passes.
TEST_F(PeerCommandTest, TimeTaggedCommandsOfTheOutstationMustLieWithinThirtySeconds) {
    const bpt::ptime now = bpt::time_from_string("2025-01-15 10:00:00");
    struct Case {
        int behind;
        bool accepted;
    } cases[] = {{30, true}, {31, false}, {-30, true}, {-31, false}};
    for (const auto role : kRoles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.behind);
            // Set anew for each row, since the TearDown() at the end of the loop takes the clock
            // away.
            protocol::SetClock([now] { return now; });
            // No time mode in the setup: the window still holds.
            CIecStack& stack = Controlling(role, "");
            Asdu octets{0x01};
            const Asdu tag = Cp56(now - bpt::seconds(c.behind));
            octets.insert(octets.end(), tag.begin(), tag.end());
            const Asdu command = Command(58, 6, 600, octets);
            Receive(stack, command);
            EXPECT_EQ(ToCore(stack).size(), c.accepted ? 1u : 0u);
            const Asdu answer = Sent(stack);
            if (c.accepted) {
                EXPECT_TRUE(answer.empty());
            } else {
                EXPECT_EQ(answer, Refused(command));
            }
            TearDown();
            SetUp();
        }
    }
}

TEST_F(PeerCommandTest, SetPointsAreScaledAndAnsweredFromTheCoresResponses) {
    CIecStack& stack = Controlling(CSetupProtocol::PROTOCOL_IEC101_UB_MASTER, "", "<SubType>Normalized</SubType>");
    Receive(stack, Command(48, 6, 700, {0x00, 0xC0, 0x00}));  // -16384
    ASSERT_EQ(sinks.at("ao0_filter")->events.size(), 1u);
    // The octets 0x00, 0xC0 are 0xC000, low octet first; -16384 / 32768 gives exactly -0.5.
    EXPECT_DOUBLE_EQ(sinks.at("ao0_filter")->events[0]->GetDouble(), -0.5);
    TearDown();
    SetUp();

    // The station that serves its set-points to the outstation answers with the core's responses.
    for (const auto role : kRoles) {
        SCOPED_TRACE(role == CSetupProtocol::PROTOCOL_IEC104_MASTER ? "104" : "101");
        // With master false the answers come from the responses the core puts into ao0's buffer.
        CIecStack& served = Controlling(role, "", "<SubType>Scaled</SubType>", false);
        Receive(served, Command(49, 6, 700, {0x32, 0x00, 0x00}));  // 50
        ASSERT_EQ(sinks.at("ao0_filter")->events.size(), 1u);
        EXPECT_DOUBLE_EQ(sinks.at("ao0_filter")->events[0]->GetDouble(), 50.0);
        // One finished response is enough for two ASDUs: the set-point has not been confirmed yet,
        // so the confirmation (7) goes first and the termination (10) follows at the next Sent().
        buffers.at("ao0_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
            Gateway::Value::AnalogValueImpl(50.0),
            Gateway::Value::Bitmask::Response | Gateway::Value::Bitmask::Execution_Finished,
            bpt::time_from_string("2025-01-15 10:00:00")));
        EXPECT_EQ(Sent(served), Command(49, 7, 700, {0x32, 0x00, 0x00}));
        EXPECT_EQ(Sent(served), Command(49, 10, 700, {0x32, 0x00, 0x00}));
        TearDown();
        SetUp();
    }
}

}  // namespace
