// The IEC 60870-5 stations across outages of their line and restarts of their peer's link,
// driven through the channel's run (with its communication status: a lost device waits before
// it is polled again) on an injected clock, each against the link of the opposite role, many
// rounds of each row.
//
// Controlling stations (unbalanced 101, balanced 101, 104), outages of 5, 18 and 60 s (the
// 18 s one ends while the station waits to poll again): once the line is back exactly one clock
// synchronisation goes out, carrying the time of its sending; the balanced station, whose peer
// asks on its own, answers the peer's first request after the outage at once and answers nothing
// the peer sent into the outage.
//
// Controlled stations (unbalanced 101, balanced 101, 104), their centre restarting its link 1,
// 5 and 15 s apart: the centre's first command after each restart is confirmed within the round
// trip. The balanced centre takes user data only once its own link was reset after its restart
// (its TDC workaround is off).
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "Ft12Side.h"
#include "LinkClock.h"
#include "LinkPair.h"
#include "StackFixture.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/IecStationLayer.h"
#include "protocol/ProtocolStatus.h"

namespace link_outage {

using namespace lumox::test;
namespace bpt = boost::posix_time;
using Octets = std::vector<uint8_t>;

constexpr int kStepMs = 10;
constexpr uint32_t kResponseTimeoutMs = 1000;
constexpr uint32_t kPeerT1Ms = 300;
// The controlling peer's link address and the stations' common address (setup of StackFixture).
constexpr uint32_t kLinkAddress = 7;

enum class Kind { Unbalanced, Balanced, Iec104 };

struct Station {
    const char* name;
    Kind kind;
    CSetupProtocol::EProtocol type;
    const char* typeText;
};

std::ostream& operator<<(std::ostream& out, const Station& s) { return out << s.name; }

// The link of the other end, driven as its data layer would drive it: it keeps what it received,
// sends what it is offered, and the test restarts it.
class Peer {
public:
    Peer(Kind kind, bool controlling) {
        switch (kind) {
            case Kind::Unbalanced:
                if (controlling) {
                    master_ = std::make_unique<Ft12Side<CIec101UBLinkLayerMaster>>(1, kLinkAddress, 1, kResponseTimeoutMs, 0,
                                                                                   false);
                } else {
                    slave_ = std::make_unique<Ft12Side<CIec101UBLinkLayerSlave>>(1, kLinkAddress, 1, 0);
                    slave_->system.classData = false;
                }
                break;
            case Kind::Balanced:
                // An outstation tests an idle line every 2 s and waits 300 ms for each answer: in
                // an outage it asks for the link's status three times a second.
                balanced_ = std::make_unique<Ft12Side<CIec101BalancedLinkLayer>>(
                    1, kLinkAddress, 1, controlling ? kResponseTimeoutMs : kPeerT1Ms, controlling ? 30 : 2, 3, controlling);
                break;
            case Kind::Iec104: {
                LinkSettings settings;
                settings.controlling = controlling;
                settings.testFrames = false;
                link104_ = std::make_unique<LinkSide>(settings);
                break;
            }
        }
    }

    CPortBuffer& Buffer() {
        if (master_) return master_->Buffer();
        if (slave_) return slave_->Buffer();
        if (balanced_) return balanced_->Buffer();
        return link104_->Buffer(0);
    }
    void Cycle() {
        const int32_t reset = restart_ ? 1 : 0;
        restart_ = false;
        if (master_) master_->Cycle(reset);
        if (slave_) slave_->Cycle(reset);
        if (balanced_) balanced_->Cycle(reset);
        if (link104_) link104_->Cycle();
    }
    void Offer(const Octets& asdu) {
        if (master_) master_->Offer(asdu);
        if (balanced_) balanced_->Offer(asdu);
        if (link104_) link104_->Offer(asdu);
    }
    bool Idle() {
        if (master_) return master_->queue.empty() && !master_->link.IsBusy();
        if (balanced_) return balanced_->queue.empty() && !balanced_->link.IsBusy();
        return link104_->queue.empty();
    }
    // The serial links restart in their next cycle; the 104 one on its next connection.
    void Restart() { restart_ = true; }
    // Its link is up: it would send user data now.
    bool Up() {
        if (master_) return master_->link.IsCommunicationOk();
        if (balanced_) return balanced_->link.IsConnected();
        if (slave_) return slave_->link.IsCommunicationOk();
        return link104_->link.IsTransferActive();
    }
    void SetConnected(bool on) {
        if (link104_) link104_->ports[0]->SetConnected(on);
    }
    const std::vector<Octets>& Received() const {
        if (master_) return master_->received;
        if (slave_) return slave_->received;
        if (balanced_) return balanced_->received;
        return link104_->received;
    }

private:
    std::unique_ptr<Ft12Side<CIec101UBLinkLayerMaster>> master_;
    std::unique_ptr<Ft12Side<CIec101UBLinkLayerSlave>> slave_;
    std::unique_ptr<Ft12Side<CIec101BalancedLinkLayer>> balanced_;
    std::unique_ptr<LinkSide> link104_;
    bool restart_ = false;
};

// The frames of FT1.2 bytes as they pass, for the balanced line's requests and answers.
struct Ft12Count {
    int primary = 0;    // fixed frames with PRM set (requests)
    int secondary = 0;  // fixed frames with PRM clear and the single character (answers)
};

Ft12Count CountFrames(const Octets& bytes) {
    Ft12Count count;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes[at] == 0xE5) {
            ++count.secondary;
            ++at;
        } else if (bytes[at] == 0x10 && at + 5 <= bytes.size()) {
            ((bytes[at + 1] & 0x40) != 0 ? count.primary : count.secondary) += 1;
            at += 5;
        } else if (bytes[at] == 0x68 && at + 1 < bytes.size()) {
            at += bytes[at + 1] + 6u;
        } else {
            ++at;
        }
    }
    return count;
}

// The time of a clock synchronisation ASDU: its last seven octets, a CP56Time2a in UTC.
bpt::ptime SyncTime(const Octets& asdu) {
    const uint8_t* t = asdu.data() + asdu.size() - 7;
    const int ms = t[0] | t[1] << 8;
    const boost::gregorian::date day(2000 + (t[6] & 0x7F), t[5] & 0x0F, t[4] & 0x1F);
    return bpt::ptime(day, bpt::hours(t[3] & 0x1F) + bpt::minutes(t[2] & 0x3F) + bpt::milliseconds(ms));
}

class LinkOutageTest : public StackFixture, public ::testing::WithParamInterface<Station> {
protected:
    void TearDown() override {
        Gateway::System::Settings::Instance().Erase("protocol.iec101b.tdc-workaround");
        StackFixture::TearDown();
    }

    // The station of the row on a channel of one port (a serial line of 9600 baud, or a port of
    // TCP connections), its peer of the other role.
    CIecStack& Build(bool controlling) {
        const Station& s = GetParam();
        pollingTimeoutMs = kResponseTimeoutMs;
        typeText = s.typeText;
        Setup(s.type, controlling);
        serialPort = s.kind != Kind::Iec104;
        connectionPort = s.kind == Kind::Iec104;
        CProtocolIec& p = Make("p", "", &setupChannel_);
        p.SetId("line");
        p.ConfigureProtocolNode();
        p.Register();
        channel->CancelTask();  // the test runs the channel
        protocol_ = &p;
        stack_ = &StackOf(p);
        // The balanced centre is strict: after a restart it takes user data only once its own
        // link was reset again.
        if (s.kind == Kind::Balanced && !controlling)
            Gateway::System::Settings::Instance().Set("protocol.iec101b.tdc-workaround", boost::any(false));
        peer_ = std::make_unique<Peer>(s.kind, !controlling);
        Gateway::System::Settings::Instance().Erase("protocol.iec101b.tdc-workaround");
        if (s.kind == Kind::Iec104) Connect();
        return *stack_;
    }

    void Connect() {
        auto& tcp = static_cast<ConnectionTestPort&>(*port);
        tcp.SetConnected(true);
        tcp.StartConnection();
        peer_->SetConnected(true);
    }
    void Disconnect() {
        port->SetConnected(false);
        peer_->SetConnected(false);
    }

    // 10 ms of the line: the channel's runs (as long as it asks for the next one at once), what
    // the station sent to the peer, the peer's cycle, what the peer sent back.
    void Step() {
        for (int run = 0; run < 8; ++run) {
            channel->ChannelMain(boost::system::error_code());
            stack_->GetOutputEvents().Clear();
            if (channel->GetLastDelay() > bpt::milliseconds(0)) break;
        }
        const Octets out = port->TakeSent();
        if (lineUp_ && !out.empty()) peer_->Buffer().AppendRx(out.data(), static_cast<uint32_t>(out.size()));
        if (lineUp_) Add(exchanges_, CountFrames(out), true);
        const std::size_t before = peer_->Received().size();
        peer_->Cycle();
        Octets back(peer_->Buffer().GetTxCount());
        peer_->Buffer().TakeTx(back.data(), static_cast<uint32_t>(back.size()));
        if (lineUp_) {
            port->Receive(back);
            Add(exchanges_, CountFrames(back), false);
        }
        for (std::size_t i = before; i < peer_->Received().size(); ++i) {
            const Octets& asdu = peer_->Received()[i];
            if (!asdu.empty() && asdu[0] == 103) syncs_.push_back({protocol::UtcNow(), SyncTime(asdu)});
            if (!asdu.empty() && asdu[0] == 104 && (asdu[2] & 0x3F) == 7) confirmations_.push_back(protocol::UtcNow());
        }
        clock_.Advance(kStepMs);
    }
    void Run(int ms) {
        for (int t = 0; t < ms; t += kStepMs) Step();
    }
    template <class Done>
    bool RunUntil(int ms, Done done) {
        for (int t = 0; t < ms; t += kStepMs) {
            if (done()) return true;
            Step();
        }
        return done();
    }

    // What passed the line of the balanced station since the line came back: the peer's
    // requests that reached the station (when, in order), the station's answers to them, and
    // those that came after the peer had given the request up (its t1).
    struct Exchanges {
        std::deque<int64_t> unanswered;
        int stale = 0;
        int firstRequestAt = -1;  // ms after the line came back
        int firstAnswerAt = -1;
    };
    void Add(Exchanges& e, const Ft12Count& count, bool fromStation) {
        const int64_t now = clock_.Ms();
        if (fromStation) {
            for (int i = 0; i < count.secondary && !e.unanswered.empty(); ++i) {
                if (e.firstAnswerAt < 0) e.firstAnswerAt = static_cast<int>(now - backAtMs_);
                if (now - e.unanswered.front() > kPeerT1Ms) ++e.stale;
                e.unanswered.pop_front();
            }
        } else {
            if (count.primary != 0 && e.firstRequestAt < 0) e.firstRequestAt = static_cast<int>(now - backAtMs_);
            for (int i = 0; i < count.primary; ++i) e.unanswered.push_back(now);
        }
    }

    void LineDown() {
        lineUp_ = false;
        if (GetParam().kind == Kind::Iec104) Disconnect();
    }
    void LineUp() {
        lineUp_ = true;
        backAtMs_ = clock_.Ms();
        exchanges_ = Exchanges{};
        if (GetParam().kind == Kind::Iec104) Connect();
    }

    void RequestSync() {
        coreToProt::SEventSendTimesync sync;
        sync.send = 1;
        Put(*stack_, sync);
    }
    int32_t Correction() {
        return static_cast<int32_t>(dynamic_cast<iec60870::CIecStationLayer&>(stack_->GetDataLayer()).GetTimeSyncCorrectionMs());
    }
    bool Communicates() { return stack_->GetLinkLayer().IsCommunicationOk() && peer_->Up(); }

    // The test command (C_TS_NA_1) of the centre, in the station's layout.
    Octets TestCommand() const {
        if (GetParam().kind == Kind::Iec104) return {104, 1, 6, 0, 1, 0, 0, 0, 0, 0x55, 0xAA};
        return {104, 1, 6, 1, 0, 0, 0, 0x55, 0xAA};
    }

    struct Sync {
        bpt::ptime sent;     // the clock when the peer took the frame
        bpt::ptime carried;  // the time in the ASDU
    };
    std::string Described() const {
        std::string text;
        for (const Sync& sync : syncs_)
            text += bpt::to_simple_string(sync.sent) + " carried " + bpt::to_simple_string(sync.carried) + "\n";
        return text;
    }

    LinkClock clock_;
    CSetupChannel setupChannel_{5, 20, 30, false, -1, false};
    CProtocolIec* protocol_ = nullptr;
    CIecStack* stack_ = nullptr;
    std::unique_ptr<Peer> peer_;
    bool lineUp_ = true;
    int64_t backAtMs_ = 0;
    Exchanges exchanges_;
    std::vector<Sync> syncs_;
    std::vector<bpt::ptime> confirmations_;
};

using StationOutageTest = LinkOutageTest;
using CentreRestartTest = LinkOutageTest;

const Station kControlling[] = {
    {"Unbalanced101", Kind::Unbalanced, CSetupProtocol::PROTOCOL_IEC101_UB_MASTER, "IEC101UB"},
    {"Balanced101", Kind::Balanced, CSetupProtocol::PROTOCOL_IEC101_B, "IEC101B"},
    {"Iec104", Kind::Iec104, CSetupProtocol::PROTOCOL_IEC104_MASTER, "IEC104"},
};

const Station kControlled[] = {
    {"Unbalanced101", Kind::Unbalanced, CSetupProtocol::PROTOCOL_IEC101_UB_SLAVE, "IEC101UB"},
    {"Balanced101", Kind::Balanced, CSetupProtocol::PROTOCOL_IEC101_B, "IEC101B"},
    {"Iec104", Kind::Iec104, CSetupProtocol::PROTOCOL_IEC104_SLAVE, "IEC104"},
};

// Outages of 5, 18 and 60 s, each several rounds; a clock synchronisation is asked for as the
// line goes down and each time the 20 s interval falls due in the outage.
TEST_P(StationOutageTest, AfterEachOutageOneFreshClockSynchronisationAndNothingOfTheOutageAnswered) {
    Build(true);
    ASSERT_TRUE(RunUntil(20000, [&] { return Communicates(); }));
    Run(3000);
    struct Row {
        int outageMs;
        int rounds;
    };
    const Row rows[] = {{5000, 4}, {18000, 4}, {60000, 2}, {18000, 2}, {5000, 2}};
    const bool balanced = GetParam().kind == Kind::Balanced;
    bool waitedAtReturn = false;
    for (const Row& row : rows) {
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(std::to_string(row.outageMs) + " ms outage, round " + std::to_string(round));
            const std::size_t before = syncs_.size();
            LineDown();
            RequestSync();
            for (int t = 0; t < row.outageMs; t += 20000) {
                Run(std::min(20000, row.outageMs - t));
                if (t + 20000 < row.outageMs) RequestSync();
            }
            if (protocol_->GetStatus().GetState() == ProtocolStatus::Waiting) {
                waitedAtReturn = true;
                if (!balanced) {
                    // A late answer of the outstation that reaches the station while it waits
                    // answers nothing: it is discarded, and the wait goes on.
                    port->Receive({0x10, 0x09, kLinkAddress, 0x09 + kLinkAddress, 0x16});
                    Step();
                    EXPECT_EQ(port->Pending(), 0u);
                    EXPECT_EQ(protocol_->GetStatus().GetState(), ProtocolStatus::Waiting);
                }
            }
            ASSERT_EQ(syncs_.size(), before) << Described();
            LineUp();
            // Back: the link comes up within the time a station waits to poll again, plus the
            // retries of its start-up.
            ASSERT_TRUE(RunUntil(40000, [&] { return Communicates() && syncs_.size() > before; }))
                << Described();
            Run(5000);
            EXPECT_EQ(syncs_.size(), before + 1) << Described();
            for (std::size_t i = before; i < syncs_.size(); ++i) {
                const bpt::time_duration ahead = syncs_[i].carried - syncs_[i].sent;
                EXPECT_TRUE(ahead >= bpt::milliseconds(0) && ahead <= bpt::milliseconds(Correction()))
                    << bpt::to_simple_string(syncs_[i].carried) << " sent at " << bpt::to_simple_string(syncs_[i].sent);
            }
            if (balanced) {
                // The peer asks on its own: its first request after the outage is answered in the
                // next runs, and no answer goes to a request the peer has given up.
                ASSERT_GE(exchanges_.firstRequestAt, 0);
                EXPECT_GE(exchanges_.firstAnswerAt, exchanges_.firstRequestAt);
                EXPECT_LE(exchanges_.firstAnswerAt - exchanges_.firstRequestAt, 3 * kStepMs);
                EXPECT_EQ(exchanges_.stale, 0);
            }
        }
    }
    // The table reached the state it is about: the line came back while the station waited.
    EXPECT_TRUE(waitedAtReturn);
}

// The centre restarts its link 1, 5 and 15 s apart, rounds of each; right after each restart,
// once its link is up, it sends a test command, whose confirmation comes within the round trip.
TEST_P(CentreRestartTest, TheFirstCommandAfterACentresRestartIsConfirmedWithinTheRoundTrip) {
    Build(false);
    ASSERT_TRUE(RunUntil(20000, [&] { return Communicates(); }));
    Run(2000);
    const int apart[] = {1000, 5000, 15000, 1000, 5000, 1000};
    int restarts = 0;
    for (int gap : apart) {
        for (int round = 0; round < 3; ++round, ++restarts) {
            SCOPED_TRACE(std::to_string(gap) + " ms apart, round " + std::to_string(round));
            if (GetParam().kind == Kind::Iec104) {
                // The centre's new connection, of a link started afresh.
                Disconnect();
                Step();
                peer_ = std::make_unique<Peer>(Kind::Iec104, true);
                Connect();
            } else {
                peer_->Restart();
            }
            Step();
            ASSERT_TRUE(RunUntil(10000, [&] { return peer_->Up(); }));
            const std::size_t before = confirmations_.size();
            const bpt::ptime sent = protocol::UtcNow();
            peer_->Offer(TestCommand());
            ASSERT_TRUE(RunUntil(10000, [&] { return confirmations_.size() > before; }));
            EXPECT_LE(confirmations_[before] - sent, bpt::milliseconds(500))
                << "confirmed " << bpt::to_simple_string(confirmations_[before] - sent) << " after the command";
            Run(gap);
        }
    }
    EXPECT_EQ(restarts, 18);
}

INSTANTIATE_TEST_SUITE_P(Stations, StationOutageTest, ::testing::ValuesIn(kControlling),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Stations, CentreRestartTest, ::testing::ValuesIn(kControlled),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace link_outage
