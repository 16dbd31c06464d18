// The balanced 101 station's commands both ways against a scripted balanced station
// (iec101_balanced_commands.py, written from the standard) over a socat pseudo-terminal pair, on
// the real clock: the station's own single command and set-point reach the gateway's outputs and
// are confirmed and terminated from the core's responses; the core's select and execute reach
// the station and come back as output responses; the gateway's events reach the station and are
// acknowledged to the core once the link confirmed them. tshark's IEC 60870-5-101 dissector reads
// the line clean.
#include <boost/make_shared.hpp>

#include "DoOutputs.h"
#include "Ft12SerialPeer.h"
#include "database/Bitmask.h"
#include "protocol/Clock.h"

namespace {

using namespace lumox::test;
namespace bpt = boost::posix_time;

class BalancedCommandPeerTest : public BalancedPeerBase {
protected:
    // The gateway's balanced station: the station's do0 at IOA 500 (select before operate); the
    // gateway's do1 served at IOA 600, ao0 at 700, di0 at 1000 (single point), ai0 at 2000 (short
    // float), cn0 at 3000. The master of its pair commands the station; the core answers the
    // station's set-points only on the slave.
    CIecStack& Gateway(bool master) {
        outputs = std::make_unique<DoOutputs>(1);
        extraObjects = R"(<Object id="do1" type="DO"><Filter class="Sink"/><Buffer id="do1_buf"/></Object>)"
                       R"(<Object id="ao0" type="AO"><SubType>Normalized</SubType><Filter class="Sink"/>)"
                       R"(<Buffer id="ao0_buf"/></Object>)"
                       R"(<Object id="sp1" type="AO"><SubType>Normalized</SubType><Filter class="Sink"/>)"
                       R"(<Buffer id="sp1_buf"/></Object>)"
                       R"(<Object id="sp2" type="AO"><SubType>Scaled</SubType><Filter class="Sink"/>)"
                       R"(<Buffer id="sp2_buf"/></Object>)"
                       R"(<Object id="sp3" type="AO"><SubType>Float</SubType><Filter class="Sink"/>)"
                       R"(<Buffer id="sp3_buf"/></Object>)";
        CProtocolIec& p = BalancedGateway(master, [this] {
            auto* links = new CSetupMasterObjects();
            links->addDigitalOutput(outputs->outputs[0], 500, 0, false, true, "500");
            // The station's set-points: normalised at IOA 800, scaled at 801, float at 802, range
            // 0..100.
            for (unsigned i = 0; i < 3; ++i) {
                auto* setPoint = new CSetupObjectAnalogOutput(0, 0.0f, 100.0f);
                outputs->objects.addObject(setPoint);
                links->addAnalogOutput(setPoint, 800 + i, 0, 0.0f, 100.0f, 0.0f, 100.0f, false, 0,
                                       std::to_string(800 + i));
                setPoints.push_back(setPoint->getSetupObjectId());
            }
            setup->AddConf(links);
        });
        CIecStack& stack = StackOf(p);
        const auto* access = p.GetProtocolAccess();
        do0 = static_cast<uint32_t>(outputs->Key(0));
        access->GetDigitalOutputs().at(0)->SetIndex(do0);
        // Indexes apart from the setup's object ids.
        access->GetDigitalOutputs().at(1)->SetIndex(9001);
        access->GetAnalogOutputs().at(0)->SetIndex(9002);
        for (std::size_t i = 0; i < setPoints.size(); ++i) access->GetAnalogOutputs().at(i + 1)->SetIndex(setPoints[i]);
        do1 = access->GetDigitalOutputs().at(1)->GetIndex();
        ao0 = access->GetAnalogOutputs().at(0)->GetIndex();
        di0 = access->GetDigitalInputs().at(0)->GetIndex();
        ai0 = access->GetAnalogInputs().at(0)->GetIndex();
        cn0 = access->GetCounters().at(0)->GetIndex();
        Configure(stack, 3, do0, 500, 2, 12);
        Configure(stack, 13, do1, 600, 0, 8);
        Configure(stack, 14, ao0, 700, 0, 8);
        Configure(stack, 10, di0, 1000, 1, 12);
        Configure(stack, 11, ai0, 2000, 1, 20);
        Configure(stack, 12, cn0, 3000, 0, 8);
        return stack;
    }
    // What the core does between cycles: the peer's commands answered (confirmation, then
    // termination of an execution), a set-point the output took answered as finished, the other
    // records kept.
    void Core(CIecStack& stack) {
        for (const CEventQueue::CEvent& event : ToCore(stack)) {
            records.push_back(event);
            if (static_cast<uint32_t>(event.GetCode()) != protToCore::DigitalOutputCommand) continue;
            const auto c = protToCore::SEventDigitalOutputCommand::Decode(event.GetData(), event.GetLength());
            coreToProt::SEventDigitalOutputResponse r;
            r.index = c.objectId;
            r.state = c.state;
            r.select = c.select;
            r.activation = c.activation;
            Put(stack, r);
            if (!c.select) {
                r.termination = true;
                Put(stack, r);
            }
        }
        auto& sink = *sinks.at("ao0_filter");
        while (answeredSetPoints < sink.events.size()) {
            const double value = sink.events[answeredSetPoints++]->GetDouble();
            buffers.at("ao0_buf")->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
                Gateway::Value::AnalogValueImpl(value),
                Gateway::Value::Bitmask::Response | Gateway::Value::Bitmask::Execution_Finished,
                bpt::second_clock::universal_time()));
        }
    }
    std::vector<uint8_t> OutputResponses() const {
        std::vector<uint8_t> flags;
        for (const auto& e : Records(protToCore::DigitalOutputResponse)) flags.push_back(StackFixture::ResponseFlags(e));
        return flags;
    }
    // The kinds of the inputs acknowledged to the core (outputs left out).
    std::vector<uint32_t> AcknowledgedKinds() const {
        std::vector<uint32_t> kinds;
        for (const auto& e : Records(protToCore::Acknowledge)) {
            const uint32_t kind = protToCore::SEventAcknowledge::Decode(e.GetData(), e.GetLength()).objectKind;
            if (kind != protToCore::DigitalOutputKind) kinds.push_back(kind);
        }
        return kinds;
    }

    ChildProcess Station(CIecStack& stack) { return BalancedStation(stack, "iec101_balanced_commands.py"); }

    std::unique_ptr<DoOutputs> outputs;
    std::vector<uint32_t> setPoints;
    uint32_t do0 = 0, do1 = 0, ao0 = 0, di0 = 0, ai0 = 0, cn0 = 0;
    std::size_t answeredSetPoints = 0;
};

TEST_F(BalancedCommandPeerTest, TheStationsOwnCommandsAreCarriedOutAndAnswered) {
    CIecStack& stack = Gateway(false);
    ChildProcess station = Station(stack);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Put(stack, coreToProt::SEventGatewayInitialized{});
    StackSide side{stack};
    // The station's own command and set-point: into the outputs, confirmed and terminated.
    ASSERT_TRUE(Run(side, false, [&] {
        Core(stack);
        return CountPrefix(station, "OWN 10 ") >= 2;
    }, 60000)) << CountPrefix(station, "RX") << " frames";
    const auto commands = Records(protToCore::DigitalOutputCommand);
    ASSERT_EQ(commands.size(), 1u);
    const auto command = protToCore::SEventDigitalOutputCommand::Decode(commands[0].GetData(), commands[0].GetLength());
    EXPECT_EQ(command.objectId, do1);
    EXPECT_EQ(command.state, 2);
    EXPECT_TRUE(command.activation);
    ASSERT_EQ(sinks.at("ao0_filter")->events.size(), 1u);
    EXPECT_NEAR(sinks.at("ao0_filter")->events[0]->GetDouble(), 0.5, 1e-4);
    EXPECT_TRUE(station.HasLine("OWN 7 2D 01 07 01 00 58 02 01"));
    EXPECT_TRUE(station.HasLine("OWN 10 2D 01 0A 01 00 58 02 01"));
    EXPECT_EQ(CountPrefix(station, "OWN 7 30 01 07 01 00 BC 02"), 1u);
    EXPECT_EQ(CountPrefix(station, "OWN 10 30 01 0A 01 00 BC 02"), 1u);
    CheckCapture("balanced-own-commands");
}

TEST_F(BalancedCommandPeerTest, TheCoresCommandsAndEventsReachTheStation) {
    CIecStack& stack = Gateway(true);
    ChildProcess station = Station(stack);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Put(stack, coreToProt::SEventGatewayInitialized{});
    StackSide side{stack};
    ASSERT_TRUE(Run(side, true, [&] {
        Core(stack);
        return station.HasLine("UP");
    }, 30000));
    // The core's select, then its execute of the station's output.
    coreToProt::SEventDigitalOutputCommand c;
    c.index = do0;
    c.state = 2;
    c.select = true;
    Put(stack, c);
    ASSERT_TRUE(Run(side, true, [&] {
        Core(stack);
        return !OutputResponses().empty();
    }, 30000));
    c.select = false;
    Put(stack, c);
    ASSERT_TRUE(Run(side, true, [&] {
        Core(stack);
        return OutputResponses().size() >= 3;
    }, 30000));
    EXPECT_EQ(OutputResponses(), (std::vector<uint8_t>{0x26, 0x22, 0x32}));
    EXPECT_TRUE(station.HasLine("CMD 2D 01 06 01 00 F4 01 81"));
    EXPECT_TRUE(station.HasLine("CMD 2D 01 06 01 00 F4 01 01"));

    // A set-point of each type: 50 of 0..100 normalised, -5 scaled, the fraction 0.5 of 0..100 as
    // a float; each ends with the station's termination.
    const struct {
        const char* buffer;
        double value;
        bool normalised;
    } setPointCommands[] = {{"sp1_buf", 50.0, false}, {"sp2_buf", -5.0, false}, {"sp3_buf", 0.5, true}};
    for (const auto& sp : setPointCommands) {
        uint32_t bits = Gateway::Value::Bitmask::Activation;
        if (sp.normalised) bits |= Gateway::Value::Bitmask::Normalized;
        buffers.at(sp.buffer)->Push(boost::make_shared<Gateway::Value::AnalogControlEvent>(
            Gateway::Value::AnalogValueImpl(sp.value), bits, protocol::UtcNow()));
    }
    const auto setPointsDone = [&] {
        for (const auto& sp : setPointCommands) {
            if (buffers.at(sp.buffer)->GetQueueSize() != 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(Run(side, true, [&] {
        Core(stack);
        return CountPrefix(station, "SETPOINT ") >= 3 && setPointsDone();
    }, 30000)) << CountPrefix(station, "SETPOINT ");
    EXPECT_TRUE(station.HasLine("SETPOINT 48 800 16383"));
    EXPECT_TRUE(station.HasLine("SETPOINT 49 801 -5"));
    EXPECT_TRUE(station.HasLine("SETPOINT 50 802 50"));

    // The gateway's events: a single point, a float and a counter, each acknowledged to the core
    // once the station's link confirmed it.
    coreToProt::SEventDigitalInput d;
    d.index = di0;
    d.state = 2;
    d.sn = true;
    Put(stack, d);
    coreToProt::SEventAnalogInput a;
    a.index = ai0;
    a.value = 12.5f;
    Put(stack, a);
    coreToProt::SEventCounterInput n;
    n.index = cn0;
    n.value = 4711;
    Put(stack, n);
    ASSERT_TRUE(Run(side, true, [&] {
        Core(stack);
        return CountPrefix(station, "EVENT ") >= 3 && AcknowledgedKinds().size() >= 3;
    }, 30000));
    EXPECT_TRUE(station.HasLine("EVENT 01 01 03 01 00 E8 03 01"));
    EXPECT_TRUE(station.HasLine("EVENT 0D 01 03 01 00 D0 07 00 00 48 41 00"));
    EXPECT_TRUE(station.HasLine("EVENT 0F 01 03 01 00 B8 0B 67 12 00 00 00"));
    EXPECT_EQ(AcknowledgedKinds(), (std::vector<uint32_t>{0, 1, 2}));
    CheckCapture("balanced-commands");
}

}  // namespace
