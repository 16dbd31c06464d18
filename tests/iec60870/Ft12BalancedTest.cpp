// The balanced IEC 60870-5-101 link: a controlled station's link fed with the frames of a
// scripted controlling station on an injected clock, and two links back to back.
#include <functional>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "Ft12Frames.h"
#include "Ft12Side.h"
#include "LinkClock.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/MonitorElements.h"
#include "runtime/Metrics.h"
#include "runtime/Settings.h"
#include "support/LogCapture.h"

using lumox::test::CountingAsdu;
using lumox::test::FixedFrame;
using lumox::test::kT1Ms;
using lumox::test::LinkClock;
using lumox::test::LogCapture;
using lumox::test::VariableFrame;
using Link = CIec101BalancedLinkLayer;
using Side = lumox::test::Ft12Side<Link>;
using Frames = std::vector<std::string>;

namespace {

constexpr uint32_t kIdleS = 5;

// The scripted peer is the controlling station: DIR is set in its frames.
constexpr uint8_t kDir = 0x80;
const std::string kPeerStatusOk = FixedFrame(kDir | 0x0B);
const std::string kPeerAck = FixedFrame(kDir | 0x00);
const std::string kPeerReset = FixedFrame(kDir | 0x40);
// This station's frames (DIR clear).
const std::string kMyRequestStatus = FixedFrame(0x49);
const std::string kMyResetLink = FixedFrame(0x40);
const std::string kMyAck = FixedFrame(0x00);
const std::string kMyNack = FixedFrame(0x01);

class Ft12BalancedTest : public ::testing::Test {
protected:
    ~Ft12BalancedTest() override {
        auto& settings = Gateway::System::Settings::Instance();
        settings.Erase("protocol.iec101b.tdc-workaround");
        settings.Erase("protocol.iec101b.dfc-delay");
    }
    static void SetTdc(bool on) { Gateway::System::Settings::Instance().Set("protocol.iec101b.tdc-workaround", boost::any(on)); }

    // A controlled station's link of address 1, sent frames transmitted up to twice.
    static Side Make(uint32_t transmissions = 2) { return Side(1, 1, 1, kT1Ms, kIdleS, transmissions, false); }

    // The start-up against the scripted controlling station.
    void Connect(Side& b, bool tdc) {
        b.Cycle();
        ASSERT_EQ(b.TakeFrames(), Frames{kMyRequestStatus});
        b.Inject(kPeerStatusOk);
        b.Cycle();
        ASSERT_EQ(b.TakeFrames(), Frames{kMyResetLink});
        if (!tdc) {
            b.Inject(kPeerReset);
            b.Cycle();
            ASSERT_EQ(b.TakeFrames(), Frames{kMyAck});
            ASSERT_FALSE(b.link.IsConnected());
        }
        b.Inject(kPeerAck);
        b.Cycle();
        ASSERT_TRUE(b.link.IsConnected());
        ASSERT_TRUE(b.link.IsCommunicationOk());
        // The peer's reset asks for the status once more.
        afterConnect = b.TakeFrames();
        if (!afterConnect.empty() && afterConnect.front() == kMyRequestStatus) {
            b.Inject(kPeerStatusOk);
            b.Cycle();
            afterConnect = b.TakeFrames();
        }
    }

    Frames afterConnect;  // what the link sent in the cycles that connected it

    LinkClock clock;
    LogCapture log{"Gateway.Iec60870"};
};

TEST_F(Ft12BalancedTest, TimersFallBackToTheirDefaults) {
    Side zero(1, 1, 1, 0, 0, 2, false);
    EXPECT_EQ(zero.Buffer().GetT1Ms(), 1500u);
    zero.Cycle();
    zero.Inject(FixedFrame(kDir | 0x0B));
    zero.Cycle();
    zero.Inject(kPeerAck);
    zero.Cycle();
    ASSERT_TRUE(zero.link.IsConnected());
    zero.TakeFrames();
    // The idle interval of 0 is 30 s: the first TEST_LINK goes out after it, not before.
    clock.Advance(29900);
    zero.Cycle();
    EXPECT_EQ(zero.TakeFrames(), Frames{});
    clock.Advance(200);
    zero.Cycle();
    EXPECT_EQ(zero.TakeFrames(), Frames{FixedFrame(0x72)});  // TEST_LINK, FCV, FCB 1
}

TEST_F(Ft12BalancedTest, StartsUpWithAndWithoutTheTdcWorkaround) {
    for (bool tdc : {true, false}) {
        SetTdc(tdc);
        Side b = Make();
        EXPECT_EQ(b.link.IsTdcWorkaround(), tdc);
        Connect(b, tdc);
        EXPECT_EQ(log.Count("Linklayer connected"), 1u);
        log.Clear();
    }
}

TEST_F(Ft12BalancedTest, UserDataGoesBothWaysWithConfirmationAndRepeatsAreNotDeliveredTwice) {
    SetTdc(true);
    Side b = Make();
    Connect(b, true);
    // Sent: send/confirm with FCB 1 first after the reset, confirmed with result 3.
    b.Offer(CountingAsdu(1, 4));
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, CountingAsdu(1, 4))});
    EXPECT_TRUE(b.link.IsBusy());
    b.Inject(kPeerAck);
    EXPECT_EQ(b.Cycle(), 3);
    EXPECT_FALSE(b.link.IsBusy());
    EXPECT_TRUE(b.queue.empty());
    b.Offer(CountingAsdu(9, 3));
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x53, CountingAsdu(9, 3))});
    b.Inject(FixedFrame(kDir));
    EXPECT_EQ(b.Cycle(), 3);

    // Received: delivered and confirmed; the same frame again (same FCB) only confirmed.
    const std::string data = VariableFrame(kDir | 0x73, CountingAsdu(0x40, 6));
    b.Inject(data);
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.TakeFrames(), Frames{kMyAck});
    b.Inject(data);
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.TakeFrames(), Frames{kMyAck});
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], CountingAsdu(0x40, 6));
    // A frame the data layer did not process is answered with NACK.
    b.refuseNext = true;
    b.Inject(VariableFrame(kDir | 0x53, CountingAsdu(0x50, 2)));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.TakeFrames(), Frames{kMyNack});
}

TEST_F(Ft12BalancedTest, ReceivedFramesAsTheScanFindsThem) {
    SetTdc(true);
    Side b = Make();
    Connect(b, true);
    const auto asdu = CountingAsdu(0x20, 5);
    // In pieces: nothing moves until the frame is whole.
    const std::string whole = VariableFrame(kDir | 0x73, asdu);
    b.Inject(whole.substr(0, 20));
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.Buffer().GetRxCount(), 7u);
    b.Inject(whole.substr(20));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.Buffer().GetRxCount(), 0u);
    b.TakeFrames();

    // Noise ahead of a frame, a start with two different lengths: a byte at a time.
    const unsigned refusedBefore = MetricsRegistry::Get("iec_ft12_frames_refused_total");
    b.Inject("00 FF 68 05 06 " + VariableFrame(kDir | 0x53, asdu));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.received.back(), asdu);
    EXPECT_EQ(b.link.GetRefusedFrameCount(), 1u);
    EXPECT_EQ(MetricsRegistry::Get("iec_ft12_frames_refused_total"), refusedBefore + 1);
    b.TakeFrames();
    // A damaged checksum is refused and logged; the frame behind it is taken.
    std::string damaged = VariableFrame(kDir | 0x73, asdu);
    damaged[damaged.size() - 4] = damaged[damaged.size() - 4] == '0' ? '1' : '0';
    b.Inject(damaged + VariableFrame(kDir | 0x73, CountingAsdu(0x30, 2)));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.received.back(), CountingAsdu(0x30, 2));
    EXPECT_EQ(b.link.GetRefusedFrameCount(), 2u);
    EXPECT_EQ(log.Count("CRC error!"), 1u);
    b.TakeFrames();

    // Without FCV: always new, and the expected FCB is undetermined afterwards.
    const std::string noFcv = VariableFrame(kDir | 0x43, asdu);
    b.Inject(noFcv);
    EXPECT_EQ(b.Cycle(), 2);
    b.Inject(noFcv);
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.link.GetExpectedFcb(), 255);
    EXPECT_EQ(b.TakeFrames(), (Frames{kMyAck, kMyAck}));
    // SEND/NO REPLY: delivered, not confirmed; the next send/confirm is confirmed again.
    b.Inject(VariableFrame(kDir | 0x44, asdu));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.TakeFrames(), Frames{});
    b.Inject(VariableFrame(kDir | 0x53, asdu));
    EXPECT_EQ(b.Cycle(), 2);
    EXPECT_EQ(b.TakeFrames(), Frames{kMyAck});
    // A variable frame of another function is not implemented.
    b.Inject(VariableFrame(kDir | 0x48, asdu));
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.TakeFrames(), Frames{FixedFrame(0x0F)});
    // A fixed frame for another address is dropped, counted and logged.
    b.Inject(FixedFrame(kDir | 0x52, 2));
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.TakeFrames(), Frames{});
    EXPECT_EQ(log.Count("ERROR Invalid link address, 2, expected 1"), 1u);
    EXPECT_EQ(b.link.GetRefusedFrameCount(), 3u);
}

TEST_F(Ft12BalancedTest, AnAsduIsDeliveredWhenItFitsTheReceiveBuffer) {
    struct Case {
        uint32_t addressLength;
        std::size_t asduLength;
        std::size_t delivered;
    };
    // The data layer's buffer holds 249 octets.
    const Case cases[] = {{1, 247, 247}, {1, 249, 249}, {1, 253, 0}, {2, 249, 249}, {2, 252, 0}};
    SetTdc(true);
    for (const Case& c : cases) {
        Side b(c.addressLength, 1, c.addressLength, kT1Ms, kIdleS, 2, false);
        b.receiveSize = 249;
        b.Inject(VariableFrame(kDir | 0x43, CountingAsdu(0, c.asduLength), 1, c.addressLength));
        EXPECT_EQ(b.Cycle(), 2) << c.asduLength;
        ASSERT_EQ(b.received.size(), 1u);
        EXPECT_EQ(b.received[0].size(), c.delivered) << c.addressLength << "/" << c.asduLength;
        EXPECT_EQ(b.Buffer().GetRxCount(), 0u);
    }
}

TEST_F(Ft12BalancedTest, WithoutTheTdcWorkaroundDataBeforeTheStartUpIsRefused) {
    SetTdc(false);
    Side b = Make();
    b.Inject(VariableFrame(kDir | 0x73, CountingAsdu(1, 3)));
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.received.size(), 0u);
    EXPECT_EQ(b.TakeFrames().front(), kMyNack);
    EXPECT_EQ(log.Count("ForceLinkReset: received data, but linklayer not connected"), 1u);
    // A reset by the peer on a connected link starts the link up again.
    Side c = Make();
    Connect(c, false);
    c.Inject(kPeerReset);
    c.Cycle();
    EXPECT_FALSE(c.link.IsConnected());
    EXPECT_EQ(log.Count("ForceLinkReset: received reset on connected linklayer"), 1u);
}

TEST_F(Ft12BalancedTest, UnconfirmedUserDataIsRepeatedThenTheLinkIsReset) {
    SetTdc(true);
    Side b = Make(2);  // one repetition
    Connect(b, true);
    b.Offer(CountingAsdu(1, 4));
    b.Cycle();
    const Frames first = b.TakeFrames();
    ASSERT_EQ(first, Frames{VariableFrame(0x73, CountingAsdu(1, 4))});
    clock.Advance(kT1Ms - 10);
    EXPECT_EQ(b.Cycle(), 0);
    clock.Advance(20);
    EXPECT_EQ(b.Cycle(), 1);
    EXPECT_EQ(b.TakeFrames(), first);  // the same frame, same FCB
    clock.Advance(kT1Ms + 10);
    EXPECT_EQ(b.Cycle(), 1);
    EXPECT_EQ(log.Count("ForceLinkReset: Data send retry failed"), 1u);
    EXPECT_FALSE(b.link.IsConnected());
    EXPECT_TRUE(b.link.IsBusy());
}

TEST_F(Ft12BalancedTest, AFramePendingAtAResetGoesOutOnceMoreThenItIsDiscarded) {
    for (uint32_t transmissions : {0u, 1u}) {
        SetTdc(true);
        Side b = Make(transmissions);
        Connect(b, true);
        b.Offer(CountingAsdu(1, 4));
        b.Cycle();
        ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, CountingAsdu(1, 4))});
        clock.Advance(kT1Ms + 10);
        EXPECT_EQ(b.Cycle(), 1);  // no repetition: reset
        EXPECT_EQ(log.Count("ForceLinkReset: Data send retry failed"), 1u);
        clock.Advance(10);
        Connect(b, true);
        // Connected again: the frame goes out once more, as a new frame (FCB 1 after the reset).
        EXPECT_EQ(afterConnect, Frames{VariableFrame(0x73, CountingAsdu(1, 4))});
        EXPECT_EQ(log.Count("RESEND previous session USER_DATA"), 1u);
        // Unconfirmed once more: discarded with an ERROR; the data layer hears 6, the link is free.
        clock.Advance(kT1Ms + 10);
        EXPECT_EQ(b.Cycle(), 6);
        EXPECT_FALSE(b.link.IsBusy());
        EXPECT_TRUE(b.queue.empty());
        EXPECT_EQ(log.Count("ERROR USER_DATA of 4 octets discarded"), 1u) << transmissions;
        // And the link starts up and carries data again.
        clock.Advance(10);
        Connect(b, true);
        EXPECT_EQ(afterConnect, Frames{});
        b.Offer(CountingAsdu(7, 2));
        b.Cycle();
        EXPECT_EQ(b.TakeFrames().size(), 1u);
        log.Clear();
    }
}

// A frame pending at a reset goes out once more after it as the station's resend rule makes it:
// an untimed measured value not topical, a timed one as it was; one the rule refuses is
// dropped (no fault: an INFO), and the link is free.
TEST_F(Ft12BalancedTest, AFramePendingAtAResetGoesOutOnceMoreAsTheResendRuleMakesIt) {
    // Cause of one octet, common address of one, object address of two.
    const auto rule = [](uint8_t* asdu, uint32_t length) {
        return iec60870::MarkResentValuesNotTopical(asdu, length, 1, 1, 2);
    };
    const std::vector<uint8_t> untimed{13, 1, 3, 1, 0xC8, 0, 0, 0, 0x20, 0x41, 0x00};
    std::vector<uint8_t> notTopical = untimed;
    notTopical.back() = 0x40;
    const std::vector<uint8_t> timed{36, 1, 3, 1, 0xC8, 0, 0, 0, 0x20, 0x41, 0x00, 0x2A, 0x76, 15, 10, 15, 1, 25};
    const std::vector<uint8_t> noQuality{21, 1, 3, 1, 0xC8, 0, 0x00, 0x40};
    struct Case {
        const char* name;
        std::vector<uint8_t> pending;
        std::vector<uint8_t> again;  // empty: discarded
    };
    const Case cases[] = {
        {"untimed short float", untimed, notTopical},
        {"short float with time tag", timed, timed},
        {"normalised value without quality", noQuality, {}},
    };
    SetTdc(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side b = Make(1);
        b.link.SetResendRule(rule);
        Connect(b, true);
        b.Offer(c.pending);
        b.Cycle();
        ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, c.pending)});
        clock.Advance(kT1Ms + 10);
        EXPECT_EQ(b.Cycle(), 1);
        clock.Advance(10);
        Connect(b, true);
        if (c.again.empty()) {
            EXPECT_EQ(afterConnect, Frames{});
            EXPECT_FALSE(b.link.IsBusy());
            EXPECT_EQ(log.Count("INFO USER_DATA of " + std::to_string(c.pending.size()) +
                                " octets not sent again after the link was connected again"),
                      1u);
            EXPECT_EQ(log.Count("ERROR"), 0u);
        } else {
            EXPECT_EQ(afterConnect, Frames{VariableFrame(0x73, c.again)});
        }
        log.Clear();
    }
}

// A clock synchronisation command (C_CS_NA_1, cause 6) carries the time of its sending: repeated,
// its time moves on by the time since it went out, and one pending when the link is reset is
// dropped (the data layer builds a new one). Its confirmation and its refusal (causes 7 and 71)
// mirror the command's time: repeated as they are, and sent once more after a reset like any
// other answer.
TEST_F(Ft12BalancedTest, AClockSynchronisationCommandTakesTheTimeOfItsRepetitionAndItsAnswersKeepTheirs) {
    const auto sync = [](uint8_t cot, std::vector<uint8_t> tag) {
        std::vector<uint8_t> asdu{103, 1, cot, 1, 0, 0, 0};
        asdu.insert(asdu.end(), tag.begin(), tag.end());
        return asdu;
    };
    const std::vector<uint8_t> tag{0x2A, 0x76, 15, 10, 15 | 0x60, 1, 25};  // 10:15:30.250, a Wednesday
    struct Case {
        uint8_t cot;
        std::vector<uint8_t> repeated;   // the ASDU of the repetition T1 later (after 1010 ms)
        bool sentAfterReset;             // a frame pending at a reset goes out once more
    };
    const Case cases[] = {
        {6, sync(6, {0x1C, 0x7A, 15, 10, 15, 1, 25}), false},
        {7, sync(7, tag), true},
        {0x47, sync(0x47, tag), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cot));
        SetTdc(true);
        {
            Side b = Make(2);  // one repetition
            Connect(b, true);
            b.Offer(sync(c.cot, tag));
            b.Cycle();
            ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, sync(c.cot, tag))});
            clock.Advance(kT1Ms + 10);
            EXPECT_EQ(b.Cycle(), 1);
            EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, c.repeated)});
        }
        {
            // Refused (NACK) 300 ms after it went out: sent again at once, a new frame; the
            // command's time has moved on by the 300 ms, its answers' have not.
            Side b = Make(2);
            Connect(b, true);
            b.Offer(sync(c.cot, tag));
            b.Cycle();
            ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, sync(c.cot, tag))});
            clock.Advance(300);
            b.Inject(FixedFrame(kDir | 0x01));
            b.Cycle();
            EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x53, c.cot == 6 ? sync(6, {0x56, 0x77, 15, 10, 15, 1, 25})
                                                                            : sync(c.cot, tag))});
        }
        {
            Side b = Make(1);  // no repetition: reset
            Connect(b, true);
            b.Offer(sync(c.cot, tag));
            b.Cycle();
            ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, sync(c.cot, tag))});
            clock.Advance(kT1Ms + 10);
            EXPECT_EQ(b.Cycle(), 1);
            clock.Advance(10);
            Connect(b, true);
            EXPECT_EQ(afterConnect, c.sentAfterReset ? Frames{VariableFrame(0x73, sync(c.cot, tag))} : Frames{});
        }
    }
}

// The peer resets this station's link once as its part of the start-up (up to t1 after this
// station's reset of the peer's link was confirmed). A reset at any later time is a restart of
// the peer: the station, connected still, asks for the peer's status and resets the peer's link
// before it sends user data again; a frame the restart left unconfirmed goes out once more, as a
// new frame. Rows: when the reset comes, and whether a frame waits for its confirmation then.
TEST_F(Ft12BalancedTest, APeerThatRestartsItsLinkHasItResetBeforeUserDataGoesOn) {
    struct Case {
        const char* name;
        int resetAfterMs;    // after the confirmation of this station's reset of the peer's link
        bool frameWaiting;   // a frame of this station waits for its confirmation at the reset
        bool restart;        // the reset is a restart of the peer
    };
    const Case cases[] = {
        {"its part of the start-up", 200, false, false},
        {"a restart", 1500, false, true},
        {"a restart while a frame waits", 1500, true, true},
        {"a restart seconds later", 4000, true, true},
    };
    const auto asdu = CountingAsdu(1, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTdc(true);
        Side b = Make();
        Connect(b, true);
        ASSERT_EQ(afterConnect, Frames{});
        clock.Advance(c.resetAfterMs);
        if (c.frameWaiting) {
            b.Offer(asdu);
            b.Cycle();
            ASSERT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, asdu)});
        }
        // The peer's start-up: its status request, its reset of this station's link.
        b.Inject(FixedFrame(kDir | 0x49));
        b.Cycle();
        EXPECT_EQ(b.TakeFrames(), Frames{FixedFrame(0x0B)});
        b.Inject(kPeerReset);
        b.Cycle();
        EXPECT_EQ(b.TakeFrames(), (Frames{kMyAck, kMyRequestStatus}));
        EXPECT_TRUE(b.link.IsConnected());
        b.Inject(kPeerStatusOk);
        b.Cycle();
        if (c.restart) {
            EXPECT_EQ(b.TakeFrames(), Frames{kMyResetLink});
            EXPECT_FALSE(b.link.SendsOfferedDataNow());
            b.Inject(kPeerAck);
            b.Cycle();
        }
        // Data again, the first frame with FCB 1 after a reset of the peer's link: the one the
        // restart left unconfirmed, else the next one offered.
        if (!c.frameWaiting) b.Offer(asdu);
        if (!c.frameWaiting) b.Cycle();
        EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, asdu)});
        b.Inject(kPeerAck);
        EXPECT_EQ(b.Cycle(), 3);
        EXPECT_FALSE(b.link.IsBusy());
        EXPECT_EQ(b.TakeFrames(), Frames{});
        EXPECT_EQ(log.Count("ForceLinkReset"), 0u);
        EXPECT_EQ(log.Count("The peer restarted its link"), c.restart ? 1u : 0u);
        log.Clear();
    }
}

// Two stations of this link, one restarting its link again and again at gaps of 1 to 15 s: each
// time both are connected again within a few exchanges, with one reset of the restarted link
// by the other and none in answer to that one, and user data goes both ways.
TEST_F(Ft12BalancedTest, APairStaysConnectedAcrossRestartsOfOneSide) {
    SetTdc(true);
    Side a(1, 7, 1, kT1Ms, kIdleS, 3, true);
    Side b(1, 7, 1, kT1Ms, kIdleS, 3, false);
    const auto run = [&](int cycles, const std::function<bool()>& done) {
        for (int i = 0; i < cycles; ++i) {
            if (done()) return true;
            a.Cycle();
            lumox::test::Pass(a, b);
            b.Cycle();
            lumox::test::Pass(b, a);
            clock.Advance(10);
        }
        return done();
    };
    const auto resets = [](const Frames& frames) {
        std::size_t n = 0;
        for (const std::string& f : frames) n += f == FixedFrame(0xC0, 7) || f == FixedFrame(0x40, 7) ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(run(200, [&] { return a.link.IsConnected() && b.link.IsConnected(); }));
    const int gaps[] = {1000, 5000, 15000, 1000, 3000, 1000, 15000, 5000};
    uint8_t n = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        Side& restarting = round % 3 == 2 ? b : a;
        Side& other = round % 3 == 2 ? a : b;
        const std::size_t ownBefore = resets(restarting.sent);
        const std::size_t otherBefore = resets(other.sent);
        restarting.Cycle(1);
        ASSERT_TRUE(run(100, [&] { return a.link.IsConnected() && b.link.IsConnected() && !a.link.IsBusy() && !b.link.IsBusy(); }));
        a.Offer(CountingAsdu(n, 3));
        b.Offer(CountingAsdu(static_cast<uint8_t>(0x80 + n), 3));
        ASSERT_TRUE(run(100, [&] { return a.received.size() == n + 1u && b.received.size() == n + 1u; }));
        EXPECT_EQ(b.received.back(), CountingAsdu(n, 3));
        EXPECT_EQ(a.received.back(), CountingAsdu(static_cast<uint8_t>(0x80 + n), 3));
        run(gaps[round % 8] / 10, [] { return false; });
        // The restarted side reset the other's link once; the other reset the restarted one's
        // once in answer, and nothing answered that.
        EXPECT_EQ(resets(restarting.sent) - ownBefore, 1u);
        EXPECT_EQ(resets(other.sent) - otherBefore, 1u);
        ++n;
    }
    EXPECT_EQ(log.Count("ForceLinkReset: By data layer"), 24u);
    EXPECT_EQ(log.Count("ForceLinkReset"), 24u);
}

TEST_F(Ft12BalancedTest, AnAcknowledgementAwaitedForATestEndsAtT1WithAReset) {
    SetTdc(true);
    Side b = Make();
    Connect(b, true);
    clock.Advance(kIdleS * 1000 + 10);
    b.Cycle();
    ASSERT_EQ(b.TakeFrames(), Frames{FixedFrame(0x72)});  // TEST_LINK
    // A response of an unexpected function ends only the link-control wait.
    b.Inject(FixedFrame(kDir | 0x09));
    EXPECT_EQ(b.Cycle(), 0);
    clock.Advance(kT1Ms + 10);
    EXPECT_EQ(b.Cycle(), 1);
    EXPECT_EQ(log.Count("ForceLinkReset: Timeout of TEST_LINK"), 1u);
    // Not 1 for ever: the start-up begins again.
    EXPECT_EQ(b.Cycle(), 0);
    EXPECT_EQ(b.TakeFrames(), Frames{kMyRequestStatus});
}

TEST_F(Ft12BalancedTest, APeerReportingDfcIsPolledWithStatusRequestsInsteadOfData) {
    SetTdc(true);
    Side b = Make();
    Connect(b, true);
    b.Offer(CountingAsdu(1, 2));
    b.Cycle();
    b.TakeFrames();
    b.Inject(FixedFrame(kDir | 0x10));  // ACK with DFC
    EXPECT_EQ(b.Cycle(), 3);
    b.Offer(CountingAsdu(5, 2));
    // The first poll at once; the answer with DFC keeps data back.
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{kMyRequestStatus});
    b.Inject(FixedFrame(kDir | 0x10 | 0x0B));
    b.Cycle();
    clock.Advance(kT1Ms * 3);
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{});
    // The idle test's acknowledgement ends the outstanding poll; a poll period later the next.
    clock.Advance(kIdleS * 1000);
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{FixedFrame(0x52)});
    b.Inject(FixedFrame(kDir | 0x10));
    b.Cycle();
    clock.Advance(kT1Ms / 2);
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{});
    clock.Advance(kT1Ms / 2 + 10);
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{kMyRequestStatus});
    // STATUS_OK without DFC lets the data go.
    b.Inject(kPeerStatusOk);
    b.Cycle();
    b.Cycle();
    EXPECT_EQ(b.TakeFrames(), Frames{VariableFrame(0x73, CountingAsdu(5, 2))});
}

TEST_F(Ft12BalancedTest, APairConnectsAndCarriesDataBothWays) {
    for (bool tdc : {true, false}) {
        SetTdc(tdc);
        Side a(1, 7, 1, kT1Ms, kIdleS, 3, true);
        Side b(1, 7, 1, kT1Ms, kIdleS, 3, false);
        for (int i = 0; i < 200 && !(a.link.IsConnected() && b.link.IsConnected()); ++i) {
            a.Cycle();
            lumox::test::Pass(a, b);
            b.Cycle();
            lumox::test::Pass(b, a);
            clock.Advance(10);
        }
        ASSERT_TRUE(a.link.IsConnected() && b.link.IsConnected()) << tdc;
        for (uint8_t n = 0; n < 5; ++n) {
            a.Offer(CountingAsdu(n, 8));
            b.Offer(CountingAsdu(0x80 + n, 5));
        }
        for (int i = 0; i < 200 && (a.received.size() < 5 || b.received.size() < 5 || !a.queue.empty()); ++i) {
            a.Cycle();
            lumox::test::Pass(a, b);
            b.Cycle();
            lumox::test::Pass(b, a);
            clock.Advance(10);
        }
        ASSERT_EQ(b.received.size(), 5u) << tdc;
        ASSERT_EQ(a.received.size(), 5u) << tdc;
        for (uint8_t n = 0; n < 5; ++n) {
            EXPECT_EQ(b.received[n], CountingAsdu(n, 8));
            EXPECT_EQ(a.received[n], CountingAsdu(0x80 + n, 5));
        }
        EXPECT_TRUE(a.queue.empty() && b.queue.empty());
        EXPECT_EQ(log.Count("ForceLinkReset"), 0u) << tdc;
    }
}

}  // namespace
