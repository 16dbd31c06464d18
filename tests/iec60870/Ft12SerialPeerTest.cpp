// Each serial link against a scripted FT1.2 station in the opposite role (ft12_station.py,
// written from the frame formats), over a pseudo-terminal pair made by socat and the port
// layer's PosixSerialPort, on the real clock. The bytes seen on the line are written to a
// capture and read back by tshark's IEC 60870-5-101 dissector.
#include "Ft12SerialPeer.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"

namespace {

using namespace lumox::test;

using Ft12SerialPeerTest = Ft12SerialPeerBase<::testing::Test>;

TEST_F(Ft12SerialPeerTest, BalancedLinkExchangesUserDataWithAControlledStation) {
    ChildProcess station = Station("balanced", 1, 1, 3, 3);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Ft12Side<CIec101BalancedLinkLayer> gateway(1, 1, 1, 1000, 30, 3, true);
    for (int i = 0; i < 3; ++i) gateway.Offer(kInterrogation);
    ASSERT_TRUE(Run(gateway, true, [&] {
        return station.HasLine("DONE") && gateway.received.size() >= 3 && gateway.queue.empty() && !gateway.link.IsBusy();
    })) << CountPrefix(station, "RX");
    EXPECT_TRUE(gateway.link.IsConnected());
    EXPECT_EQ(CountPrefix(station, "DATA " + HexOf(kInterrogation)), 3u);
    for (uint8_t n = 0; n < 3; ++n) {
        auto expected = HexBytes(kSinglePoint);
        expected.push_back(n);
        EXPECT_EQ(gateway.received.at(n), expected);
    }
    CheckCapture("balanced");
}

TEST_F(Ft12SerialPeerTest, UnbalancedMasterPollsAndSendsToAControlledStation) {
    addressLength = 2;
    ChildProcess station = Station("secondary", 300, 2, 3, 0);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Ft12Side<CIec101UBLinkLayerMaster> gateway(2, 300, 2, 1000, 0, false);
    for (int i = 0; i < 2; ++i) gateway.Offer(kInterrogation);
    ASSERT_TRUE(Run(gateway, true, [&] {
        return gateway.received.size() >= 3 && gateway.queue.empty() && !gateway.link.IsBusy() &&
               CountPrefix(station, "DATA ") >= 2;
    })) << CountPrefix(station, "RX");
    EXPECT_EQ(CountPrefix(station, "DATA " + HexOf(kInterrogation)), 2u);
    EXPECT_GT(CountPrefix(station, "POLL 1"), 0u);
    EXPECT_GT(CountPrefix(station, "POLL 2"), 0u);
    EXPECT_EQ(gateway.received.size(), 3u);
    // Every frame it sent is in its packet log.
    std::size_t sent = 0;
    for (const auto& f : capture) sent += f.fromMaster ? 1 : 0;
    EXPECT_GE(gateway.system.pcap.size(), sent);
    CheckCapture("unbalanced-master");
}

TEST_F(Ft12SerialPeerTest, UnbalancedSlaveAnswersAControllingStation) {
    ChildProcess station = Station("primary", 1, 1, 3, 2);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Ft12Side<CIec101UBLinkLayerSlave> gateway(1, 1, 1, 0);
    for (int i = 0; i < 2; ++i) gateway.Offer(kInterrogation);
    ASSERT_TRUE(Run(gateway, false, [&] { return station.HasLine("DONE") && gateway.received.size() >= 3; }))
        << CountPrefix(station, "RX");
    EXPECT_EQ(CountPrefix(station, "DATA " + HexOf(kInterrogation)), 2u);
    EXPECT_EQ(CountPrefix(station, "SENT "), 3u);
    EXPECT_TRUE(gateway.link.IsCommunicationOk());
    CheckCapture("unbalanced-slave");
}

TEST_F(Ft12SerialPeerTest, DeviceLinkOf103AnswersAControllingStation) {
    ChildProcess station = Station("primary", 4, 1, 2, 1, true);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    Ft12Side<CIec103LinkLayerServer> gateway(1, 4, 1, 0);
    gateway.Offer(kInterrogation);
    ASSERT_TRUE(Run(gateway, false, [&] { return station.HasLine("DONE") && gateway.received.size() >= 2; }))
        << CountPrefix(station, "RX");
    EXPECT_EQ(std::count(gateway.results.begin(), gateway.results.end(), 5), 1);
    EXPECT_EQ(CountPrefix(station, "DATA " + HexOf(kInterrogation)), 1u);
    // The station begins with the reset of the frame count bit, which the link confirms.
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(HexOf(capture.front().bytes), lumox::test::FixedFrame(0x47, 4));
    EXPECT_EQ(HexOf(capture.at(1).bytes), lumox::test::FixedFrame(0x00, 4));
    CheckCapture("device-103");
}

class Ft12StationPeerTest : public Ft12SerialPeerBase<lumox::test::StackFixture> {};

TEST_F(Ft12StationPeerTest, UnbalancedControlledStationAnswersClassPolls) {
    Setup(P::PROTOCOL_IEC101_UB_SLAVE, false);
    CProtocolIec& p = Make();
    p.SetId("cc101");
    p.ConfigureProtocolNode();
    p.Register();
    channel->CancelTask();  // the test runs the cycles
    CIecStack& stack = StackOf(p);
    const protocol::iec::ParameterBlock& block = stack.GetParams().block;
    addressLength = block.linkAddressLength;
    asduAddressLength = block.asduAddressLength;
    ASSERT_EQ(block.objectAddressLength, 2u);
    const uint32_t di = p.GetProtocolAccess()->GetDigitalInputs().at(0)->GetIndex();
    std::vector<uint8_t> record(12, 0);
    protocol::PutLe32(record.data(), di);
    protocol::PutLe32(record.data() + 4, 5);
    record[8] = 1;  // single point
    iec_configure_object(&stack, 10, record.data(), 12);

    ChildProcess station = Station("primary", block.linkAddress, block.linkAddressLength, 0, 1);
    ASSERT_TRUE(station.WaitForLine("READY", 10000));
    StackSide side{stack};
    // With nothing to send, a class 2 poll is answered "no data" without ACD.
    const std::string noData = "RX " + lumox::test::FixedFrame(0x09, block.linkAddress, block.linkAddressLength);
    ASSERT_TRUE(Run(side, false, [&] { return station.HasLine(noData); })) << CountPrefix(station, "RX");
    coreToProt::SEventDigitalInput on;
    on.index = di;
    on.state = 2;
    const auto bytes = on.Encode();
    iec_put_event(&stack, static_cast<int32_t>(on.GetEventCode()), bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(Run(side, false, [&] { return station.HasLine("DONE"); })) << CountPrefix(station, "RX");
    // The value waits for a class 1 poll, announced by ACD; it goes out as a single point.
    EXPECT_GE(CountPrefix(station, "RX " + lumox::test::FixedFrame(0x29, block.linkAddress, block.linkAddressLength)),
              1u);
    EXPECT_EQ(CountPrefix(station, "DATA 01 01 03 01 00 05 00 01"), 1u);
    CheckCapture("unbalanced-station");
}

}  // namespace
