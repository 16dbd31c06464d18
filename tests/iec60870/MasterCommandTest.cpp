// Commands of the controlling stations: the core's digital-output commands to the outstation
// (address pairs, qualifier from the pulse text, select before operate, function objects) and
// the outstation's confirmations and terminations as output responses of the core.
#include <memory>

#include <boost/make_shared.hpp>

#include "DoOutputs.h"
#include "StationFixture.h"
#include "database/Bitmask.h"
#include "database/Events.h"
#include "protocol/Clock.h"
#include "runtime/Timer.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;

// The controlling stations the select-before-operate tables run on: the 104 controlling
// station, the unbalanced 101 one and the balanced 101 station as controlling station.
struct MasterRole {
    const char* name;
    CSetupProtocol::EProtocol type;
};

const MasterRole kMasterRoles[] = {
    {"104", CSetupProtocol::PROTOCOL_IEC104_MASTER},
    {"unbalanced 101", CSetupProtocol::PROTOCOL_IEC101_UB_MASTER},
    {"balanced 101", CSetupProtocol::PROTOCOL_IEC101_B},
};

class MasterCommandTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        libcpp::SetTimerClock({});
        StationTest::TearDown();
    }

    // A controlling station (104 unless given) whose do0 is the setup's output 0 at the address
    // text, select before operate and double command as given, its SubType element subType. The
    // balanced station has also been told that the core is initialised.
    CIecStack& Master(const std::string& subType, const std::string& address = "500", bool select = true,
                      bool twoBit = false, P::EProtocol type = P::PROTOCOL_IEC104_MASTER) {
        outputs = std::make_unique<DoOutputs>(1);
        auto* links = new CSetupMasterObjects();
        links->addDigitalOutput(outputs->outputs[0], 500, 0, twoBit, select, address);
        Setup(type, true);
        setup->AddConf(links);
        doSubType = subType;
        CProtocolIec& p = Registered(Make());
        CIecStack& stack = Built(p);
        key = static_cast<uint32_t>(outputs->Key(0));
        p.GetProtocolAccess()->GetDigitalOutputs().at(0)->SetIndex(key);
        Configure(stack, 0, di, 100, 0, 8);
        Configure(stack, 3, key, 500, static_cast<uint8_t>((twoBit ? 1 : 0) | (select ? 2 : 0)), 12);
        EXPECT_EQ(Sent(stack), Object(stack, 100, 6, 0, 20));  // the interrogation of the constructor's refresh
        if (type == P::PROTOCOL_IEC101_B) {
            // An outstation of its peer too: the core's initialisation, and what it sends for it.
            Put(stack, coreToProt::SEventGatewayInitialized{});
            for (int i = 0; i < 5 && !Sent(stack).empty(); ++i) {
            }
        }
        Responses(stack);
        return stack;
    }
    // Without activation: a deactivation.
    void Command(CIecStack& stack, uint8_t state, bool select, uint8_t qualifier = 0, uint32_t id = 0,
                 bool activation = true) {
        coreToProt::SEventDigitalOutputCommand c;
        c.index = id == 0 ? key : id;
        c.state = state;
        c.select = select;
        c.qualifier = qualifier;
        c.activation = activation;
        Put(stack, c);
    }
    // A controlling station of that type whose only output is a function object with the
    // SubType element subType, its interrogation of the start sent.
    CIecStack& FunctionMaster(const std::string& subType, P::EProtocol type = P::PROTOCOL_IEC104_MASTER) {
        outputs = std::make_unique<DoOutputs>(1);
        auto* links = new CSetupMasterObjects();
        links->addDigitalOutput(outputs->outputs[0], 0, 0, false, false, "0");
        Setup(type, true);
        setup->AddConf(links);
        extraObjects = R"(<Object id="fn0" type="DO_FN">)" + subType + R"(<Filter class="Sink"/><Buffer id="fn0_buf"/></Object>)";
        CProtocolIec& p = Registered(Make());
        Gateway::Database::DbObject* function = nullptr;
        for (auto* object : p.GetProtocolAccess()->GetDigitalOutputs()) {
            if (object->IsFunction()) function = object;
        }
        EXPECT_NE(function, nullptr);
        if (function != nullptr) function->SetIndex(static_cast<uint32_t>(outputs->Key(0)));
        CIecStack& stack = Built(p);
        key = static_cast<uint32_t>(outputs->Key(0));
        Configure(stack, 0, di, 100, 0, 8);
        Configure(stack, 3, key, 0, 0, 12);
        Sent(stack);
        if (type == P::PROTOCOL_IEC101_B) {
            Put(stack, coreToProt::SEventGatewayInitialized{});
            for (int i = 0; i < 5 && !Sent(stack).empty(); ++i) {
            }
        }
        Responses(stack);
        return stack;
    }
    static std::vector<uint8_t> Responses(CIecStack& stack) { return TakeResponses(stack); }
    static Asdu Answer(uint8_t type, uint8_t cot, uint16_t ioa, uint8_t octet) {
        return {type, 1, cot, 0, 1, 0, static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8), octet};
    }
    // An ASDU of one object in the station's own layout (originator octet or not, its common
    // address and address lengths).
    static Asdu Object(CIecStack& stack, uint8_t type, uint8_t cot, uint32_t ioa, uint8_t octet) {
        const iec60870::SAsduHeader& h = Layer(stack).Header();
        Asdu asdu{type, 1, cot};
        if (h.originator) asdu.push_back(0);
        for (uint32_t i = 0; i < h.asduAddressLength; ++i) asdu.push_back(static_cast<uint8_t>(h.asduAddress >> (8 * i)));
        for (uint32_t i = 0; i < h.objectAddressLength; ++i) asdu.push_back(static_cast<uint8_t>(ioa >> (8 * i)));
        asdu.push_back(octet);
        return asdu;
    }

    std::unique_ptr<DoOutputs> outputs;
    uint32_t key = 0;
};

TEST_F(MasterCommandTest, CommandsLeaveByTypeAddressAndQualifier) {
    struct Case {
        std::string subType;
        std::string address;
        bool twoBit;
        uint8_t state;
        uint8_t qualifier;
        Asdu sent;
    };
    const Case cases[] = {
        {"", "500", false, 2, 0, {45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x01}},  // ON: SCS 1
        {"", "500", false, 1, 0, {45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x00}},  // OFF: SCS 0
        {"", "500", true, 1, 0, {46, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x01}},   // DCS 1
        {"<SubType>RegStep</SubType>", "500", false, 2, 0, {47, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x02}},
        {"", "7/8", false, 2, 0, {45, 1, 6, 0, 1, 0, 7, 0, 0x01}},  // ON to the on-address
        {"", "7/8", false, 1, 0, {45, 1, 6, 0, 1, 0, 8, 0, 0x01}},  // OFF: ON to the off-address
        {R"(<SubType pulse="Short-pulse duration">Single</SubType>)", "500", false, 2, 3,
         {45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x05}},
        {R"(<SubType pulse="Inherited">Single</SubType>)", "500", false, 2, 3, {45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x0D}},
    };
    for (const Case& c : cases) {
        CIecStack& stack = Master(c.subType, c.address, false, c.twoBit);
        Command(stack, c.state, false, c.qualifier);
        EXPECT_EQ(Sent(stack), c.sent) << c.subType << " " << c.address << " " << int(c.state);
        channel.reset();
        protocols.clear();
    }
}

TEST_F(MasterCommandTest, ConfirmationsAndTerminationsBecomeResponses) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master("");
    // Select before operate: S/E set; the select confirmation.
    Command(stack, 2, true);
    EXPECT_EQ(Sent(stack), (Asdu{45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x81}));
    EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x81)), 1);
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x26}));
    // Execute: confirmation 0x22, termination 0x32.
    Command(stack, 2, false);
    EXPECT_EQ(Sent(stack), (Asdu{45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x01}));
    EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x01)), 1);
    EXPECT_EQ(Receive(stack, Answer(45, 10, 500, 0x01)), 1);
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22, 0x32}));
    // A negative termination 0x3A; an answer with cause 44 ends the waiting execute: state | 0x38.
    // Each execute follows its own confirmed select.
    const auto selected = [&] {
        Command(stack, 2, true);
        Sent(stack);
        EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x81)), 1);
        EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x26}));
    };
    selected();
    Command(stack, 2, false);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x01)), 1);
    EXPECT_EQ(Receive(stack, Answer(45, 74, 500, 0x01)), 1);
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22, 0x3A}));
    selected();
    Command(stack, 2, false);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Answer(45, 44 | 0x40, 500, 0x01)), 1);
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x02 | 0x38}));
    // Nothing waits at this address any more.
    EXPECT_EQ(Receive(stack, Answer(45, 10, 500, 0x01)), 1);
    EXPECT_TRUE(Responses(stack).empty());
    EXPECT_EQ(log.Count("WARN Ignored C_SC_NA_1 execute of IOA 500 (cause 10) from the outstation of "), 1u);
    EXPECT_EQ(log.Count(": no command of this station waits for it at IOA 500"), 1u);
    EXPECT_EQ(log.Count("ERROR"), 0u);
}

// A deactivation from the core goes to the outstation as such (cause 8), never as an activation,
// when the outstation may hold a selection to cancel; its confirmation (cause 9, or 73 when the
// outstation refuses it) is the whole answer. When nothing could be cancelled there (a select
// confirmed here) it is refused and nothing is sent. At every controlling station.
TEST_F(MasterCommandTest, ADeactivationLeavesAsSuchOrIsRefused) {
    struct Case {
        const char* name;
        bool sbo;
        bool select;
        bool sent;  // C_SC_NA_1 at IOA 500, cause 8, S/E as the command's
        uint8_t answerCause;
        std::vector<uint8_t> responses;  // records to the core: state 2, select, negative, end, no activation
    };
    const Case cases[] = {
        {"select", true, true, true, 9, {0x06}},
        {"select refused by the outstation", true, true, true, 73, {0x0E}},
        // The confirmation of an execute's deactivation ends it (termination set).
        {"execute", true, false, true, 9, {0x12}},
        {"execute refused by the outstation", true, false, true, 73, {0x1A}},
        {"select confirmed here", false, true, false, 0, {0x0E}},
    };
    for (const MasterRole& role : kMasterRoles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(role.name) + ": " + c.name);
            CIecStack& stack = Master("", "500", c.sbo, false, role.type);
            const Asdu sent = c.sent ? Object(stack, 45, 8, 500, c.select ? 0x81 : 0x01) : Asdu{};
            Command(stack, 2, c.select, 0, 0, false);
            EXPECT_EQ(Sent(stack), sent);
            if (c.answerCause != 0) {
                EXPECT_TRUE(Responses(stack).empty());
                Asdu answer = sent;
                answer[2] = c.answerCause;
                EXPECT_EQ(Receive(stack, answer), 1);
            }
            EXPECT_EQ(Responses(stack), c.responses);
            EXPECT_TRUE(Sent(stack).empty());
            channel.reset();
            protocols.clear();
        }
    }
}

// {select, execute}: through the channel, the outstation's deactivation confirmation ends the
// core's deactivation at its origin (no termination is awaited for it) and leaves nothing waiting
// in the output's buffer.
TEST_F(MasterCommandTest, ADeactivationConfirmationEndsTheCommandAtItsOrigin) {
    using Gateway::Value::Bitmask;
    CIecStack& stack = Master("");
    CProtocol& protocol = *protocols.back();
    for (const bool select : {true, false}) {
        SCOPED_TRACE(select ? "select" : "execute");
        SinkFilter origin("origin");
        auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
            Gateway::Value::DigitalValueImpl(2), select ? uint32_t(Bitmask::Select_Command) : 0u,
            boost::posix_time::ptime());
        command->SetResponseFilter(&origin);
        buffers.at("do0_buf")->Push(command);
        // Taken as the channel takes it, and handed to the station.
        CDatabaseEngine::SDigitalOutputCommand record;
        ASSERT_EQ(protocol.GetDigitalOutputCommand(record), static_cast<int32_t>(key));
        EXPECT_FALSE(record.activation);
        Command(stack, 2, select, 0, 0, false);
        Asdu answer = Sent(stack);
        ASSERT_EQ(answer.size(), 9u);
        EXPECT_EQ(answer[2], 8);
        answer[2] = 9;
        EXPECT_EQ(Receive(stack, answer), 1);
        channel->ProcessProtocolEvents(&protocol);
        const auto answers = origin.Events();
        ASSERT_EQ(answers.size(), 1u);
        const uint32_t bits = answers[0]->GetBits().Word();
        EXPECT_EQ(bits & (Bitmask::Negative_Response | Bitmask::Activation), 0u);
        EXPECT_EQ((bits & Bitmask::Execution_Finished) != 0, !select);
        std::lock_guard<std::mutex> lock(buffers.at("do0_buf")->GetMutex());
        EXPECT_TRUE(buffers.at("do0_buf")->IsEmpty());
    }
}

// A command the outstation never answers ends negatively at the protocol's command time-out
// (twice t1, else 30 s), the time-out of a set-point, at every controlling station: a select
// waiting for its confirmation, an execute waiting for its confirmation and one confirmed and
// waiting for its termination. Through the channel, its origin hears it once, negatively (a
// select as a select), and nothing of it is left in the output's buffer; the output's next
// command goes out.
TEST_F(MasterCommandTest, ACommandTheOutstationNeverAnswersEndsAtTheCommandTimeOut) {
    using Gateway::Value::Bitmask;
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    struct Case {
        const char* name;
        bool select;
        std::vector<uint8_t> answers;  // the outstation's before it falls silent
        uint32_t bits;                 // of the origin's answer (negative, select, finished)
    };
    const Case cases[] = {
        {"a select", true, {}, Bitmask::Negative_Response | Bitmask::Select_Command | Bitmask::Execution_Finished},
        {"an execute", false, {}, Bitmask::Negative_Response | Bitmask::Execution_Finished},
        {"an execute confirmed", false, {7}, Bitmask::Negative_Response | Bitmask::Execution_Finished},
    };
    const uint32_t kOf = Bitmask::Negative_Response | Bitmask::Select_Command | Bitmask::Execution_Finished;
    for (const MasterRole& role : kMasterRoles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(role.name) + ": " + c.name);
            CIecStack& stack = Master("", "500", true, false, role.type);
            CProtocol& protocol = *protocols.back();
            const bpt::time_duration period = protocol.CommandTimerPeriod();
            SinkFilter origin("origin");
            // The core's command as its channel takes it from the output and hands it to the station.
            const auto give = [&](bool select) {
                auto command = boost::make_shared<Gateway::Value::DigitalControlEvent>(
                    Gateway::Value::DigitalValueImpl(2),
                    Bitmask::Activation | (select ? uint32_t(Bitmask::Select_Command) : 0u), now);
                command->SetResponseFilter(&origin);
                buffers.at("do0_buf")->Push(command);
                CDatabaseEngine::SDigitalOutputCommand record;
                EXPECT_EQ(protocol.GetDigitalOutputCommand(record), static_cast<int32_t>(key));
                Command(stack, 2, select);
                return Sent(stack);
            };
            const auto answer = [&](Asdu asdu, uint8_t cause) {
                asdu[2] = cause;
                EXPECT_EQ(Receive(stack, asdu), 1);
                channel->ProcessProtocolEvents(&protocol);
            };
            if (!c.select) {
                // The execute follows its select, which the outstation confirmed.
                answer(give(true), 7);
                ASSERT_EQ(origin.Events().size(), 1u);
                origin.events.clear();
            }
            const Asdu sent = give(c.select);
            EXPECT_EQ(sent, Object(stack, 45, 6, 500, c.select ? 0x81 : 0x01));
            for (const uint8_t cause : c.answers) answer(sent, cause);
            const std::size_t heard = origin.Events().size();
            CDatabaseEngine::SDigitalOutputCommand record;
            now += period - bpt::seconds(1);
            EXPECT_EQ(protocol.GetDigitalOutputCommand(record), -1);
            EXPECT_EQ(origin.Events().size(), heard) << "ended before its time-out";
            now += bpt::seconds(2);
            EXPECT_EQ(protocol.GetDigitalOutputCommand(record), -1);
            const auto answers = origin.Events();
            ASSERT_EQ(answers.size(), heard + 1);
            EXPECT_EQ(answers.back()->GetBits().Word() & kOf, c.bits);
            {
                std::lock_guard<std::mutex> lock(buffers.at("do0_buf")->GetMutex());
                EXPECT_TRUE(buffers.at("do0_buf")->IsEmpty());
            }
            // The output's next command goes out (the station interrogation, never ended, may go
            // again before it).
            Asdu next = give(true);
            for (int i = 0; i < 3 && !next.empty() && next[0] == 100; ++i) next = Sent(stack);
            EXPECT_EQ(next, Object(stack, 45, 6, 500, 0x81));
            channel.reset();
            protocols.clear();
        }
    }
}

// Select before operate carried to the outstation: an execute leaves only after the outstation
// confirmed the output's select; after a refused select, a cancel (sent as such, cause 8) or
// without a select the execute is answered negatively at once and never sent. The outstation is
// played by the test's own ASDUs. At every controlling station: the 104 one, the unbalanced 101
// one and the balanced 101 station. Records to the core: state 2, select 0x04, negative 0x08, end
// 0x10, activation 0x20.
TEST_F(MasterCommandTest, AnExecuteLeavesOnlyAfterTheOutstationConfirmedItsSelect) {
    enum Action { kSelects, kCancels, kExecutes };
    struct Step {
        Action action;
        bool sent;                       // the station sends the command (C_SC_NA_1 at IOA 500)
        std::vector<uint8_t> answers;    // the outstation's causes to it
        std::vector<uint8_t> responses;  // records to the core after the answers
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"select accepted and execute", {{kSelects, true, {7}, {0x26}}, {kExecutes, true, {7, 10}, {0x22, 0x32}}}},
        {"select refused and execute", {{kSelects, true, {0x47}, {0x2E}}, {kExecutes, false, {}, {0x3A}}}},
        {"select, cancel and execute",
         {{kSelects, true, {7}, {0x26}}, {kCancels, true, {9}, {0x06}}, {kExecutes, false, {}, {0x3A}}}},
        {"execute alone", {{kExecutes, false, {}, {0x3A}}}},
        {"an execute takes up its select",
         {{kSelects, true, {7}, {0x26}}, {kExecutes, true, {7, 10}, {0x22, 0x32}}, {kExecutes, false, {}, {0x3A}}}},
    };
    for (const MasterRole& role : kMasterRoles) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(role.name) + ": " + row.name);
            LogCapture log("Gateway.iec");
            CIecStack& stack = Master("", "500", true, false, role.type);
            std::size_t refused = 0;
            for (const Step& step : row.steps) {
                // A select and a cancel carry S/E; a cancel leaves with cause 8.
                const Asdu command = Object(stack, 45, step.action == kCancels ? 8 : 6, 500,
                                            step.action == kExecutes ? 0x01 : 0x81);
                Command(stack, 2, step.action != kExecutes, 0, 0, step.action != kCancels);
                EXPECT_EQ(Sent(stack), step.sent ? command : Asdu{});
                if (step.action == kExecutes && !step.sent) ++refused;
                for (const uint8_t cause : step.answers) {
                    Asdu answer = command;
                    answer[2] = cause;
                    EXPECT_EQ(Receive(stack, answer), 1);
                }
                EXPECT_EQ(Responses(stack), step.responses);
            }
            EXPECT_TRUE(Sent(stack).empty());
            EXPECT_EQ(log.Count("WARN Execute of output " + std::to_string(key) +
                                " at IOA 500 refused: the outstation accepted no select of it"),
                      refused);
            EXPECT_EQ(log.Count("ERROR"), 0u);
            channel.reset();
            protocols.clear();
        }
    }
}

TEST_F(MasterCommandTest, AnAnswerAfterTheCommandsTimeIsDroppedSilently) {
    timeval now{1736931600, 0};
    libcpp::SetTimerClock([&now] { return now; });
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master("", "500", false);
    Command(stack, 2, false);
    EXPECT_EQ(Sent(stack), (Asdu{45, 1, 6, 0, 1, 0, 0xF4, 0x01, 0x01}));
    // 31 s later, with no answer in between: the confirmation is no longer matched.
    now.tv_sec += 31;
    EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x01)), 1);
    EXPECT_TRUE(Responses(stack).empty());
    EXPECT_EQ(log.Count("Invalid address"), 0u);
    // Within the time, the same answer is the command's.
    Command(stack, 2, false);
    Sent(stack);
    now.tv_sec += 29;
    EXPECT_EQ(Receive(stack, Answer(45, 7, 500, 0x01)), 1);
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22}));
}

TEST_F(MasterCommandTest, LocalConfirmationsAndUnknownOutputs) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master("", "500", false);
    // Without select before operate the select is confirmed here, nothing sent.
    Command(stack, 1, true);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x25}));
    EXPECT_EQ(log.Count("confirmed locally (no select before operate)"), 1u);
    // An output the table does not hold: taken off the queue and refused at once.
    Command(stack, 2, false, 0, 9999);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x3A}));
    EXPECT_TRUE(stack.GetInputEvents().Empty());
}

TEST_F(MasterCommandTest, FunctionObjectsEndWithTheOutstationsAnswers) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    struct Case {
        std::string subType;
        Asdu sent;
    };
    const Case cases[] = {
        {R"(<SubType param="3">GI</SubType>)", {100, 1, 6, 0, 1, 0, 0, 0, 23}},
        {R"(<SubType param="16">GI</SubType>)", {101, 1, 6, 0, 1, 0, 0, 0, 5}},
        {R"(<SubType param="1">Reset</SubType>)", {105, 1, 6, 0, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        CIecStack& stack = FunctionMaster(c.subType);
        Command(stack, 2, false);
        EXPECT_EQ(Sent(stack), c.sent) << c.subType;
        EXPECT_TRUE(Responses(stack).empty());  // nothing before the outstation answers
        Asdu confirmation = c.sent;
        confirmation[2] = 7;
        EXPECT_EQ(Receive(stack, confirmation), 1);
        if (c.sent[0] == 105) {
            EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22, 0x32}));  // C_RP ends there
        } else {
            EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22}));
            Asdu end = c.sent;
            end[2] = 10;
            EXPECT_EQ(Receive(stack, end), 1);
            EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x32}));
        }
        EXPECT_TRUE(gateway.resets.empty());
        // Unanswered: negative at the time-out.
        Command(stack, 2, false);
        Sent(stack);
        now += bpt::seconds(61);
        Sent(stack);
        EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x3A})) << c.subType;
        // A deactivation has nothing to cancel: refused, and nothing is sent.
        Command(stack, 2, false, 0, 0, false);
        EXPECT_TRUE(Sent(stack).empty()) << c.subType;
        EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x1A})) << c.subType;
        channel.reset();
        protocols.clear();
    }
}

// A function object is triggered by ON alone, at every controlling station: OFF (a Modbus coil
// written back to 0, a block of coils with its bit clear) is confirmed and terminated at once and
// sends the outstation nothing, many times over; ON after it interrogates or resets; a state that
// is neither is refused.
TEST_F(MasterCommandTest, AFunctionObjectIsTriggeredByOnAlone) {
    struct Case {
        const char* subType;
        uint8_t type;
        uint8_t qualifier;
    };
    const Case cases[] = {
        {R"(<SubType param="3">GI</SubType>)", 100, 23},
        {R"(<SubType param="16">GI</SubType>)", 101, 5},
        {R"(<SubType param="1">Reset</SubType>)", 105, 1},
    };
    for (const MasterRole& role : kMasterRoles) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(role.name) + ": " + c.subType);
            LogCapture log("Gateway.iec");
            CIecStack& stack = FunctionMaster(c.subType, role.type);
            for (int round = 0; round < 3; ++round) {
                Command(stack, 1, false);
                EXPECT_TRUE(Sent(stack).empty());
                EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x21, 0x31}));
            }
            Command(stack, 0, false);
            EXPECT_TRUE(Sent(stack).empty());
            EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x38}));
            Command(stack, 2, false);
            const Asdu sent = Object(stack, c.type, 6, 0, c.qualifier);
            EXPECT_EQ(Sent(stack), sent);
            EXPECT_TRUE(Responses(stack).empty());
            Asdu confirmation = sent;
            confirmation[2] = 7;
            EXPECT_EQ(Receive(stack, confirmation), 1);
            EXPECT_EQ(Responses(stack).front(), 0x22);
            EXPECT_EQ(log.Count("is off: nothing sent"), 3u);
            EXPECT_EQ(log.Count("ERROR"), 0u);
            channel.reset();
            protocols.clear();
        }
    }
}

TEST_F(MasterCommandTest, TheBatteryPoweredIoBoardIsWokenUpAndPoweredOff) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    auto& settings = Gateway::System::Settings::Instance();
    const TempDir battery;
    settings.Set("ordercode.batterypowered.path", boost::any(battery.Write("battery_powered", "")));
    settings.Set("protocol.session.max-length", boost::any(std::string("00:30:00")));
    Setup(P::PROTOCOL_IEC104_MASTER, true);
    CProtocolIec& p = Registered(Make("p", R"(<Params><p n="ioboard" v="1"/></Params>)"));
    CIecStack& stack = Built(p);
    settings.Set("ordercode.batterypowered.path", boost::any(battery.Path() / "none"));
    auto& layer = Layer(stack);
    EXPECT_TRUE(layer.IsBatteryPowered());
    EXPECT_TRUE(layer.IsIoBoardStartup());
    // The board's setup comes first: di0 (address 0) with the default filters, then the wake-up
    // interval of a battery-powered unit in place of the outputs.
    const std::vector<Asdu> setup = {
        {45, 1, 6, 0, 1, 0, 0x10, 0x27, 0},          {48, 1, 6, 0, 1, 0, 0xF8, 0x2A, 5, 0, 0},
        {48, 1, 6, 0, 1, 0, 0xE0, 0x2E, 5, 0, 0},    {48, 1, 6, 0, 1, 0, 0xC8, 0x32, 5, 0, 0},
        {48, 1, 6, 0, 1, 0, 0xB0, 0x36, 0xF4, 1, 0}, {48, 1, 6, 0, 1, 0, 0x98, 0x3A, 1, 0, 0},
        {48, 1, 6, 0, 1, 0, 0xBA, 0x0B, 15, 0, 0}};
    for (const Asdu& asdu : setup) EXPECT_EQ(Sent(stack), asdu);
    // The first wake-up, 30 minutes after construction: no power-off follows it.
    EXPECT_EQ(Sent(stack), (Asdu{48, 1, 6, 0, 1, 0, 0xBA, 0x0B, 30, 0, 0}));
    EXPECT_TRUE(gateway.resets.empty());
    // The power manager's next wake-up, already past: 0 minutes, then the power-off and the reset.
    ASSERT_EQ(gateway.powerEvents.size(), 1u);
    gateway.powerEvents[0](now - bpt::minutes(5));
    EXPECT_EQ(Sent(stack), (Asdu{48, 1, 6, 0, 1, 0, 0xBA, 0x0B, 0, 0, 0}));
    EXPECT_EQ(Sent(stack), (Asdu{45, 1, 6, 0, 1, 0, 0xB9, 0x0B, 1}));
    ASSERT_EQ(gateway.resets.size(), 1u);
    EXPECT_EQ(static_cast<int>(gateway.resets[0]), 101);
}

}  // namespace
