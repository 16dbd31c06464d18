// The port buffer of a link connection (rings, counters, timers, the port's redundancy id and the
// JSON state) and what every link layer shares (its communication flag, its default buffer).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LinkClock.h"
#include "iec60870/CIecLinkLayer.h"
#include "iec60870/CPortBuffer.h"
#include "iec60870/JsonState.h"
#include "port/PortSetup.h"
#include "protocol/ChannelDoubles.h"
#include "runtime/Metrics.h"
#include "support/LogCapture.h"

using lumox::test::LinkClock;
using lumox::test::LogCapture;
using lumox::test::TestPort;

namespace {

// A port whose setup element carries the given attributes.
class PortWithSetup : public TestPort {
public:
    explicit PortWithSetup(const std::string& element)
        : TestPort("P"), setup_(SetupNode(XMLNode::parseString(element.c_str()))) {}
    Gateway::Port::PortSetup* GetSetup() override { return &setup_; }
    const Gateway::Port::PortSetup* GetSetup() const override { return &setup_; }

private:
    Gateway::Port::NoPortSetup setup_;
};

// A link with nothing of its own: the base's behaviour.
class PlainLink : public CIecLinkLayer {
public:
    PlainLink() : CIecLinkLayer(0, 0) {}
    ELinkLayerMessage main(int32_t, uint8_t*, uint32_t*, uint32_t, const uint8_t*, uint32_t, bool) override {
        return LINK_NOTHING;
    }
    void ReceivedDataProcessed(bool) override {}
    bool IsBusy() override { return false; }
};

// Each byte's value tells where it came from: Bytes(1, 8) is 1 to 8, and Bytes(9, 5) continues it
// with 9 to 13.
std::vector<uint8_t> Bytes(uint8_t first, uint32_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

TEST(PortBuffer, AFullReceiveRingRefusesUntilTheLinkDropsTheStream) {
    LogCapture log("Gateway.Iec60870.PortBuffer");
    // The counter belongs to the registry, not to the buffer, so other tests may have raised it
    // already; only the difference is checked.
    const unsigned overflows = MetricsRegistry::Get("iec_receive_overflows_total");
    CPortBuffer buffer(10, 10, 0, 0);
    const auto first = Bytes(1, 8);
    EXPECT_TRUE(buffer.AppendRx(first.data(), 8));
    const auto more = Bytes(9, 5);
    EXPECT_FALSE(buffer.AppendRx(more.data(), 5));  // 3 would fit; none is taken
    EXPECT_FALSE(buffer.AppendRx(more.data(), 1));  // nor anything after it
    EXPECT_EQ(buffer.GetRxCount(), 8u);
    EXPECT_EQ(buffer.PeekRx(7), 8);
    // 10 minus the 8 bytes held gives the 2 in the message. The second refusal, of a single byte
    // that would have fitted, adds neither a record nor a count: an overflow is reported once,
    // when it begins.
    EXPECT_EQ(log.Count("ERROR Receive buffer overflow: 5 bytes do not fit the 2 left of 10"), 1u);
    EXPECT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(MetricsRegistry::Get("iec_receive_overflows_total"), overflows + 1);

    // Reading the overflow mark also clears it, so whoever takes it has to act on it.
    EXPECT_TRUE(buffer.TakeRxOverflow());
    EXPECT_FALSE(buffer.TakeRxOverflow());
    // Taking the mark leaves the 8 old bytes in the ring, where 5 more still would not fit. Once
    // it is emptied, the new stream starts at offset 0 with the byte 9.
    buffer.ClearRx();
    EXPECT_TRUE(buffer.AppendRx(more.data(), 5));
    EXPECT_EQ(buffer.PeekRx(0), 9);
}

TEST(PortBuffer, RingsPeekDropAndTake) {
    CPortBuffer buffer(10, 4, 0, 0);
    const auto bytes = Bytes(1, 10);
    ASSERT_TRUE(buffer.AppendRx(bytes.data(), 10));
    // Dropping 3 of the bytes 1 to 10 leaves 4 to 10 and room for exactly 11, 12 and 13, so the
    // ring is full again with 4 to 13.
    buffer.DropRx(3);
    const auto next = Bytes(11, 3);
    ASSERT_TRUE(buffer.AppendRx(next.data(), 3));  // wraps round
    EXPECT_EQ(buffer.PeekRx(0), 4);
    EXPECT_EQ(buffer.PeekRx(10), buffer.PeekRx(0));  // the offset is taken modulo the capacity
    EXPECT_EQ(buffer.PeekRx(9), 13);
    uint8_t all[10] = {};
    ASSERT_TRUE(buffer.CopyRx(0, all, 10));  // across the wrap
    EXPECT_EQ(std::vector<uint8_t>(all, all + 10), Bytes(4, 10));
    // Offset 5 plus 6 bytes reaches one past the 10 held, so the copy is refused. DropRx is more
    // lenient: asked for more than is held, it empties the ring.
    EXPECT_FALSE(buffer.CopyRx(5, all, 6));
    buffer.DropRx(65535);
    EXPECT_EQ(buffer.GetRxCount(), 0u);

    uint8_t out[8] = {};
    EXPECT_EQ(buffer.TakeTx(out, 8), 0u);
    EXPECT_TRUE(buffer.AppendTx(0x68));
    EXPECT_TRUE(buffer.AppendTx(bytes.data(), 3));
    EXPECT_FALSE(buffer.AppendTx(0x00));  // a frame goes whole or not at all
    EXPECT_EQ(buffer.TakeTx(out, 0), 0u);
    // The ring of 4 is full with 0x68, 1, 2, 3. TakeTx removes at most the size asked for, oldest
    // first, so a frame may leave in pieces: 2 and 3 stay behind.
    EXPECT_EQ(buffer.TakeTx(out, 2), 2u);
    EXPECT_EQ(out[0], 0x68);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(buffer.GetTxCount(), 2u);
    EXPECT_EQ(buffer.PeekTx(0), 2);
}

TEST(PortBuffer, TimersDefaultTo1500MsAnd30s) {
    LinkClock clock;
    CPortBuffer buffer(10, 10, 0, 0);
    EXPECT_EQ(buffer.GetT1Ms(), 1500u);
    clock.Advance(1499);
    EXPECT_FALSE(buffer.IsT1Expired());
    clock.Advance(2);
    EXPECT_TRUE(buffer.IsT1Expired());
    buffer.RestartT1Timer();
    EXPECT_EQ(buffer.GetT1Deadline(), protocol::UtcNow() + boost::posix_time::milliseconds(1500));
    // 1499 + 2 + 28499 puts the clock exactly 30000 ms after construction, and T3 has not expired
    // yet: the limit itself still counts as in time. Restarting T1 in between did not move T3.
    clock.Advance(28499);
    EXPECT_FALSE(buffer.IsT3Expired());
    clock.Advance(2);
    EXPECT_TRUE(buffer.IsT3Expired());
    buffer.RestartT3Timer();
    EXPECT_FALSE(buffer.IsT3Expired());
    // A stopped T3 reads as expired, so IsT3Expired alone cannot tell a stopped timer from one
    // that ran out.
    buffer.StopT3Timer();
    EXPECT_TRUE(buffer.IsT3Expired());

    buffer.IncrementIdleCount();
    // T1 was last restarted at 1501 ms, so its deadline is 3001 ms and long past.
    // PortConnectedT1T3Reset makes IsT1Expired false without moving that deadline, so comparing
    // the deadline with the clock is no substitute for IsT1Expired.
    const auto deadline = buffer.GetT1Deadline();
    clock.Advance(5000);
    buffer.PortConnectedT1T3Reset();
    EXPECT_EQ(buffer.GetIdleCount(), 0);
    EXPECT_FALSE(buffer.IsT1Expired());
    EXPECT_FALSE(buffer.IsT3Expired());
    EXPECT_EQ(buffer.GetT1Deadline(), deadline);
}

TEST(PortBuffer, ThePortsRedundancyId) {
    LogCapture log("Gateway.Iec60870.PortBuffer");
    struct Case {
        std::shared_ptr<Gateway::Port::Port> port;
        uint32_t id;
    };
    const Case cases[] = {
        {std::make_shared<PortWithSetup>(R"(<Port class="TcpIpPort" priSecId="7"/>)"), 7},
        {std::make_shared<PortWithSetup>(R"(<Port class="TcpIpPort"/>)"), 0},
        {std::make_shared<PortWithSetup>(R"(<Port priSecId="seven"/>)"), 0},
        {std::make_shared<TestPort>("no setup"), 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        CPortBuffer buffer(10, 10, 0, 0);
        buffer.SetPort(c.port, false);
        EXPECT_EQ(buffer.GetPriSecId(), c.id);
        // This holds even for the elements of class TcpIpPort, as SetPort was given false.
        EXPECT_FALSE(buffer.IsTcpPort());
    }
    EXPECT_EQ(log.Count("WARN priSecId \"seven\" is not a number"), 1u);
}

TEST(PortBuffer, CountersNotifyAndTravelAsJson) {
    CPortBuffer buffer(10, 10, 0, 0);
    buffer.SetPort(std::make_shared<PortWithSetup>(R"(<Port priSecId="3"/>)"), true);
    std::vector<std::string> states;
    buffer.SetCallback([&](const std::string& state) { states.push_back(state); });
    buffer.SetSendCount(5);
    buffer.SetSendAckCount(4);
    buffer.SetReceiveCount(32767);
    buffer.SetReceiveAckCount(2);
    ASSERT_EQ(states.size(), 4u);
    // nlohmann::json keeps object keys sorted, so the text is stable and can be compared whole.
    EXPECT_EQ(states.back(),
              R"({"PRISECID":3,"TYPE":"CPortBuffer","m_messageReceiveAckCnt":2,"m_messageReceiveCnt":32767,)"
              R"("m_messageSendAckCnt":4,"m_messageSendCnt":5})");
    // ResetCounters notifies once, not once per counter: 5 states, not 8.
    buffer.ResetCounters();
    EXPECT_EQ(states.size(), 5u);
    EXPECT_EQ(buffer.GetReceiveCount(), 0);

    LogCapture log("Gateway.Iec60870.PortBuffer");
    CPortBuffer partner(10, 10, 0, 0);
    partner.SetPort(std::make_shared<PortWithSetup>(R"(<Port priSecId="3"/>)"), true);
    // states[3] is the last state before the reset and holds all four counters. The partner takes
    // it over because both ids are 3.
    partner.FromJson(states[3]);
    EXPECT_EQ(partner.GetSendCount(), 5);
    EXPECT_EQ(partner.GetReceiveCount(), 32767);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO PRISEC: SEC sync link layer id: 3"});

    // Another buffer's state, another class's state: nothing changes, nothing is logged.
    CPortBuffer other(10, 10, 0, 0);
    // This buffer has no port, so its id is 0 and a state of id 3 is not its own. The next state
    // has the matching id 0 but a foreign TYPE: both have to match.
    other.FromJson(states[3]);
    other.FromJson(std::string(R"({"TYPE":"CIec104LinkLayer","PRISECID":0,"m_messageSendCnt":9})"));
    EXPECT_EQ(other.GetSendCount(), 0);
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(PortBuffer, AFaultyStateLeavesTheCounters) {
    CPortBuffer buffer(10, 10, 0, 0);
    buffer.SetSendCount(9);
    const nlohmann::json good = nlohmann::json::parse(buffer.ToJsonString());
    struct Fault {
        const char* key;
        nlohmann::json value;
    };
    // 32768 and -1 lie just outside the counters' range, whose upper end 32767 is accepted in the
    // test above.
    const Fault faults[] = {
        {"m_messageSendCnt", 32768},  {"m_messageReceiveCnt", -1},       {"m_messageSendAckCnt", "1"},
        {"PRISECID", nlohmann::json()}, {"m_messageReceiveAckCnt", 1e9}, {"TYPE", false},
    };
    for (const Fault& f : faults) {
        nlohmann::json bad = good;
        // 1 is a valid send count. If FromJson stored values while it was still checking others, a
        // fault in another key would leave 1 in the buffer instead of 9.
        bad["m_messageSendCnt"] = 1;
        bad[f.key] = f.value;
        EXPECT_ANY_THROW(buffer.FromJson(bad)) << f.key;
        EXPECT_EQ(buffer.GetSendCount(), 9) << f.key;
    }
    nlohmann::json missing = good;
    missing.erase("m_messageReceiveCnt");
    EXPECT_THROW(buffer.FromJson(missing), iec60870::StateError);
    EXPECT_ANY_THROW(buffer.FromJson(std::string("{")));
}

TEST(LinkLayerBase, CommunicationFlagAndDefaultBuffer) {
    LogCapture log("Gateway.Iec60870.link");
    PlainLink link;
    // The flag starts out false and only a change is logged, so this call and the second
    // CommunicationOk leave no record.
    link.CommunicationBad();
    EXPECT_TRUE(log.Records().empty());
    link.CommunicationOk();
    link.CommunicationOk();
    EXPECT_TRUE(link.IsCommunicationOk());
    link.CommunicationBad();
    EXPECT_FALSE(link.IsCommunicationOk());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"DEBUG CommunicationOk", "DEBUG CommunicationBad"}));

    EXPECT_EQ(link.GetPortBufferCount(), 1u);
    // With a single buffer, an index beyond it yields that same buffer, not null.
    EXPECT_EQ(link.GetPortBuffer(5), link.GetPortBuffer(0));
    EXPECT_EQ(link.GetPortBuffer(0)->GetRxCapacity(), 30000u);
    EXPECT_TRUE(link.IsTransferActive());
    EXPECT_TRUE(link.HasRoomForData(0));  // no owner: no relay queue
    EXPECT_EQ(link.GetLinkTarget(), nullptr);
    link.SetTranslationPeer(&link);
    EXPECT_EQ(link.GetTranslationPeer(), nullptr);  // a link without partners ignores it
}

}  // namespace
