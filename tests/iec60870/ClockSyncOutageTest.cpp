// The clock synchronisation of the serial controlling stations across an outage of their line
// longer or shorter than the synchronisation interval: once the line is back exactly one clock
// synchronisation goes out, and it carries the time of its sending plus the line's correction;
// none built before or during the outage goes out late; a synchronisation whose frame the line
// lost reaches the peer, repeated or built again, with the time at which it went out. A table
// over the unbalanced 101 station, the balanced 101 station and the 103 station, each a whole
// stack against the link of the opposite role, on an injected clock, and the 104 controlling
// station against a 104 controlled link whose connection ends and comes back.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "LinePeer.h"
#include "LinkClock.h"
#include "StackFixture.h"
#include "iec60870/IecTimeTags.h"
#include "iec60870/Iec103CliDataLayer.h"
#include "iec60870/IecStationLayer.h"

namespace {

using namespace lumox::test;
namespace bpt = boost::posix_time;

struct Case {
    const char* name;
    CSetupProtocol::EProtocol type;
    PeerKind peer;
    uint8_t syncType;  // the type identification of the clock synchronisation command
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Case kCases[] = {
    {"Unbalanced101", CSetupProtocol::PROTOCOL_IEC101_UB_MASTER, PeerKind::Unbalanced, 103},
    {"Balanced101", CSetupProtocol::PROTOCOL_IEC101_B, PeerKind::Balanced, 103},
    {"Controlling103", CSetupProtocol::PROTOCOL_IEC103_MASTER, PeerKind::Device103, 6},
    {"Controlling104", CSetupProtocol::PROTOCOL_IEC104_MASTER, PeerKind::Controlled104, 103},
};

// The time of a clock synchronisation ASDU: its last seven octets, a CP56Time2a in UTC (the
// protocol has no time zone).
bpt::ptime SyncTime(const std::vector<uint8_t>& asdu) {
    const uint8_t* t = asdu.data() + asdu.size() - 7;
    const int ms = t[0] | t[1] << 8;
    const boost::gregorian::date day(2000 + (t[6] & 0x7F), t[5] & 0x0F, t[4] & 0x1F);
    return bpt::ptime(day, bpt::hours(t[3] & 0x1F) + bpt::minutes(t[2] & 0x3F) + bpt::milliseconds(ms));
}

struct Sync {
    bpt::ptime sent;     // the clock when the peer took the frame
    bpt::ptime carried;  // the time in the ASDU
};

class ClockSyncOutageTest : public StackFixture, public ::testing::WithParamInterface<Case> {
protected:
    // The stack of the case on a channel whose port is a serial line of 9600 baud (8 data
    // bits, even parity, one stop bit) with a configured correction of 7 ms.
    CIecStack& Build() {
        Setup(GetParam().type, true);
        setupChannel_.SetTimeSyncCorrectionMs(7);
        serialPort = true;
        CProtocolIec& p = Make("p", "", &setupChannel_);
        p.SetId("clock");
        p.ConfigureProtocolNode();
        p.Register();
        channel->CancelTask();  // the test runs the cycles
        CIecStack& stack = StackOf(p);
        const protocol::iec::ParameterBlock& block = stack.GetParams().block;
        peer_ = std::make_unique<LinePeer>(GetParam().peer, block.linkAddress, block.linkAddressLength);
        addressLength_ = block.linkAddressLength;
        return stack;
    }
    int32_t Correction(CIecStack& stack) {
        if (auto* layer = dynamic_cast<iec60870::CIecStationLayer*>(&stack.GetDataLayer()))
            return static_cast<int32_t>(layer->GetTimeSyncCorrectionMs());
        return dynamic_cast<iec60870::CIec103CliDataLayer&>(stack.GetDataLayer()).GetTimeSyncCorrectionMs();
    }
    // The core's request for a clock synchronisation, as the channel hands it over.
    static void RequestSync(CIecStack& stack) {
        coreToProt::SEventSendTimesync sync;
        sync.send = 1;
        Put(stack, sync);
    }
    // 10 ms of the line: the stack's cycle, what it sent to the peer (when the line is up), the
    // peer's cycle, what the peer sent back. The clock synchronisations the peer receives are
    // kept with the moment they arrived.
    // Whether the bytes hold a frame that carries a clock synchronisation ASDU.
    bool CarriesSync(const uint8_t* bytes, uint32_t length) const {
        const std::size_t asduAt = GetParam().peer == PeerKind::Controlled104 ? 6 : 5 + addressLength_;
        return length > asduAt && bytes[0] == 0x68 && bytes[asduAt] == GetParam().syncType;
    }
    void Step(CIecStack& stack, bool lineUp) {
        const std::size_t before = peer_->Received().size();
        LineCycle(stack, *peer_, toGateway_, lineUp, lineUp || GetParam().peer != PeerKind::Controlled104,
                  [this](const uint8_t* bytes, uint32_t length) {
                      if (!loseNextSync_ || !CarriesSync(bytes, length)) return false;
                      loseNextSync_ = false;
                      return true;
                  });
        stack.GetOutputEvents().Clear();
        for (std::size_t i = before; i < peer_->Received().size(); ++i) {
            const auto& asdu = peer_->Received()[i];
            if (!asdu.empty() && asdu[0] == GetParam().syncType) syncs_.push_back({protocol::UtcNow(), SyncTime(asdu)});
        }
        clock_.Advance(10);
    }
    void Run(CIecStack& stack, bool lineUp, int ms) {
        for (int t = 0; t < ms; t += 10) Step(stack, lineUp);
    }
    // Each synchronisation from index `from` on carries a time within the correction of the
    // moment it went out (the correction itself when it was built in the cycle that sent it; a
    // link that sends it a cycle later takes 10 ms of it).
    void ExpectTimely(CIecStack& stack, std::size_t from) {
        for (std::size_t i = from; i < syncs_.size(); ++i) {
            const bpt::time_duration ahead = syncs_[i].carried - syncs_[i].sent;
            EXPECT_TRUE(ahead >= bpt::milliseconds(0) && ahead <= bpt::milliseconds(Correction(stack)))
                << "sync " << i << " carried " << bpt::to_simple_string(syncs_[i].carried) << ", sent at "
                << bpt::to_simple_string(syncs_[i].sent) << ", correction " << Correction(stack) << " ms";
        }
    }

    std::string Described() const {
        std::string text;
        for (const Sync& sync : syncs_)
            text += bpt::to_simple_string(sync.sent) + " carried " + bpt::to_simple_string(sync.carried) + "\n";
        return text;
    }

    LinkClock clock_;
    CSetupChannel setupChannel_{5, 20, 30, false, -1, false};
    std::unique_ptr<LinePeer> peer_;
    uint32_t addressLength_ = 1;
    bool loseNextSync_ = false;  // the line loses the next frame that carries a synchronisation
    std::vector<uint8_t> toGateway_;
    std::vector<Sync> syncs_;
};

TEST_P(ClockSyncOutageTest, AfterAnOutageLongerThanTheIntervalOneSynchronisationGoesOutWithTheTimeOfItsSending) {
    CIecStack& stack = Build();
    if (GetParam().peer != PeerKind::Controlled104) {
        EXPECT_GT(Correction(stack), 7) << "the line's own time counts too";
    }
    Run(stack, true, 3000);
    ASSERT_TRUE(stack.GetLinkLayer().IsCommunicationOk());

    // A request on a working line: one synchronisation at once.
    RequestSync(stack);
    Run(stack, true, 2000);
    ASSERT_EQ(syncs_.size(), 1u);
    ExpectTimely(stack, 0);

    // The line goes down as a request comes (it goes out into the dead line), and for 30 s;
    // the 20 s interval falls due twice in it.
    RequestSync(stack);
    Run(stack, false, 5000);
    RequestSync(stack);
    Run(stack, false, 20000);
    RequestSync(stack);
    Run(stack, false, 5000);
    ASSERT_EQ(syncs_.size(), 1u);

    // Back: exactly one, with the time of its sending.
    Run(stack, true, 10000);
    ASSERT_TRUE(stack.GetLinkLayer().IsCommunicationOk());
    EXPECT_EQ(syncs_.size(), 2u) << Described();
    ExpectTimely(stack, 1);

    // The line loses the frame of a synchronisation (a serial line: a TCP connection loses
    // nothing): what reaches the peer later, repeated or built again, carries the time at which it
    // went out.
    if (GetParam().peer == PeerKind::Controlled104) return;
    loseNextSync_ = true;
    RequestSync(stack);
    Run(stack, true, 10000);
    EXPECT_FALSE(loseNextSync_) << "a synchronisation went out";
    EXPECT_EQ(syncs_.size(), 3u) << Described();
    ExpectTimely(stack, 1);
}

// Outages shorter than the interval, with a request that goes out into the dead line: a long one
// (3 s, the link is reset) and one shorter than the link's own time-out (0.5 s): after each
// exactly one synchronisation, with the time of its sending; an outage without a request brings
// none.
TEST_P(ClockSyncOutageTest, AfterAnOutageShorterThanTheIntervalOneSynchronisationGoesOutWithTheTimeOfItsSending) {
    CIecStack& stack = Build();
    Run(stack, true, 3000);
    ASSERT_TRUE(stack.GetLinkLayer().IsCommunicationOk());
    RequestSync(stack);
    Run(stack, true, 2000);
    ASSERT_EQ(syncs_.size(), 1u);
    struct Outage {
        int ms;
        bool request;
        std::size_t syncs;  // after the line is back
    };
    const Outage outages[] = {{3000, true, 2}, {500, true, 3}, {3000, false, 3}, {500, true, 4}, {3000, true, 5}};
    for (const Outage& outage : outages) {
        SCOPED_TRACE(std::to_string(outage.ms) + " ms" + (outage.request ? " with a request" : ""));
        if (outage.request) RequestSync(stack);
        Run(stack, false, outage.ms);
        Run(stack, true, 30000);
        EXPECT_TRUE(stack.GetLinkLayer().IsCommunicationOk());
        EXPECT_EQ(syncs_.size(), outage.syncs) << Described();
    }
    ExpectTimely(stack, 1);
}

// A CP56Time2a moved forward rolls over every field it must and keeps IV and SU.
TEST(ClockSyncTimeTag, MovesForwardAcrossSecondsMinutesHoursDaysAndYears) {
    struct Case {
        std::vector<uint8_t> tag;
        int64_t ms;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {{0x10, 0x27, 30, 9, 1, 7, 25}, 500, {0x04, 0x29, 30, 9, 1, 7, 25}},   // 10.000 s + 0.5 s
        {{0x5F, 0xEA, 59, 23, 31, 12, 25}, 1, {0x00, 0x00, 0, 0, 1, 1, 26}},  // 59.999 s of the year's end
        {{0x00, 0x00, 0x80 | 5, 0x80 | 3, 0xE0 | 28, 2, 24}, 86400000,
         {0x00, 0x00, 0x80 | 5, 0x80 | 3, 29, 2, 24}},  // 2024 is a leap year; IV and SU kept
        {{0x00, 0x00, 0, 0, 31, 2, 25}, 1000, {0x00, 0x00, 0, 0, 31, 2, 25}},  // 31 February: left as it is
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> tag = c.tag;
        iec60870::AdvanceCp56Time2a(tag.data(), bpt::milliseconds(c.ms));
        EXPECT_EQ(tag, c.expected) << c.ms;
    }
}

INSTANTIATE_TEST_SUITE_P(Stations, ClockSyncOutageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
