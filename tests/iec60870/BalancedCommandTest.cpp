// The balanced 101 station's commands both ways and the gateway's events it sends to its peer:
// commands to the outstation (address pairs, local select, function objects) and their answers,
// the peer's commands and set-points with their confirmations, and the packing of the core's
// input events into ASDUs.
#include <boost/make_shared.hpp>

#include "DoOutputs.h"
#include "StationFixture.h"
#include "database/Bitmask.h"
#include "protocol/Clock.h"
#include "support/LogCapture.h"

namespace {

using namespace lumox::test;

class BalancedCommandTest : public StationTest {
protected:
    void TearDown() override {
        protocol::SetClock({});
        StationTest::TearDown();
    }

    // The balanced station (master of its pair): the outstation's do0 at the address text (select
    // before operate as given, SubType doSub), its own do1 served at IOA 600, ao0 at 700, di0 at
    // 1000 (single point), ai0 at 2000 (normalised), cn0 at 3000. One-octet cause, two-octet
    // common (1) and object addresses; the constructor's interrogation sent and the core
    // initialised.
    CIecStack& Balanced(const std::string& address = "500", bool select = true, const std::string& comment = "p",
                        const std::string& doSub = "") {
        outputs = std::make_unique<DoOutputs>(1);
        auto* links = new CSetupMasterObjects();
        links->addDigitalOutput(outputs->outputs[0], 500, 0, false, select, address);
        // The outstation's set-point ao1 at IOA 800, range 0..100, no select before operate.
        auto* setPoint = new CSetupObjectAnalogOutput(0, 0.0f, 100.0f);
        outputs->objects.addObject(setPoint);
        links->addAnalogOutput(setPoint, 800, 0, 0.0f, 100.0f, 0.0f, 100.0f, false, setPointFormat, "800");
        setup = std::make_unique<CSetupProtocol>(P::PROTOCOL_IEC101_B, 1, true, 0);
        setup->AddConf(new CSetupGeneralConf(7, 2, 1, 2, true, false, 0, false, pollingTimeoutMs, 30, 15, 10, 20, 8,
                                             12, false));
        setup->AddConf(links);
        doSubType = doSub;
        extraObjects = R"(<Object id="do1" type="DO"><Filter class="Sink"/><Buffer id="do1_buf"/></Object>)"
                       R"(<Object id="ao0" type="AO"><Filter class="Sink"/><Buffer id="ao0_buf"/></Object>)"
                       R"(<Object id="ao1" type="AO">)" + setPointSubType +
                       R"(<Filter class="Sink"/><Buffer id="ao1_buf"/></Object>)" + functionObject;
        CProtocolIec& p = Registered(Make(comment));
        CIecStack& stack = Built(p);
        auto* access = p.GetProtocolAccess();
        key = static_cast<uint32_t>(outputs->Key(0));
        access->GetDigitalOutputs().at(0)->SetIndex(key);
        // Indexes apart from the setup's object ids.
        access->GetDigitalOutputs().at(1)->SetIndex(9001);
        access->GetAnalogOutputs().at(0)->SetIndex(9002);
        served = access->GetDigitalOutputs().at(1)->GetIndex();
        ao = access->GetAnalogOutputs().at(0)->GetIndex();
        access->GetAnalogOutputs().at(1)->SetIndex(setPoint->getSetupObjectId());
        if (!functionObject.empty()) access->GetDigitalOutputs().at(2)->SetIndex(key);
        Configure(stack, 3, key, 500, static_cast<uint8_t>(select ? 2 : 0), 12);
        Configure(stack, 13, served, 600, 0, 8);
        Configure(stack, 14, ao, 700, 0, 8);
        Configure(stack, 10, di, 1000, 1, 12);
        Configure(stack, 11, ai, 2000, 0, 20);
        Configure(stack, 12, cn, 3000, 0, 8);
        EXPECT_EQ(Sent(stack), (Asdu{100, 1, 6, 1, 0, 0, 0, 20}));  // the constructor's refresh
        Put(stack, coreToProt::SEventGatewayInitialized{});
        EXPECT_EQ(Sent(stack).at(0), 70);  // the end of initialisation
        Drain(stack);
        return stack;
    }
    void Command(CIecStack& stack, uint8_t state, bool select, bool activation = true) {
        coreToProt::SEventDigitalOutputCommand c;
        c.index = key;
        c.state = state;
        c.select = select;
        c.activation = activation;
        Put(stack, c);
    }
    static std::vector<uint8_t> Responses(CIecStack& stack) { return TakeResponses(stack); }
    static std::vector<protToCore::SEventDigitalOutputCommand> Commands(CIecStack& stack) {
        std::vector<protToCore::SEventDigitalOutputCommand> found;
        CEventQueue::CEvent e;
        while (stack.GetOutputEvents().Front(e)) {
            stack.GetOutputEvents().Pop();
            if (e.GetCode() != static_cast<int32_t>(protToCore::DigitalOutputCommand)) continue;
            found.push_back(protToCore::SEventDigitalOutputCommand::Decode(e.GetData(), e.GetLength()));
        }
        return found;
    }

    std::unique_ptr<DoOutputs> outputs;
    std::string functionObject;
    std::string setPointSubType;
    int setPointFormat = 0;
    uint32_t key = 0;
    uint32_t served = 0;
    uint32_t ao = 0;
};

// An ASDU of the balanced layout (one-octet cause, two-octet common and object addresses).
Asdu Frame(uint8_t type, uint8_t cot, uint16_t ioa, const Asdu& element) {
    Asdu asdu{type, 1, cot, 1, 0, static_cast<uint8_t>(ioa & 0xFF), static_cast<uint8_t>(ioa >> 8)};
    asdu.insert(asdu.end(), element.begin(), element.end());
    return asdu;
}

TEST_F(BalancedCommandTest, CommandsLeaveForTheOutstationByAddressPairSelectAndFunction) {
    {
        // OFF to an output with an on and an off address: ON to the off address.
        CIecStack& stack = Balanced("7/8", false);
        Command(stack, 1, false);
        EXPECT_EQ(Sent(stack), Frame(45, 6, 8, {0x01}));
        TearDown();
        SetUp();
    }
    {
        // A select of an output without select before operate: confirmed here, nothing sent.
        CIecStack& stack = Balanced("500", false);
        Command(stack, 2, true);
        EXPECT_TRUE(Sent(stack).empty());
        EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x26}));
        TearDown();
        SetUp();
    }
    // A GI function object with param 16: C_CI QCC 5; its 501s only from the station's answers.
    functionObject = R"(<Object id="fn0" type="DO_FN"><SubType param="16">GI</SubType>)"
                     R"(<Filter class="Sink"/><Buffer id="fn0_buf"/></Object>)";
    CIecStack& stack = Balanced("0", false);
    Command(stack, 2, false);
    EXPECT_EQ(Sent(stack), (Asdu{101, 1, 6, 1, 0, 0, 0, 5}));
    EXPECT_TRUE(Responses(stack).empty());
    Receive(stack, Asdu{101, 1, 7, 1, 0, 0, 0, 5});
    Receive(stack, Asdu{101, 1, 10, 1, 0, 0, 0, 5});
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22, 0x32}));
}

TEST_F(BalancedCommandTest, TheOutstationsAnswersBecomeResponsesAndAnUnmatchedOneIsRefused) {
    LogCapture log("Gateway.iec");
    CIecStack& stack = Balanced();
    Command(stack, 2, true);
    EXPECT_EQ(Sent(stack), Frame(45, 6, 500, {0x81}));
    Receive(stack, Frame(45, 7, 500, {0x81}));
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x26}));
    Command(stack, 2, false);
    EXPECT_EQ(Sent(stack), Frame(45, 6, 500, {0x01}));
    Receive(stack, Frame(45, 7, 500, {0x01}));
    Receive(stack, Frame(45, 10, 500, {0x01}));
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x22, 0x32}));
    // A deactivation: its confirmation (cause 9) has the activation bit clear and ends it (no
    // termination follows a deactivation).
    Command(stack, 2, false, false);
    EXPECT_EQ(Sent(stack), Frame(45, 8, 500, {0x01}));
    Receive(stack, Frame(45, 9, 500, {0x01}));
    EXPECT_EQ(Responses(stack), (std::vector<uint8_t>{0x12}));
    // A confirmation nothing waits for: the received ASDU back with cause 71.
    Receive(stack, Frame(45, 7, 500, {0x01}));
    EXPECT_EQ(log.Count("WARN Ignored C_SC_NA_1 execute of IOA 500 (cause 7) from the outstation of "), 1u);
    EXPECT_EQ(log.Count(": no command of this station waits for it at IOA 500"), 1u);
    EXPECT_EQ(Sent(stack), Frame(45, 0x47, 500, {0x01}));
    // With an ASDU still waiting to leave, the refusal waits behind it in the response queue.
    Command(stack, 1, true);
    auto& layer = Layer(stack);
    layer.general_procSendData();
    ASSERT_FALSE(layer.SendData().IsEmpty());
    Receive(stack, Frame(45, 10, 501, {0x00}));
    EXPECT_EQ(layer.ResponseQueue().size(), 1u);
    EXPECT_EQ(Sent(stack), Frame(45, 6, 500, {0x80}));
    EXPECT_EQ(Sent(stack), Frame(45, 0x47, 501, {0x00}));
}

TEST_F(BalancedCommandTest, ThePeersCommandsAreConfirmedFromTheCoresResponses) {
    {
        CIecStack& stack = Balanced();
        Receive(stack, Frame(45, 6, 600, {0x0D}));  // SCS 1, QU 3
        const auto records = Commands(stack);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].objectId, served);
        EXPECT_EQ(records[0].Encode()[8], 0x6A);
        coreToProt::SEventDigitalOutputResponse response;
        response.index = served;
        response.state = 2;
        Put(stack, response);
        EXPECT_EQ(Sent(stack), Frame(45, 7, 600, {0x0D}));
        response.termination = true;
        Put(stack, response);
        EXPECT_EQ(Sent(stack), Frame(45, 10, 600, {0x0D}));
        // A deactivation reaches no output: without a selection it is refused with cause 73, and
        // nothing the core still reports of the command before it is passed on.
        Receive(stack, Frame(45, 8, 600, {0x0D}));
        EXPECT_TRUE(Commands(stack).empty());
        EXPECT_EQ(Sent(stack), Frame(45, 73, 600, {0x0D}));
        Put(stack, response);
        EXPECT_TRUE(Sent(stack).empty());
        // Set-points of +-1.0.
        Receive(stack, Frame(48, 6, 700, {0x00, 0x80, 0x00}));
        Receive(stack, Frame(48, 6, 700, {0xFF, 0x7F, 0x00}));
        auto& sink = *sinks.at("ao0_filter");
        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_DOUBLE_EQ(sink.events[0]->GetDouble(), -1.0);
        EXPECT_DOUBLE_EQ(sink.events[1]->GetDouble(), 1.0);
        TearDown();
        SetUp();
    }
    // With "srv-drop-act-term-resp" positive terminations from the core are not sent; the command
    // has ended all the same: no negative termination follows at its time-out.
    bpt::ptime now = bpt::time_from_string("2025-01-15 09:00:00");
    protocol::SetClock([&now] { return now; });
    CIecStack& stack = Balanced("500", true, "p srv-drop-act-term-resp");
    Receive(stack, Frame(45, 6, 600, {0x01}));
    Commands(stack);
    coreToProt::SEventDigitalOutputResponse response;
    response.index = served;
    response.state = 2;
    Put(stack, response);
    EXPECT_EQ(Sent(stack), Frame(45, 7, 600, {0x01}));
    response.termination = true;
    Put(stack, response);
    EXPECT_TRUE(Sent(stack).empty());
    EXPECT_TRUE(stack.GetInputEvents().Empty());
    now += bpt::seconds(120);
    // (The station's own interrogation of its peer, never ended, goes again.)
    int sent = 0;
    for (Asdu asdu = Sent(stack); !asdu.empty() && sent < 5; asdu = Sent(stack), ++sent) {
        EXPECT_EQ(asdu[0], 100) << ::testing::PrintToString(asdu);
    }
}

// The peer's direct execute of an output behind an output controller: the controller's select of
// the field device and the controller's own termination reach the station beside the field
// device's answers; the peer hears one confirmation and one termination.
TEST_F(BalancedCommandTest, APeersExecuteThroughAnOutputControllerIsConfirmedOnce) {
    CIecStack& stack = Balanced();
    Receive(stack, Frame(45, 6, 600, {0x01}));
    ASSERT_EQ(Commands(stack).size(), 1u);
    coreToProt::SEventDigitalOutputResponse selected, executed, finished;
    selected.index = executed.index = finished.index = served;
    selected.state = executed.state = finished.state = 2;
    selected.select = true;
    finished.termination = true;
    for (const auto& response : {selected, executed, finished, finished}) Put(stack, response);
    EXPECT_EQ(Sent(stack), Frame(45, 7, 600, {0x01}));
    EXPECT_EQ(Sent(stack), Frame(45, 10, 600, {0x01}));
    EXPECT_TRUE(Sent(stack).empty());
}

TEST_F(BalancedCommandTest, TheGatewaysEventsArePackedByCodeAndType) {
    CIecStack& stack = Balanced();
    // Twenty single points: one ASDU.
    for (int i = 0; i < 20; ++i) {
        coreToProt::SEventDigitalInput e;
        e.index = di;
        e.state = static_cast<uint8_t>(i % 2 == 0 ? 2 : 1);
        e.sn = true;
        Put(stack, e);
    }
    Asdu twenty = Sent(stack);
    ASSERT_GE(twenty.size(), 5u);
    EXPECT_EQ(twenty[0], 1);
    EXPECT_EQ(twenty[1], 20);
    EXPECT_EQ(twenty[2], 3);
    EXPECT_EQ(twenty.size(), 5u + 20 * 3);
    EXPECT_EQ(Layer(stack).UnAckedEvents().size(), 20u);
    // A time-tagged event, then one without: two ASDUs.
    Put(stack, DigitalAt(di, 2, "2025-01-15 09:00:00"));
    coreToProt::SEventDigitalInput plain;
    plain.index = di;
    plain.state = 0;  // no state on a single point: SPI 0 with IV
    plain.sn = true;
    Put(stack, plain);
    const Asdu timed = Sent(stack);
    ASSERT_FALSE(timed.empty());
    EXPECT_EQ(timed[0], 30);
    EXPECT_EQ(timed[1], 1);
    EXPECT_EQ(Sent(stack), Frame(1, 3, 1000, {0x80}));
    // A normalised value beyond its range: 32767 with OV; -0.5 as a fraction: -16384.
    coreToProt::SEventAnalogInput big;
    big.index = ai;
    big.value = 40000.0f;
    Put(stack, big);
    EXPECT_EQ(Sent(stack), Frame(9, 3, 2000, {0xFF, 0x7F, 0x01}));
    coreToProt::SEventAnalogInput half;
    half.index = ai;
    half.value = -0.5f;
    half.norm = true;
    Put(stack, half);
    EXPECT_EQ(Sent(stack), Frame(9, 3, 2000, {0x00, 0xC0, 0x00}));
}

TEST_F(BalancedCommandTest, SetPointsLeaveScaledByTheOutputsRange) {
    struct Case {
        const char* name;
        std::string subType;
        int format;
        double value;
        bool normalised;
        Asdu sent;
    } cases[] = {
        {"normalised 50 of 0..100", "<SubType>Normalized</SubType>", 0, 50.0, false, Frame(48, 6, 800, {0xFF, 0x3F, 0})},
        {"normalised -1.0", "<SubType>Normalized</SubType>", 0, -1.0, true, Frame(48, 6, 800, {0x00, 0x80, 0})},
        {"scaled 40000 clamps", "<SubType>Scaled</SubType>", 0, 40000.0, false, Frame(49, 6, 800, {0xFF, 0x7F, 0})},
        {"float 0.5 of 0..100", "<SubType>Float</SubType>", 0, 0.5, true,
         Frame(50, 6, 800, {0x00, 0x00, 0x48, 0x42, 0})},
        {"format code 5, no SubType: refused", "", 5, 1.0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("Gateway.iec");
        setPointSubType = c.subType;
        setPointFormat = c.format;
        CIecStack& stack = Balanced();
        EXPECT_EQ(log.Count("format code 5 is none of"), c.format == 5 ? 1u : 0u);
        uint32_t bits = Gateway::Value::Bitmask::Activation;
        if (c.normalised) bits |= Gateway::Value::Bitmask::Normalized;
        buffers.at("ao1_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
            Gateway::Value::AnalogValueImpl(c.value), bits, protocol::UtcNow()));
        EXPECT_EQ(Sent(stack), c.sent);
        EXPECT_EQ(log.Count("beyond the type's range"), c.value == 40000.0 ? 1u : 0u);
        TearDown();
        SetUp();
    }
}

}  // namespace
