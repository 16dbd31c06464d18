// The balanced 101 station against a scripted balanced station (iec101_balanced_station.py,
// written from the standard) over a socat pseudo-terminal pair, on the real clock: link start-up,
// the interrogation of the station (refused once, sent again 5 s later), its values as records
// of the core, its interrogation of the gateway answered, its clock message completing a
// three-octet time tag; tshark's IEC 60870-5-101 dissector reads the line clean.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Ft12SerialPeer.h"
#include "iec60870/CIec101BalDataLayer.h"
#include "protocol/TimeTag.h"

namespace {

using namespace lumox::test;
namespace bpt = boost::posix_time;

class BalancedStationPeerTest : public BalancedPeerBase {
protected:
    // The gateway's balanced station: outstation objects di0 (IOA 100), d101, d110, ai0 (200),
    // a201, cn0 (300); its own di0 served at IOA 1000.
    CIecStack& Gateway() {
        extraObjects = R"(<Object id="d101" type="DI"><Filter class="Sink"/><Buffer id="d101_buf"/></Object>)"
                       R"(<Object id="d110" type="DI"><Filter class="Sink"/><Buffer id="d110_buf"/></Object>)"
                       R"(<Object id="a201" type="AI"><Filter class="Sink"/><Buffer id="a201_buf"/></Object>)";
        CProtocolIec& p = BalancedGateway(true);
        p.SetTimezone("CET+1CEST,M3.5.0/2,M10.5.0/3");
        CIecStack& stack = StackOf(p);
        const auto* access = p.GetProtocolAccess();
        di0 = access->GetDigitalInputs().at(0)->GetIndex();
        d101 = access->GetDigitalInputs().at(1)->GetIndex();
        d110 = access->GetDigitalInputs().at(2)->GetIndex();
        ai0 = access->GetAnalogInputs().at(0)->GetIndex();
        a201 = access->GetAnalogInputs().at(1)->GetIndex();
        cn0 = access->GetCounters().at(0)->GetIndex();
        Configure(stack, 0, di0, 100, 0, 8);
        Configure(stack, 0, d101, 101, 0, 8);
        Configure(stack, 0, d110, 110, 0, 8);
        Configure(stack, 1, ai0, 200, 0, 16);
        Configure(stack, 1, a201, 201, 0, 16);
        Configure(stack, 2, cn0, 300, 0, 8);
        Configure(stack, 10, di0, 1000, 1, 12);
        return stack;
    }
    // What the core does between cycles: the records taken off OutputEvents (kept), each status
    // poll answered with the input on.
    void Core(CIecStack& stack) {
        for (const CEventQueue::CEvent& event : ToCore(stack)) {
            if (static_cast<uint32_t>(event.GetCode()) == protToCore::PollInputStatus) {
                const auto poll = protToCore::SEventPollInputStatus::Decode(event.GetData(), event.GetLength());
                coreToProt::SEventDigitalInputStatus status;
                status.index = poll.objectId;
                status.state = 2;
                Put(stack, status);
                continue;
            }
            records.push_back(event);
        }
    }
    std::vector<double> GiTimes(ChildProcess& station) {
        std::vector<double> times;
        for (const std::string& line : station.Lines()) {
            if (line.rfind("GI ", 0) == 0) times.push_back(std::stod(line.substr(3)));
        }
        return times;
    }

    uint32_t di0 = 0, d101 = 0, d110 = 0, ai0 = 0, a201 = 0, cn0 = 0;
};

TEST_F(BalancedStationPeerTest, InterrogatesTheStationAnswersItAndTakesItsClock) {
    CIecStack& stack = Gateway();
    ChildProcess station = BalancedStation(stack, "iec101_balanced_station.py", {"--refuse", "1"});
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Put(stack, coreToProt::SEventGatewayInitialized{});
    StackSide side{stack};
    const auto done = [&] {
        Core(stack);
        return station.HasLine("PEER-END") && Records(protToCore::DigitalInputWithTimetag).size() >= 2 &&
               !Records(protToCore::CounterInput).empty();
    };
    ASSERT_TRUE(Run(side, true, done, 60000)) << CountPrefix(station, "RX") << " frames, "
                                               << CountPrefix(station, "GI ") << " interrogations";
    EXPECT_TRUE(station.HasLine("UP"));
    auto& layer = dynamic_cast<iec60870::CIec101BalDataLayer&>(stack.GetDataLayer());
    EXPECT_EQ(layer.GetLastCommunicationState(), 1);

    // The interrogation: C_IC QOI 20 COT 6; refused once, sent again 5 s later.
    const std::vector<double> gi = GiTimes(station);
    ASSERT_EQ(gi.size(), 2u);
    EXPECT_GE(gi[1] - gi[0], 4.5);
    EXPECT_EQ(CountPrefix(station, "ASDU 64 01 06 01 00 00 00 14"), 2u);
    // Its termination reports the protocol initialised, once.
    EXPECT_EQ(Records(protToCore::ProtocolInitialized).size(), 1u);

    // The station's values as the records of the core.
    const auto digital = Records(protToCore::DigitalInput);
    ASSERT_EQ(digital.size(), 1u);
    const auto sp = protToCore::SEventDigitalInput::Decode(digital[0].GetData(), digital[0].GetLength());
    EXPECT_EQ(sp.objectId, di0);
    EXPECT_EQ(sp.state, 2);
    EXPECT_TRUE(sp.singlePoint);
    EXPECT_TRUE(sp.interrogated);
    EXPECT_FALSE(sp.spontaneous);
    const auto timed = Records(protToCore::DigitalInputWithTimetag);
    ASSERT_EQ(timed.size(), 2u);
    const auto dp = protToCore::SEventDigitalInputWithTimetag::Decode(timed[0].GetData(), timed[0].GetLength());
    EXPECT_EQ(dp.event.objectId, d101);
    EXPECT_EQ(dp.event.state, 2);
    EXPECT_FALSE(dp.event.singlePoint);
    EXPECT_TRUE(dp.event.interrogated);
    EXPECT_EQ(protocol::TimeTagToPtime(dp.time), bpt::time_from_string("2024-03-05 05:07:08.009"));
    EXPECT_FALSE(dp.timeInvalid);
    const auto analog = Records(protToCore::AnalogInput);
    ASSERT_EQ(analog.size(), 2u);
    const auto nva = protToCore::SEventAnalogInput::Decode(analog[0].GetData(), analog[0].GetLength());
    EXPECT_EQ(nva.objectId, ai0);
    EXPECT_EQ(nva.value, double(16384.0f / 32767.0f));
    EXPECT_TRUE(nva.normalized);
    EXPECT_TRUE(nva.interrogated);
    const auto sva = protToCore::SEventAnalogInput::Decode(analog[1].GetData(), analog[1].GetLength());
    EXPECT_EQ(sva.objectId, a201);
    EXPECT_EQ(sva.value, -1234.0);
    EXPECT_FALSE(sva.normalized);
    const auto counters = Records(protToCore::CounterInput);
    ASSERT_EQ(counters.size(), 1u);
    const auto it = protToCore::SEventCounterInput::Decode(counters[0].GetData(), counters[0].GetLength());
    EXPECT_EQ(it.objectId, cn0);
    EXPECT_EQ(it.value, 123456);
    EXPECT_TRUE(it.spontaneous);

    // Its spontaneous clock message (2024-03-05 10:15 CET) dates the three-octet tag that follows.
    const auto completed = protToCore::SEventDigitalInputWithTimetag::Decode(timed[1].GetData(), timed[1].GetLength());
    EXPECT_EQ(completed.event.objectId, d110);
    EXPECT_TRUE(completed.event.spontaneous);
    EXPECT_EQ(protocol::TimeTagToPtime(completed.time), bpt::time_from_string("2024-03-05 09:20:20.356"));

    // Its interrogation of the gateway: confirmed, the gateway's input (on, IOA 1000), ended.
    EXPECT_TRUE(station.HasLine("PEER 7 64 01 07 01 00 00 00 14"));
    EXPECT_TRUE(station.HasLine("PEER 20 01 01 14 01 00 E8 03 01"));
    EXPECT_TRUE(station.HasLine("PEER 10 64 01 0A 01 00 00 00 14"));
    CheckCapture("balanced-station");
}

}  // namespace
