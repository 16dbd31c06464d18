// A control centre's (or an outstation's) deactivation of a command or set-point at every station
// type: it never operates the output. It ends a pending selection and is answered with a
// deactivation confirmation (COT 9), or, with none pending, with a negative one (COT 73). The
// records the station hands to the core go through the channel into the outputs' chains, as in
// the gateway, so that what the output was given is what the table checks.
#include "CommandStation.h"
#include "database/Bitmask.h"

namespace {

using namespace lumox::test;
using Gateway::Value::Bitmask;

struct Role {
    const char* name;
    CSetupProtocol::EProtocol type;
    bool master;
};

const Role kRoles[] = {
    {"104 controlled", CSetupProtocol::PROTOCOL_IEC104_SLAVE, false},
    {"101 controlled", CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE, false},
    {"104 controlling", CSetupProtocol::PROTOCOL_IEC104_MASTER, true},
    {"101 controlling", CSetupProtocol::PROTOCOL_IEC101_UB_MASTER, true},
    {"balanced 101", CSetupProtocol::PROTOCOL_IEC101_B, true},
};

using Kind = CommandKind;

const Kind kKinds[] = {
    {"SC", 45, false, "Single", {0x01}},
    {"DC", 46, false, "Double", {0x02}},
    {"RC", 47, false, "RegStep", {0x02}},
    {"SE", 50, true, "Float", {0x00, 0x00, 0xC0, 0x3F, 0x00}},
};

class DeactivationTest : public CommandStationTest {
protected:
    // The station of that role serving do0 at IOA 600 and ao0 at IOA 700, each with the SubType
    // of the kind and that execution mode, data transfer started and nothing left to send.
    CIecStack& StationOf(const Role& role, const Kind& kind, const char* exec) {
        const std::string subType = std::string("<SubType exec=\"") + exec + "\">" + kind.subType + "</SubType>";
        doSubType = kind.setPoint ? "" : subType;
        extraObjects = R"(<Object id="ao0" type="AO">)" + (kind.setPoint ? subType : std::string()) +
                       R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)";
        return CommandStation(role.type, role.master, 1, &StationTest::Sent);
    }
    // The kind's ASDU in the station's address lengths.
    static Asdu Frame(CIecStack& stack, const Kind& kind, uint8_t cot, bool select) {
        return CommandStationTest::Frame(stack, kind, 0, cot, select);
    }
    // The output's answer to a select of do0 with state 2, as the core hands it to the station.
    void AnswerSelect(CIecStack& stack, bool negative) {
        coreToProt::SEventDigitalOutputResponse response;
        response.index = protocols.back()->GetProtocolAccess()->GetDigitalOutputs().at(0)->GetIndex();
        response.state = 2;
        response.select = true;
        response.negative = negative;
        Put(stack, response);
    }
    // The commands the output's chain was given: selects, executes (whatever their Activation
    // bit: an output behind the chain may not look at it), and anything without Activation.
    struct Given {
        std::size_t selects = 0;
        std::size_t operations = 0;
        std::size_t deactivations = 0;
    };
    Given GivenTo(const Kind& kind) {
        Given given;
        for (const auto& event : sinks.at(kind.setPoint ? "ao0_filter" : "do0_filter")->events) {
            const uint32_t bits = event->GetBits().Word();
            if ((bits & Bitmask::Select_Command) != 0) {
                ++given.selects;
            } else {
                ++given.operations;
            }
            if ((bits & Bitmask::Activation) == 0) ++given.deactivations;
        }
        return given;
    }
};

Asdu WithCause(Asdu asdu, uint8_t cot) {
    asdu[2] = cot;
    return asdu;
}

// {6, 8} x {SC, DC, RC, SE} x {direct, select before operate} at each station type: the second
// ASDU of a select-before-operate case follows a select (cause 6). An activation's answers come
// from the output (none here); a deactivation's from the station at once.
TEST_F(DeactivationTest, ADeactivationNeverOperatesTheOutputAndEndsOnlyASelection) {
    for (const Role& role : kRoles) {
        for (const Kind& kind : kKinds) {
            for (const bool sbo : {false, true}) {
                for (const uint8_t cot : {uint8_t{6}, uint8_t{8}}) {
                    SCOPED_TRACE(std::string(role.name) + " " + kind.name + (sbo ? " SBO" : " direct") + " cause " +
                                 std::to_string(cot));
                    CIecStack& stack = StationOf(role, kind, sbo ? "Select" : "Direct");
                    if (sbo) {
                        Deliver(stack, Frame(stack, kind, 6, true));
                        EXPECT_TRUE(Sent(stack).empty());
                        EXPECT_EQ(GivenTo(kind).selects, 1u);
                    }
                    // With select before operate the deactivation is the select's: S/E set.
                    const Asdu second = Frame(stack, kind, cot, sbo && cot == 8);
                    Deliver(stack, second);
                    const Given given = GivenTo(kind);
                    EXPECT_EQ(given.deactivations, 0u) << "a deactivation reached the output";
                    const Asdu answer = Sent(stack);
                    if (cot == 6) {
                        EXPECT_EQ(given.operations, 1u);
                        EXPECT_TRUE(answer.empty()) << answer.size();
                    } else {
                        EXPECT_EQ(given.operations, 0u) << "a deactivation operated the output";
                        EXPECT_EQ(given.selects, sbo ? 1u : 0u);
                        EXPECT_EQ(answer, WithCause(second, sbo ? 9 : 73));
                    }
                    EXPECT_TRUE(Sent(stack).empty());
                    TearDown();
                    SetUp();
                }
            }
        }
    }
}

// After the deactivation nothing is selected any more: a second deactivation is refused, and the
// execute that would have followed the select is refused where select before operate is checked.
TEST_F(DeactivationTest, ADeactivatedSelectionIsGone) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        CIecStack& stack = StationOf(kRoles[0], kind, "Select");
        Deliver(stack, Frame(stack, kind, 6, true));
        Deliver(stack, Frame(stack, kind, 8, true));
        EXPECT_EQ(Sent(stack)[2], 9);
        const Asdu again = Frame(stack, kind, 8, true);
        Deliver(stack, again);
        EXPECT_EQ(Sent(stack), WithCause(again, 73));
        const Asdu execute = Frame(stack, kind, 6, false);
        Deliver(stack, execute);
        EXPECT_EQ(Sent(stack), WithCause(execute, 71));
        EXPECT_EQ(GivenTo(kind).operations, 0u);
        TearDown();
        SetUp();
    }
}

// An output's answer to the select that comes after the centre cancelled it is not passed on:
// the centre heard its deactivation confirmation, and nothing else follows for that command.
TEST_F(DeactivationTest, TheAnswerToACancelledSelectIsDropped) {
    const Kind& kind = kKinds[1];
    CIecStack& stack = StationOf(kRoles[0], kind, "Select");
    Deliver(stack, Frame(stack, kind, 6, true));
    Deliver(stack, Frame(stack, kind, 8, true));
    EXPECT_EQ(Sent(stack)[2], 9);
    AnswerSelect(stack, false);
    EXPECT_TRUE(Sent(stack).empty());
}

// A select the output refused leaves nothing selected: the execute that follows is refused, and
// so is a deactivation.
TEST_F(DeactivationTest, ARefusedSelectLeavesNothingToExecuteOrDeactivate) {
    const Kind& kind = kKinds[1];
    CIecStack& stack = StationOf(kRoles[0], kind, "Select");
    Deliver(stack, Frame(stack, kind, 6, true));
    AnswerSelect(stack, true);
    EXPECT_EQ(Sent(stack), WithCause(Frame(stack, kind, 6, true), 71));
    const Asdu execute = Frame(stack, kind, 6, false);
    Deliver(stack, execute);
    EXPECT_EQ(Sent(stack), WithCause(execute, 71));
    const Asdu deactivation = Frame(stack, kind, 8, true);
    Deliver(stack, deactivation);
    EXPECT_EQ(Sent(stack), WithCause(deactivation, 73));
    EXPECT_EQ(GivenTo(kind).operations, 0u);
}

}  // namespace
