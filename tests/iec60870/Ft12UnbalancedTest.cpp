// The unbalanced links: the primary (101 controlling station, 103 mode), the 101 secondary and
// the 103 device's link, each fed with the frames of a scripted peer on an injected clock, and
// primaries back to back with secondaries.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "Ft12Frames.h"
#include "Ft12Side.h"
#include "LinkClock.h"
#include "iec60870/CIec101BalancedLinkLayer.h"
#include "iec60870/CIec101UBLinkLayerMaster.h"
#include "iec60870/CIec101UBLinkLayerSlave.h"
#include "iec60870/CIec103LinkLayerServer.h"
#include "protocol/Clock.h"
#include "runtime/Settings.h"
#include "runtime/Timer.h"
#include "support/LogCapture.h"

using lumox::test::CountingAsdu;
using lumox::test::FixedFrame;
using lumox::test::kT1Ms;
using lumox::test::LinkClock;
using lumox::test::LogCapture;
using lumox::test::Pass;
using lumox::test::VariableFrame;
using Master = lumox::test::Ft12Side<CIec101UBLinkLayerMaster>;
using Slave = lumox::test::Ft12Side<CIec101UBLinkLayerSlave>;
using Server103 = lumox::test::Ft12Side<CIec103LinkLayerServer>;
using Frames = std::vector<std::string>;

namespace {

// Requests of the primary (PRM 0x40, FCV 0x10, FCB 0x20) and responses of the secondary.
const std::string kRequestStatus = FixedFrame(0x49);
const std::string kResetLink = FixedFrame(0x40);
const std::string kResetFcb = FixedFrame(0x47);
const std::string kClass1Fcb1 = FixedFrame(0x7A);
const std::string kClass2Fcb0 = FixedFrame(0x5B);
const std::string kAck = FixedFrame(0x00);
const std::string kNack = FixedFrame(0x01);
const std::string kNoData = FixedFrame(0x09);
const std::string kStatusOk = FixedFrame(0x0B);
const std::string kNotImplemented = FixedFrame(0x0F);

class Ft12UnbalancedTest : public ::testing::Test {
protected:
    ~Ft12UnbalancedTest() override { Gateway::System::Settings::Instance().Erase("protocol.iec101ub.nodata-wait"); }

    // The master's start-up against a scripted outstation; its first class 1 poll is sent.
    void StartUp(Master& m) {
        EXPECT_EQ(m.Cycle(), 0);
        ASSERT_EQ(m.TakeFrames(), Frames{kRequestStatus});
        m.Inject(kStatusOk);
        EXPECT_EQ(m.Cycle(), 6);
        EXPECT_EQ(m.Cycle(), 0);  // link ready: the reset is needed
        EXPECT_EQ(m.Cycle(), 0);
        ASSERT_EQ(m.TakeFrames(), Frames{kResetLink});
        m.Inject(kAck);
        EXPECT_EQ(m.Cycle(), 6);
        EXPECT_EQ(m.Cycle(), 0);  // reset done: class 1 next
        EXPECT_EQ(m.Cycle(), 0);
        ASSERT_EQ(m.TakeFrames(), Frames{kClass1Fcb1});
    }
    // Cycles until the link sends something or n cycles passed.
    template <class Side>
    Frames CycleUntilSent(Side& side, int n = 10) {
        for (int i = 0; i < n; ++i) {
            side.Cycle();
            Frames frames = side.TakeFrames();
            if (!frames.empty()) return frames;
        }
        return {};
    }

    LinkClock clock;
    LogCapture log{"Gateway.Iec60870"};
};

TEST_F(Ft12UnbalancedTest, MasterStartsUpThenPollsClass1AfterAcdAndClass2Otherwise) {
    Master m(1, 1, 1, kT1Ms, 0, false);
    EXPECT_EQ(m.link.GetTypeName(), "101 UB Master");
    StartUp(m);
    // No data: class 2 next (FCB toggled), NO_DATA with ACD: class 1 next.
    m.Inject(kNoData);
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_EQ(CycleUntilSent(m), Frames{kClass2Fcb0});
    m.Inject(FixedFrame(0x29));
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_EQ(CycleUntilSent(m), Frames{FixedFrame(0x7A)});
    // User data of class 1 is delivered; an ASDU of L - 2 octets.
    m.Inject(VariableFrame(0x08, CountingAsdu(3, 12)));
    EXPECT_EQ(m.Cycle(), 2);
    ASSERT_EQ(m.received.size(), 1u);
    EXPECT_EQ(m.received[0], CountingAsdu(3, 12));
    // The pending ASDU goes out with send/confirm; ACK gives 3.
    m.Offer(CountingAsdu(0x60, 4));
    EXPECT_EQ(CycleUntilSent(m), Frames{VariableFrame(0x53, CountingAsdu(0x60, 4))});
    m.Inject(kAck);
    EXPECT_EQ(m.Cycle(), 3);
    EXPECT_FALSE(m.link.IsBusy());
    // A single character to send/confirm: 3; to a poll: 6. NACK: 4.
    m.Offer(CountingAsdu(0x70, 2));
    EXPECT_EQ(CycleUntilSent(m), Frames{VariableFrame(0x73, CountingAsdu(0x70, 2))});
    m.Inject("E5");
    EXPECT_EQ(m.Cycle(), 3);
    EXPECT_EQ(CycleUntilSent(m), Frames{kClass2Fcb0});
    m.Inject("E5");
    EXPECT_EQ(m.Cycle(), 6);
    m.Offer(CountingAsdu(0x75, 2));
    EXPECT_EQ(CycleUntilSent(m), Frames{VariableFrame(0x73, CountingAsdu(0x75, 2))});
    m.Inject(kNack);
    EXPECT_EQ(m.Cycle(), 4);
    EXPECT_FALSE(m.link.IsBusy());
    // Every frame sent and received went to the packet log.
    EXPECT_GE(m.system.pcap.size(), 2 * m.sent.size() - 1);
    EXPECT_EQ(m.system.pcap.front(), kRequestStatus);
}

TEST_F(Ft12UnbalancedTest, MasterTimeOutsAndStaleBytes) {
    Master m(1, 1, 1, kT1Ms, 0, false);
    // No answer to the status request: reset, 1, and again once the line was quiet for t1 (the
    // answer may still come).
    m.Cycle();
    m.TakeFrames();
    clock.Advance(kT1Ms + 10);
    EXPECT_EQ(m.Cycle(), 1);
    EXPECT_FALSE(m.link.IsCommunicationOk());
    EXPECT_EQ(CycleUntilSent(m), Frames{});
    clock.Advance(kT1Ms + 10);
    EXPECT_EQ(CycleUntilSent(m), Frames{kRequestStatus});
    m.Inject(kStatusOk);
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_TRUE(m.link.IsCommunicationOk());
    // A stale byte before the next request is discarded when it goes out.
    m.Inject("33");
    EXPECT_EQ(CycleUntilSent(m), Frames{kResetLink});
    EXPECT_EQ(m.Buffer().GetRxCount(), 0u);
    m.Inject(kAck);
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_EQ(CycleUntilSent(m), Frames{kClass1Fcb1});
    // A poll without answer: 1, and the next poll (class 2 now: no ACD came) keeps the FCB; the
    // link is not reset. Its late answer comes while the line goes quiet: dropped, never taken
    // for the repeat's, and the repeat waits for t1 of quiet after it.
    clock.Advance(kT1Ms + 10);
    EXPECT_EQ(m.Cycle(), 1);
    clock.Advance(kT1Ms / 2);
    m.Inject(FixedFrame(0x29));
    EXPECT_EQ(CycleUntilSent(m), Frames{});
    EXPECT_EQ(m.Buffer().GetRxCount(), 0u);
    clock.Advance(kT1Ms / 2 + 10);
    EXPECT_EQ(CycleUntilSent(m), Frames{});
    clock.Advance(kT1Ms / 2 + 10);
    EXPECT_EQ(CycleUntilSent(m), Frames{FixedFrame(0x7B)});
    // STATUS_OK while waiting for data: 6, warned once.
    m.Inject(kStatusOk);
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_EQ(log.Count("WARN Receive unexpected: STATUS_OK"), 1u);
    // A response for another address and a damaged one are dropped; waiting goes on.
    CycleUntilSent(m);
    m.Inject(FixedFrame(0x09, 2) + " 10 09 01 0B 16");
    EXPECT_EQ(m.Cycle(), 0);
    EXPECT_EQ(log.Count("RecvFixLenFrame. CRC error!"), 1u);
    EXPECT_EQ(m.link.GetRefusedFrameCount(), 2u);
    m.Inject(kNoData);
    EXPECT_EQ(m.Cycle(), 6);
}

TEST_F(Ft12UnbalancedTest, Mode103StartsWithResetFcbAndNoStatusRequest) {
    Master m(1, 1, 1, kT1Ms, 0, true);
    EXPECT_EQ(CycleUntilSent(m), Frames{kResetFcb});
    m.Inject(kAck);
    EXPECT_EQ(m.Cycle(), 6);
    EXPECT_EQ(CycleUntilSent(m), Frames{kClass1Fcb1});
    EXPECT_EQ(std::count(m.sent.begin(), m.sent.end(), kRequestStatus), 0);
}

TEST_F(Ft12UnbalancedTest, ABroadcastMasterOnlySendsUserDataWithoutReply) {
    struct Case {
        uint32_t address, addressLength;
    };
    for (const Case& c : {Case{255, 1}, Case{65535, 2}}) {
        Master m(c.addressLength, c.address, c.addressLength, kT1Ms, 0, false);
        EXPECT_TRUE(m.link.IsBroadcastAddress(0));
        for (int i = 0; i < 6; ++i) m.Cycle();
        EXPECT_EQ(m.TakeFrames(), Frames{}) << c.address;
        m.Offer(CountingAsdu(1, 5));
        int result = 0;
        for (int i = 0; i < 3 && result != 3; ++i) result = m.Cycle();
        EXPECT_EQ(result, 3);
        EXPECT_EQ(m.TakeFrames(), Frames{VariableFrame(0x44, CountingAsdu(1, 5), c.address, c.addressLength)});
        EXPECT_FALSE(m.link.IsBusy());
    }
}

TEST_F(Ft12UnbalancedTest, ATwoOctetAddressDeliversAnAsduOfLMinus3) {
    Master m(2, 0x1234, 2, kT1Ms, 0, true);
    EXPECT_EQ(CycleUntilSent(m), Frames{FixedFrame(0x47, 0x1234, 2)});
    m.Inject(FixedFrame(0x00, 0x1234, 2));
    m.Cycle();
    EXPECT_EQ(CycleUntilSent(m), Frames{FixedFrame(0x7A, 0x1234, 2)});
    const std::string response = VariableFrame(0x08, CountingAsdu(1, 20), 0x1234, 2);
    m.Inject(response);
    EXPECT_EQ(m.Cycle(), 2);
    EXPECT_EQ(lumox::test::HexBytes(response)[1] - 3, 20);
    EXPECT_EQ(m.received.at(0), CountingAsdu(1, 20));
}

TEST_F(Ft12UnbalancedTest, TheMasterPausesTheCommunicationDelayBetweenExchanges) {
    Master m(1, 1, 1, kT1Ms, 200, false);
    EXPECT_EQ(CycleUntilSent(m, 1), Frames{});  // the pause comes first
    clock.Advance(201);
    EXPECT_EQ(CycleUntilSent(m), Frames{kRequestStatus});
    // Each exchange ends, then 200 ms pass before the next request.
    const std::vector<std::string> answers = {kStatusOk, kAck, kNoData, kNoData};
    for (const std::string& answer : answers) {
        m.Inject(answer);
        m.Cycle();
        const int64_t ended = clock.Ms();
        Frames next;
        while (next.empty() && clock.Ms() - ended < 1000) {
            clock.Advance(10);
            m.Cycle();
            next = m.TakeFrames();
        }
        ASSERT_EQ(next.size(), 1u) << answer;
        EXPECT_GE(clock.Ms() - ended, 200) << answer;
        EXPECT_LE(clock.Ms() - ended, 250) << answer;  // a few 10 ms cycles beyond
    }
}

// ---- the secondaries ----

TEST_F(Ft12UnbalancedTest, SlaveAnswersLinkRequestsAndPolls) {
    Slave s(1, 1, 1, 0);
    EXPECT_EQ(s.link.GetTypeName(), "101 UB Slave");
    s.Inject(kRequestStatus);
    EXPECT_EQ(s.Cycle(), 0);
    EXPECT_EQ(s.TakeFrames(), Frames{kStatusOk});
    s.Inject(kResetLink);
    EXPECT_EQ(s.Cycle(), 5);
    EXPECT_EQ(s.TakeFrames(), Frames{kAck});
    // A class 1 poll: the data layer offers its ASDU in the next cycle; the answer carries ACD.
    s.Inject(kClass1Fcb1);
    EXPECT_EQ(s.Cycle(), 0);
    EXPECT_EQ(s.system.polls, std::vector<uint32_t>{1});
    s.Offer(CountingAsdu(1, 6));
    EXPECT_EQ(s.Cycle(), 3);
    const Frames response = s.TakeFrames();
    EXPECT_EQ(response, Frames{VariableFrame(0x28, CountingAsdu(1, 6))});
    // The same poll again (FCB unchanged): the same response.
    s.Inject(kClass1Fcb1);
    EXPECT_EQ(s.Cycle(), 0);
    EXPECT_EQ(s.TakeFrames(), response);
    EXPECT_EQ(log.Count("FixFrame bit alter mismatch. resend last"), 1u);
    // A class 2 poll without data: NO_DATA, with ACD while class 1 data waits.
    s.system.classData = false;
    s.system.class1Data = true;
    s.Inject(kClass2Fcb0);
    s.Cycle();
    EXPECT_EQ(s.TakeFrames(), Frames{FixedFrame(0x29)});
    // User data: delivered, ACK (NACK when not processed); SEND/NO REPLY unconfirmed.
    s.system.class1Data = false;
    s.Inject(VariableFrame(0x73, CountingAsdu(9, 4)));
    EXPECT_EQ(s.Cycle(), 2);
    EXPECT_EQ(s.TakeFrames(), Frames{kAck});
    s.refuseNext = true;
    s.Inject(VariableFrame(0x53, CountingAsdu(9, 4)));
    EXPECT_EQ(s.Cycle(), 2);
    EXPECT_EQ(s.TakeFrames(), Frames{kNack});
    s.Inject(VariableFrame(0x44, CountingAsdu(9, 4)));
    EXPECT_EQ(s.Cycle(), 2);
    EXPECT_EQ(s.TakeFrames(), Frames{});
    EXPECT_EQ(s.received.size(), 3u);
    // Functions it does not know.
    s.Inject(FixedFrame(0x42));
    s.Cycle();
    s.Inject(VariableFrame(0x48, CountingAsdu(1, 2)));
    s.Cycle();
    EXPECT_EQ(s.TakeFrames(), (Frames{kNotImplemented, kNotImplemented}));
}

TEST_F(Ft12UnbalancedTest, SlaveAnswersNoDataWhenItsDataLayerOffersNothingInTime) {
    Gateway::System::Settings::Instance().Set("protocol.iec101ub.nodata-wait", boost::any(uint32_t{50}));
    Slave s(1, 1, 1, 0);
    s.Inject(kClass2Fcb0);
    EXPECT_EQ(s.Cycle(), 0);
    clock.Advance(40);
    EXPECT_EQ(s.Cycle(), 0);
    EXPECT_EQ(s.TakeFrames(), Frames{});
    clock.Advance(20);
    s.Cycle();
    EXPECT_EQ(s.TakeFrames(), Frames{kNoData});
    // A reset of the link during the wait is answered at once.
    s.Inject(kClass1Fcb1);
    s.Cycle();
    s.Inject(kResetLink);
    EXPECT_EQ(s.Cycle(), 5);
    EXPECT_EQ(s.TakeFrames(), Frames{kAck});
    s.Inject(kClass2Fcb0);
    s.Cycle();
    s.Inject(kRequestStatus);
    s.Cycle();
    EXPECT_EQ(s.TakeFrames(), Frames{kStatusOk});
}

// A class poll is answered within the no-data wait whatever the clock does meanwhile: the
// wall clock stepping back, or the timers told of a clock change that never happened (a clock
// synchronisation of a unit that records instead of setting its clock).
TEST_F(Ft12UnbalancedTest, SlaveAnswersNoDataWithinItsWaitWhenTheClockStepsOrTheTimersAreShifted) {
    Gateway::System::Settings::Instance().Set("protocol.iec101ub.nodata-wait", boost::any(uint32_t{50}));
    struct Case {
        const char* name;
        int64_t stepMs;     // the clock's step during the wait (negative: back)
        int64_t shiftMs;    // the shift the timers are told of (positive: the clock went forward)
    };
    const Case cases[] = {
        {"the clock steps back 5 s", -5000, 0},
        {"the clock steps back 27 s", -27000, 0},
        {"the timers are told the clock went forward 5 s", 0, 5000},
        {"the clock steps forward 5 s", 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slave s(1, 1, 1, 0);
        s.Inject(kClass2Fcb0);
        EXPECT_EQ(s.Cycle(), 0);
        clock.Advance(10);
        clock.Advance(c.stepMs);
        if (c.shiftMs != 0) {
            const timeval shift{static_cast<time_t>(c.shiftMs / 1000), static_cast<suseconds_t>(c.shiftMs % 1000 * 1000)};
            libcpp::TimeChangeObservers::Notify(shift, true);
        }
        s.Cycle();
        clock.Advance(50);
        s.Cycle();
        EXPECT_EQ(s.TakeFrames(), Frames{kNoData});
        // And the next poll is answered as well.
        s.Inject(kRequestStatus);
        s.Cycle();
        EXPECT_EQ(s.TakeFrames(), Frames{kStatusOk});
        // With a communication delay of 200 ms the answer leaves after it, not after the step.
        Slave delayed(1, 1, 1, 200);
        delayed.Inject(kRequestStatus);
        delayed.Cycle();
        clock.Advance(10);
        clock.Advance(c.stepMs);
        if (c.shiftMs != 0) {
            const timeval shift{static_cast<time_t>(c.shiftMs / 1000), static_cast<suseconds_t>(c.shiftMs % 1000 * 1000)};
            libcpp::TimeChangeObservers::Notify(shift, true);
        }
        delayed.Cycle();
        clock.Advance(200);
        delayed.Cycle();
        EXPECT_EQ(delayed.TakeFrames(), Frames{kStatusOk});
    }
}

TEST_F(Ft12UnbalancedTest, SlaveAddressChecksAndBroadcasts) {
    struct Case {
        uint32_t own, addressLength;
        std::string request;
        bool answered;
    };
    const Case fixed[] = {
        {5, 1, FixedFrame(0x49, 5), true},
        {5, 1, FixedFrame(0x49, 6), false},
        {5, 1, FixedFrame(0x49, 255), true},
        {5, 2, FixedFrame(0x49, 255, 2), true},
        {5, 2, FixedFrame(0x49, 65535, 2), false},
        {65535, 2, FixedFrame(0x49, 65535, 2), true},
        {5, 1, FixedFrame(0x0B, 5), false},  // PRM clear
    };
    for (const Case& c : fixed) {
        log.Clear();
        Slave s(c.addressLength, c.own, c.addressLength, 0);
        s.Inject(c.request);
        s.Cycle();
        EXPECT_EQ(s.TakeFrames().size(), c.answered ? 1u : 0u) << c.request;
        EXPECT_EQ(log.Count("FixFrame wrong link addr"), c.answered ? 0u : 1u) << c.request;
    }
    // SEND/NO REPLY to 255 or 65535 reaches only the station of that address.
    struct VarCase {
        uint32_t own, addressLength, to;
        bool delivered;
    };
    const VarCase variable[] = {{255, 1, 255, true}, {5, 1, 255, false}, {65535, 2, 65535, true}, {5, 2, 65535, false}};
    for (const VarCase& c : variable) {
        Slave s(c.addressLength, c.own, c.addressLength, 0);
        s.Inject(VariableFrame(0x44, CountingAsdu(1, 3), c.to, c.addressLength));
        EXPECT_EQ(s.Cycle(), c.delivered ? 2 : 0) << c.own << "/" << c.to;
    }
}

TEST_F(Ft12UnbalancedTest, SlaveTakesTheLongestFramesAndDeliversWhatFits) {
    struct Case {
        std::size_t asduLength;
        uint32_t receiveSize;
        std::size_t delivered;
    };
    // L = 255 (261 octets) and L = 249 (255 octets, a 247-octet ASDU) with one address octet.
    const Case cases[] = {{253, 255, 253}, {253, 249, 0}, {247, 249, 247}, {247, 255, 247}};
    for (const Case& c : cases) {
        log.Clear();
        Slave s(1, 1, 1, 0);
        s.receiveSize = c.receiveSize;
        s.Inject(VariableFrame(0x73, CountingAsdu(0, c.asduLength)));
        EXPECT_EQ(s.Cycle(), 2);
        ASSERT_EQ(s.received.size(), 1u);
        EXPECT_EQ(s.received[0].size(), c.delivered) << c.asduLength << "/" << c.receiveSize;
        EXPECT_EQ(log.Count("Var frame max input data count "), c.delivered == 0 ? 1u : 0u);
        EXPECT_EQ(s.Buffer().GetRxCount(), 0u);
    }
}

TEST_F(Ft12UnbalancedTest, SlaveDelaysEveryResponseByTheCommunicationDelay) {
    Slave s(1, 1, 1, 200);
    for (const std::string& request : {kRequestStatus, kResetLink, kClass2Fcb0}) {
        s.system.classData = false;
        s.Inject(request);
        const int64_t asked = clock.Ms();
        Frames answer;
        while (answer.empty() && clock.Ms() - asked < 1000) {
            s.Cycle();
            answer = s.TakeFrames();
            if (answer.empty()) clock.Advance(10);
        }
        ASSERT_EQ(answer.size(), 1u) << request;
        EXPECT_GE(clock.Ms() - asked, 200) << request;
    }
}

TEST_F(Ft12UnbalancedTest, SlaveSupervisesTheMaster) {
    Slave s(1, 1, 1, 0);
    s.Inject(kRequestStatus);
    s.Cycle();
    EXPECT_TRUE(s.link.IsCommunicationOk());
    clock.Advance(9900);
    s.Cycle();
    EXPECT_TRUE(s.link.IsCommunicationOk());
    clock.Advance(200);
    s.Cycle();
    EXPECT_FALSE(s.link.IsCommunicationOk());
    s.Inject(kRequestStatus);
    s.Cycle();
    EXPECT_TRUE(s.link.IsCommunicationOk());
    s.Inject(kResetLink);
    EXPECT_EQ(s.Cycle(), 5);
    EXPECT_FALSE(s.link.IsCommunicationOk());
}

// With nothing received and nothing to send, the slave asks for no cycle before the end of its
// supervision of a communicating master (an hour while none communicates): the master's next
// frame wakes its channel.
TEST_F(Ft12UnbalancedTest, AnIdleSlaveAsksForNoCycleBeforeItsSupervisionEnds) {
    using boost::posix_time::milliseconds;
    Slave s(1, 1, 1, 0);
    const auto now = [&] { return protocol::UtcNow(); };
    s.Cycle();
    ASSERT_FALSE(s.system.wakeUps.empty());
    EXPECT_EQ(s.system.wakeUps.back(), now() + boost::posix_time::hours(1));
    s.Inject(kRequestStatus);
    s.Cycle();
    EXPECT_TRUE(s.link.IsCommunicationOk());
    clock.Advance(400);
    s.Cycle();
    EXPECT_EQ(s.system.wakeUps.back(), now() + milliseconds(10000 - 400 + 1));
}

TEST_F(Ft12UnbalancedTest, Server103TakesOnlyTheResetOfTheFrameCountBit) {
    Server103 s(1, 1, 1, 0);
    EXPECT_EQ(s.link.GetTypeName(), "101 UB Slave");
    s.Inject(kResetLink);
    EXPECT_EQ(s.Cycle(), 0);
    s.Inject(kRequestStatus);
    EXPECT_EQ(s.Cycle(), 0);
    EXPECT_EQ(s.TakeFrames(), (Frames{kNotImplemented, kNotImplemented}));
    s.Inject(kResetFcb);
    EXPECT_EQ(s.Cycle(), 5);
    EXPECT_EQ(s.TakeFrames(), Frames{kAck});
}

// ---- back to back ----

template <class Secondary>
void Exchange(Master& m, Secondary& s, int rounds, LinkClock& clock) {
    for (int i = 0; i < rounds; ++i) {
        m.Cycle();
        Pass(m, s);
        s.Cycle();
        s.Cycle();  // the data layer's offer comes in the next cycle
        Pass(s, m);
        clock.Advance(10);
    }
}

TEST_F(Ft12UnbalancedTest, AMasterPollsASlaveForClass1AfterAcdAndClass2Otherwise) {
    Master m(1, 3, 1, kT1Ms, 0, false);
    Slave s(1, 3, 1, 0);
    s.system.classData = false;
    Exchange(m, s, 10, clock);
    ASSERT_TRUE(m.link.IsCommunicationOk());
    ASSERT_FALSE(s.system.polls.empty());
    // Idle: class 2 polls only.
    const std::size_t before = s.system.polls.size();
    Exchange(m, s, 6, clock);
    for (std::size_t i = before; i < s.system.polls.size(); ++i) EXPECT_EQ(s.system.polls[i], 2u);
    // Class 1 data waits: the slave sets ACD, the master polls class 1 and gets the data.
    s.system.class1Data = true;
    s.system.classData = true;
    s.Offer(CountingAsdu(0x10, 7));
    Exchange(m, s, 1, clock);
    s.system.class1Data = false;
    Exchange(m, s, 6, clock);
    ASSERT_EQ(m.received.size(), 1u);
    EXPECT_EQ(m.received[0], CountingAsdu(0x10, 7));
    EXPECT_NE(std::find(s.system.polls.begin() + static_cast<long>(before), s.system.polls.end(), 1u),
              s.system.polls.end());
    // And user data the other way.
    s.system.classData = false;
    m.Offer(CountingAsdu(0x30, 5));
    Exchange(m, s, 6, clock);
    ASSERT_EQ(s.received.size(), 1u);
    EXPECT_EQ(s.received[0], CountingAsdu(0x30, 5));
    EXPECT_TRUE(m.link.IsCommunicationOk());
    EXPECT_TRUE(s.link.IsCommunicationOk());
}

TEST_F(Ft12UnbalancedTest, A103MasterStartsA103Server) {
    Master m(1, 3, 1, kT1Ms, 0, true);
    Server103 s(1, 3, 1, 0);
    s.system.classData = false;
    Exchange(m, s, 8, clock);
    ASSERT_FALSE(m.sent.empty());
    EXPECT_EQ(m.sent.front(), FixedFrame(0x47, 3));
    EXPECT_EQ(std::count(s.results.begin(), s.results.end(), 5), 1);
    EXPECT_EQ(std::count(s.sent.begin(), s.sent.end(), FixedFrame(0x0F, 3)), 0);
    EXPECT_TRUE(m.link.IsCommunicationOk());
}

}  // namespace

// A port that never opens (missing, or failing to open) is a device that cannot be reached:
// the first response time-out of the start waits for it, then every cycle fails as with a port
// that closed, so that the protocol counts its time-outs and shows the device lost; a port that
// opens within the wait starts the link as ever. The 101 master, the 103 master and the
// balanced station alike.
TEST_F(Ft12UnbalancedTest, APortThatNeverOpensFailsAfterTheFirstResponseTimeOut) {
    // The result of the cycle that ends the wait, and whether anything went out on the line.
    auto Run = [this](auto& side, bool open, int64_t waitMs, bool& sent) {
        side.port->SetConnected(open);
        side.Cycle();
        sent = !side.TakeFrames().empty();
        clock.Advance(waitMs);
        const int result = side.Cycle();
        sent = !side.TakeFrames().empty() || sent;
        return result;
    };
    struct Case {
        const char* name;
        bool open;
        int64_t waitMs;
        bool fails;
    };
    const Case cases[] = {
        {"never opens, within the wait", false, 100, false},
        {"never opens, past the wait", false, int64_t{kT1Ms} + 10, true},
        {"open from the start", true, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Master unbalanced(1, 1, 1, kT1Ms, 0, false);
        Master relay(1, 1, 1, kT1Ms, 0, true);
        lumox::test::Ft12Side<CIec101BalancedLinkLayer> balanced(1, 1, 1, kT1Ms, 30, 3, true);
        bool sent[3] = {};
        const int results[3] = {Run(unbalanced, c.open, c.waitMs, sent[0]), Run(relay, c.open, c.waitMs, sent[1]),
                                Run(balanced, c.open, c.waitMs, sent[2])};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i] == CIecLinkLayer::LINK_ERROR, c.fails) << i;
            EXPECT_EQ(sent[i], c.open) << i;
        }
        // A port that opens late starts the link as ever.
        if (!c.open) {
            unbalanced.port->SetConnected(true);
            EXPECT_NE(unbalanced.Cycle(), CIecLinkLayer::LINK_ERROR);
            EXPECT_FALSE(unbalanced.TakeFrames().empty());
        }
    }
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
}
