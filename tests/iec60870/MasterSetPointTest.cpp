// Set-points of the controlling stations: the values they send for the core's analog-output
// commands, select before operate, the outstation's confirmations and terminations as responses
// of the output, and the command time-out of a set-point nobody answers.
#include <cmath>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "DoOutputs.h"
#include "StationFixture.h"
#include "database/Bitmask.h"
#include "protocol/Clock.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;
using Gateway::Value::Bitmask;

TEST(SetPointCommandTest, ValuesByFormatAndScaling) {
    using iec60870::ConvertSetPointCommand;
    auto floatBits = [](float v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    };
    struct Case {
        const char* name;
        int format;
        double value;
        bool normalised, legacy;
        float minimum, maximum;
        uint8_t type;
        uint32_t raw;
        bool clamped;
    } cases[] = {
        {"normalised -1.0", 0, -1.0, true, false, 0, 0, 48, 0x8000, false},
        {"normalised +1.0", 0, 1.0, true, false, 0, 0, 48, 0x7FFF, false},
        {"normalised 1.5 clamps", 0, 1.5, true, false, 0, 0, 48, 0x7FFF, true},
        {"engineering 50 in 0..100", 0, 50.0, false, true, 0, 100, 48, 16383, false},
        {"engineering -200 in 0..100", 0, -200.0, false, true, 0, 100, 48, 0x8000, false},
        {"engineering 150 in 100..200", 0, 150.0, false, true, 100, 200, 48, 16383, false},
        {"engineering 250 in 100..200", 0, 250.0, false, true, 100, 200, 48, 32767, false},
        {"equal limits: as it is", 0, 7.0, false, true, 5, 5, 48, 7, false},
        {"new setup: truncated", 0, 1234.7, false, false, 0, 100, 48, 1234, false},
        {"new setup: 70000 clamps, never wraps", 0, 70000.0, false, false, 0, 100, 48, 0x7FFF, true},
        {"scaled -5", 1, -5.0, false, false, 0, 0, 49, 0xFFFB, false},
        {"scaled -40000 clamps", 1, -40000.0, false, true, 0, 0, 49, 0x8000, true},
        {"float 2.5", 2, 2.5, false, true, 0, 200, 50, floatBits(2.5f), false},
        {"normalised float in 0..200", 2, 0.5, true, true, 0, 200, 50, floatBits(100.0f), false},
        {"normalised float, new setup", 2, 0.5, true, false, 0, 200, 50, floatBits(0.5f), false},
        {"no such format", 3, 1.0, false, false, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = ConvertSetPointCommand(c.format, c.value, c.normalised, c.legacy, c.minimum, c.maximum);
        EXPECT_EQ(sent.type, c.type);
        EXPECT_EQ(sent.raw, c.raw);
        EXPECT_EQ(sent.clamped, c.clamped);
    }
}

class MasterSetPointTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // A controlling station whose ao0 (sub-type text subType) is the setup's set-point at IOA 600,
    // range 0..100, with or without select before operate.
    CIecStack& Master(const std::string& subType, bool select = true, bool unbalanced = false,
                      const std::string& comment = "p", const std::string& protocolExtra = "") {
        outputs = std::make_unique<DoOutputs>(1);
        auto* ao = new CSetupObjectAnalogOutput(0, 0.0f, 100.0f);
        outputs->objects.addObject(ao);
        auto* links = new CSetupMasterObjects();
        links->addDigitalOutput(outputs->outputs[0], 500, 0, false, true, "500");
        links->addAnalogOutput(ao, 600, 0, 0.0f, 100.0f, 0.0f, 100.0f, select, 0, "600");
        Setup(unbalanced ? P::PROTOCOL_IEC101_UB_MASTER : P::PROTOCOL_IEC104_MASTER, true);
        setup->AddConf(links);
        extraObjects = R"(<Object id="ao0" type="AO">)" + subType +
                       R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)";
        CProtocolIec& p = Registered(Make(comment, protocolExtra));
        protocol = &p;
        CIecStack& stack = Built(p);
        key = ao->getSetupObjectId();
        p.GetProtocolAccess()->GetAnalogOutputs().at(0)->SetIndex(key);
        Configure(stack, 0, di, 100, 0, 8);
        Sent(stack);  // the interrogation of the constructor's refresh
        stack.GetOutputEvents().Clear();
        return stack;
    }
    // A command of the core to ao0; its responses are collected in `responses`.
    void Command(double value, bool select, bool normalised = false, bool activation = true) {
        uint32_t bits = activation ? uint32_t(Bitmask::Activation) : 0u;
        if (select) bits |= Bitmask::Select_Command;
        if (normalised) bits |= Bitmask::Normalized;
        auto& buffer = *buffers.at("ao0_buf");
        buffer.Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(Gateway::Value::AnalogValueImpl(value),
                                                                          bits, protocol::UtcNow()));
        buffer.Back()->SetResponseCallback([this](const boost::shared_ptr<Gateway::Value::EventInterface>& r) {
            responses.push_back(r->GetBits().Word() & (Bitmask::Negative_Response | Bitmask::Execution_Finished |
                                                       Bitmask::Select_Command));
        });
    }
    std::vector<uint32_t> Responses() {
        std::vector<uint32_t> taken;
        taken.swap(responses);
        return taken;
    }
    std::size_t Waiting() { return buffers.at("ao0_buf")->GetQueueSize(); }
    static Asdu Scaled(uint8_t cot, int16_t value, uint8_t qualifier) {
        const auto v = static_cast<uint16_t>(value);
        return {49, 1, cot, 0, 1, 0, 0x58, 0x02, static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8),
                qualifier};
    }

    std::unique_ptr<DoOutputs> outputs;
    CProtocolIec* protocol = nullptr;
    uint32_t key = 0;
    std::vector<uint32_t> responses;
};

constexpr uint32_t kSelect = Bitmask::Select_Command;
constexpr uint32_t kNegative = Bitmask::Negative_Response;
constexpr uint32_t kFinished = Bitmask::Execution_Finished;

TEST_F(MasterSetPointTest, SelectExecuteConfirmationAndTermination) {
    CIecStack& stack = Master("<SubType>Scaled</SubType>");
    // Select: S/E set; its confirmation ends it.
    Command(-5.0, true);
    EXPECT_EQ(Sent(stack), Scaled(6, -5, 0x80));
    EXPECT_EQ(Receive(stack, Scaled(7, -5, 0x80)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kSelect}));
    EXPECT_EQ(Waiting(), 0u);
    // Execute: the confirmation waits for the termination within the command time.
    Command(-5.0, false);
    EXPECT_EQ(Sent(stack), Scaled(6, -5, 0));
    EXPECT_TRUE(protocol->HasCommandTimeout(key));
    EXPECT_EQ(Receive(stack, Scaled(7, -5, 0)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Waiting(), 1u);
    EXPECT_TRUE(protocol->HasCommandTimeout(key));
    EXPECT_EQ(Receive(stack, Scaled(10, -5, 0)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kFinished}));
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_FALSE(protocol->HasCommandTimeout(key));
    // A negative confirmation, and an answer of unknown type (cause 44), end it negatively; each
    // execute follows its own confirmed select.
    Command(1.0, true);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Scaled(7, 1, 0x80)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kSelect}));
    Command(1.0, false);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Scaled(71, 1, 0)), 1);
    Command(2.0, true);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Scaled(7, 2, 0x80)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kNegative, kSelect}));
    Command(2.0, false);
    Sent(stack);
    EXPECT_EQ(Receive(stack, Scaled(44 | 0x40, 2, 0)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kNegative | kFinished}));
    EXPECT_EQ(Waiting(), 0u);
}

// Select before operate carried to the outstation: a set-point's execute leaves only after the
// outstation confirmed its select; after a refused select, a cancel (refused on the way: set-points
// carry no deactivation) or without a select it is answered negatively at once and never sent.
// The outstation is played by the test's own ASDUs.
TEST_F(MasterSetPointTest, AnExecuteLeavesOnlyAfterTheOutstationConfirmedItsSelect) {
    enum Action { kSelects, kCancels, kExecutes };
    struct Step {
        Action action;
        Asdu sent;                        // what the station sends (empty: nothing)
        std::vector<uint8_t> answers;     // the outstation's causes to it
        std::vector<uint32_t> responses;  // what the core's origin hears
    };
    const Asdu select = Scaled(6, 5, 0x80);
    const Asdu execute = Scaled(6, 5, 0);
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"select accepted and execute",
         {{kSelects, select, {7}, {kSelect}}, {kExecutes, execute, {7, 10}, {0, kFinished}}}},
        {"select refused and execute",
         {{kSelects, select, {0x47}, {kSelect | kNegative}}, {kExecutes, {}, {}, {kNegative | kFinished}}}},
        {"select, cancel and execute",
         {{kSelects, select, {7}, {kSelect}},
          {kCancels, {}, {}, {kSelect | kNegative}},
          {kExecutes, {}, {}, {kNegative | kFinished}}}},
        {"execute alone", {{kExecutes, {}, {}, {kNegative | kFinished}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log("Gateway.iec");
        CIecStack& stack = Master("<SubType>Scaled</SubType>");
        std::size_t refused = 0;
        for (const Step& step : row.steps) {
            Command(5.0, step.action != kExecutes, false, step.action != kCancels);
            EXPECT_EQ(Sent(stack), step.sent);
            if (step.action == kExecutes && step.sent.empty()) ++refused;
            for (const uint8_t cause : step.answers) {
                Asdu answer = step.sent;
                answer[2] = cause;
                EXPECT_EQ(Receive(stack, answer), 1);
            }
            EXPECT_EQ(Responses(), step.responses);
        }
        EXPECT_TRUE(Sent(stack).empty());
        EXPECT_EQ(Waiting(), 0u);
        EXPECT_EQ(log.Count("WARN Execute of set-point " + std::to_string(key) +
                            " at IOA 600 refused: the outstation accepted no select of it"),
                  refused);
        TearDown();
        SetUp();
    }
}

TEST_F(MasterSetPointTest, SetPointsByTheOutputsSubType) {
    struct Case {
        const char* name;
        std::string subType;
        double value;
        bool normalised;
        Asdu sent;
    } cases[] = {
        {"normalised -1.0", "<SubType>Normalized</SubType>", -1.0, true, {48, 1, 6, 0, 1, 0, 0x58, 0x02, 0, 0x80, 0}},
        {"normalised +1.0", "<SubType>Normalized</SubType>", 1.0, true, {48, 1, 6, 0, 1, 0, 0x58, 0x02, 0xFF, 0x7F, 0}},
        {"scaled 40000 clamps", "<SubType>Scaled</SubType>", 40000.0, false,
         {49, 1, 6, 0, 1, 0, 0x58, 0x02, 0xFF, 0x7F, 0}},
        {"float 1.5", "<SubType>Float</SubType>", 1.5, false, {50, 1, 6, 0, 1, 0, 0x58, 0x02, 0, 0, 0xC0, 0x3F, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("Gateway.iec");
        CIecStack& stack = Master(c.subType, false);
        Command(c.value, false, c.normalised);
        EXPECT_EQ(Sent(stack), c.sent);
        EXPECT_EQ(log.Count("beyond the type's range"), c.value == 40000.0 ? 1u : 0u);
        channel.reset();
        protocols.clear();
    }
}

TEST_F(MasterSetPointTest, AnswersWithoutTheOutstationAndTimeOuts) {
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    LogCapture log("Gateway.iec");
    CIecStack& stack = Master("<SubType>Scaled</SubType>", false);
    // Without select before operate the select is confirmed here, nothing sent.
    Command(3.0, true);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kSelect}));
    EXPECT_EQ(log.Count("confirmed locally (no select before operate)"), 1u);
    // An execute nobody answers ends negatively once the command time (2 x t1) has run out.
    Command(3.0, false);
    EXPECT_EQ(Sent(stack), Scaled(6, 3, 0));
    now += bpt::seconds(29);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_TRUE(Responses().empty());
    now += bpt::seconds(2);
    // (The station interrogation, never ended, goes again first.)
    for (int i = 0; i < 3 && !Sent(stack).empty(); ++i) {
    }
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{kNegative | kFinished}));
    EXPECT_EQ(Waiting(), 0u);
    // The late confirmation of it reaches nothing.
    EXPECT_EQ(Receive(stack, Scaled(7, 3, 0)), 1);
    EXPECT_TRUE(Responses().empty());
    // An answer at an address of no set-point is logged; the station goes on.
    EXPECT_EQ(Receive(stack, {49, 1, 7, 0, 1, 0, 0x59, 0x02, 0, 0, 0}), 1);
    EXPECT_EQ(log.Count("AO RESPONSE master addr: 601 err: Object not found"), 1u);
}

TEST_F(MasterSetPointTest, WithoutTerminationsTheConfirmationEndsTheCommand) {
    CIecStack& stack = Master("<SubType>Scaled</SubType>", false, false, "p no-actterm");
    Command(8.0, false);
    Command(9.0, false);
    EXPECT_EQ(Sent(stack), Scaled(6, 8, 0));
    EXPECT_EQ(Receive(stack, Scaled(7, 8, 0)), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{0, kFinished}));
    EXPECT_FALSE(protocol->HasCommandTimeout(key));
    // The next command of the output leaves; it was not taken with the first.
    EXPECT_EQ(Waiting(), 1u);
    EXPECT_EQ(Sent(stack), Scaled(6, 9, 0));
}

TEST_F(MasterSetPointTest, TheUnbalancedStationAddsTheTerminationWhenAskedTo) {
    CIecStack& stack = Master("<SubType>Scaled</SubType>", false, true, "p cli-add-act-term-resp");
    Command(4.0, false);
    const Asdu sent = Sent(stack);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], 49);
    Asdu confirmation = sent;
    confirmation[2] = 7;
    EXPECT_EQ(Receive(stack, confirmation), 1);
    EXPECT_EQ(Responses(), (std::vector<uint32_t>{0, kFinished}));
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_FALSE(protocol->HasCommandTimeout(key));
}

// A controlling station that is not the setup's master serves outputs of its own to the
// outstation: the core's answers to their set-points go back as confirmations and terminations.
TEST_F(MasterSetPointTest, TheCoresAnswersToTheOutstationsSetPointsGoBack) {
    Setup(P::PROTOCOL_IEC104_MASTER, false);
    extraObjects = R"(<Object id="ao0" type="AO"><SubType>Float</SubType>)"
                   R"(<Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)";
    CProtocolIec& p = Registered(Make());
    CIecStack& stack = Built(p);
    Configure(stack, 14, p.GetProtocolAccess()->GetAnalogOutputs().at(0)->GetIndex(), 600, 0, 8);
    Sent(stack);
    buffers.at("ao0_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
        Gateway::Value::AnalogValueImpl(1.5), Bitmask::Response | Bitmask::Execution_Finished,
        bpt::time_from_string("2025-01-15 10:00:00")));
    EXPECT_EQ(Sent(stack), (Asdu{50, 1, 10, 0, 1, 0, 0x58, 0x02, 0, 0, 0xC0, 0x3F, 0}));
    buffers.at("ao0_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
        Gateway::Value::AnalogValueImpl(1.5), Bitmask::Response | Bitmask::Select_Command | Bitmask::Negative_Response,
        bpt::time_from_string("2025-01-15 10:00:00")));
    EXPECT_EQ(Sent(stack), (Asdu{50, 1, 0x47, 0, 1, 0, 0x58, 0x02, 0, 0, 0xC0, 0x3F, 0x80}));
}

}  // namespace
