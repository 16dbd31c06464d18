// The IEC 60870-5-104 link: a controlling station (link kind 21) and a controlled station (20)
// back to back through their port buffers on an injected clock, and single links fed with the
// frames a peer would send.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Ft12Side.h"
#include "LinkClock.h"
#include "LinkPair.h"
#include "iec60870/JsonState.h"
#include "port/StandDown.h"
#include "runtime/ValueStore.h"
#include "support/LogCapture.h"

using lumox::test::Deliver;
using lumox::test::LinkClock;
using lumox::test::LinkSettings;
using lumox::test::LinkSide;
using lumox::test::LogCapture;
using lumox::test::RecordingLinkSystem;
using lumox::test::TestAsdu;
using Link = CIec104LinkLayer;
using namespace lumox::test::uframe;

namespace {

LinkSettings Controlling(std::size_t ports = 1) {
    LinkSettings s;
    s.controlling = true;
    s.ports = ports;
    return s;
}

LinkSettings Controlled(std::size_t ports = 1) {
    LinkSettings s;
    s.ports = ports;
    return s;
}

using Frames = std::vector<std::string>;

class Iec104LinkTest : public ::testing::Test {
protected:
    // The ports of a controlling station are idle at once when they open, as the adapter makes them.
    void OpenedByAdapter(LinkSide& side, std::size_t i) {
        side.ports[i]->SetConnected(true);
        side.Buffer(i).PortConnectedT1T3Reset();
        if (side.settings.controlling) side.Buffer(i).StopT3Timer();
    }
    // STARTDT on connection i: the controlling station asks, the controlled one confirms.
    void Start(LinkSide& controlling, LinkSide& controlled, std::size_t i = 0) {
        controlling.Cycle();
        ASSERT_EQ(controlling.TakeFrames(i), Frames{kStartAct});
        controlled.Inject(i, kStartAct);
        EXPECT_EQ(controlled.Cycle(), Link::LINK_DATA_SENT);
        ASSERT_EQ(controlled.TakeFrames(i), Frames{kStartCon});
        controlling.Inject(i, kStartCon);
        EXPECT_EQ(controlling.Cycle(), Link::LINK_DATA_SENT);
        ASSERT_EQ(controlling.link.GetState(), Link::STARTED);
        ASSERT_EQ(controlled.link.GetState(), Link::STARTED);
        ASSERT_EQ(controlling.link.GetActivePortBuffer(), &controlling.Buffer(i));
        ASSERT_EQ(controlled.link.GetActivePortBuffer(), &controlled.Buffer(i));
    }
    // One round: each side runs once and what it sent reaches the other.
    void Round(LinkSide& a, LinkSide& b, int64_t ms = 10) {
        a.Cycle();
        Deliver(a, b);
        b.Cycle();
        Deliver(b, a);
        clock.Advance(ms);
    }

    LinkClock clock;
    LogCapture log{"Gateway.Iec60870"};
};

TEST_F(Iec104LinkTest, StartdtMakesBothSidesStarted) {
    LinkSide master(Controlling()), slave(Controlled());
    EXPECT_FALSE(master.link.IsTransferActive());
    Start(master, slave);
    EXPECT_TRUE(master.link.IsTransferActive());
    EXPECT_TRUE(slave.link.IsCommunicationOk());
    EXPECT_EQ(log.Count("INFO Received U format UFORMAT_STARTDT_ACT on NOT STARTED state"), 1u);
    EXPECT_EQ(log.Count("INFO UFORMAT_STARTDT_ACT, state STARTED RcvCnt: 0 RcvAckCnt: 0 SndCnt: 0 SndAckCnt: 0"), 1u);
    EXPECT_EQ(log.Count("INFO UFORMAT_STARTDT_CON, state STARTED"), 1u);
}

TEST_F(Iec104LinkTest, TwoHundredIFramesEachWayWithinTheWindow) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    std::vector<std::vector<uint8_t>> fromMaster, fromSlave;
    for (int i = 0; i < 200; ++i) {
        fromMaster.push_back(TestAsdu(static_cast<uint8_t>(i), 6 + i % 40));
        fromSlave.push_back(TestAsdu(static_cast<uint8_t>(255 - i), 249 - i % 60));
        master.Offer(fromMaster.back());
        slave.Offer(fromSlave.back());
    }
    for (int round = 0; round < 5000 && (master.received.size() < 200 || slave.received.size() < 200); ++round) {
        Round(master, slave);
        ASSERT_LE(master.link.GetUnackedCount(), 12u);
        ASSERT_LE(slave.link.GetUnackedCount(), 12u);
    }
    EXPECT_EQ(slave.received, fromMaster);
    EXPECT_EQ(master.received, fromSlave);
    EXPECT_EQ(master.Buffer(0).GetSendCount(), 200);
    EXPECT_EQ(slave.Buffer(0).GetReceiveCount(), 200);
    EXPECT_EQ(slave.Buffer(0).GetSendCount(), 200);
    EXPECT_EQ(log.Count("ERROR"), 0u);
    EXPECT_EQ(log.Count("WARN"), 0u);
}

TEST_F(Iec104LinkTest, OneWayTrafficIsAcknowledgedAfterWFrames) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    // Eight frames, one a cycle: the next cycle that reaches the sending step acknowledges them.
    for (int i = 0; i < 8; ++i) slave.Offer(TestAsdu(static_cast<uint8_t>(i)));
    for (int i = 0; i < 8; ++i) {
        slave.Cycle();
        Deliver(slave, master);
        EXPECT_EQ(master.Cycle(), Link::LINK_DATA_RECEIVED);
        EXPECT_TRUE(master.TakeFrames(0).empty());
    }
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(0), Frames{"68 04 01 00 10 00"});  // N(R) 8

    // 200 more; the last acknowledgement follows t2.
    for (int i = 0; i < 200; ++i) slave.Offer(TestAsdu(static_cast<uint8_t>(i)));
    for (int round = 0; round < 2000 && master.received.size() < 208; ++round) Round(slave, master);
    ASSERT_EQ(master.received.size(), 208u);
    clock.Advance(10001);
    Round(slave, master);
    std::vector<int> acknowledged;
    for (const std::string& frame : master.sent[0]) {
        const auto bytes = lumox::test::HexBytes(frame);
        if (bytes.size() == 6 && bytes[2] == 0x01) acknowledged.push_back((bytes[4] | bytes[5] << 8) >> 1);
    }
    // Frames arrive one a cycle and each cycle delivers one: the acknowledgement goes out in the
    // first cycle without a frame, once the sender's window of k is full.
    ASSERT_GE(acknowledged.size(), 3u);
    for (std::size_t i = 2; i + 1 < acknowledged.size(); ++i) EXPECT_EQ(acknowledged[i] - acknowledged[i - 1], 12) << i;
    EXPECT_EQ(acknowledged.back(), 208);
    slave.Cycle();
    EXPECT_EQ(slave.link.GetUnackedCount(), 0u);
    EXPECT_EQ(slave.link.GetFreeCount(), 13u);
}

TEST_F(Iec104LinkTest, AWindowOfKFramesHoldsTheNextInThePendingSlot) {
    LinkSide slave(Controlled()), master(Controlling());
    Start(master, slave);
    for (int i = 0; i < 13; ++i) slave.Offer(TestAsdu(static_cast<uint8_t>(i)));
    for (int i = 0; i < 14; ++i) {
        slave.Cycle();
        slave.TakeFrames(0);  // lost on the way: nothing is acknowledged
    }
    EXPECT_EQ(slave.link.GetUnackedCount(), 12u);
    EXPECT_TRUE(slave.link.HasPendingData());
    EXPECT_TRUE(slave.link.IsBusy());
    EXPECT_FALSE(slave.link.HasRoomForData(0));
    EXPECT_EQ(slave.queue.size(), 1u);

    slave.Inject(0, "68 04 01 00 0A 00");  // N(R) 5
    EXPECT_EQ(slave.Cycle(), Link::LINK_DATA_SENT);
    const Frames frames = slave.TakeFrames(0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].substr(0, 17), "68 0E 18 00 00 00");  // N(S) 12
    EXPECT_EQ(slave.link.GetUnackedCount(), 8u);
    EXPECT_EQ(slave.link.GetFreeCount(), 5u);
    EXPECT_TRUE(slave.queue.empty());
}

TEST_F(Iec104LinkTest, ASingleFrameIsAcknowledgedWhenT2Passes) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    slave.Offer(TestAsdu(1));
    Round(slave, master);
    ASSERT_EQ(master.received.size(), 1u);
    master.Cycle();
    EXPECT_TRUE(master.TakeFrames(0).empty());
    clock.Advance(10001);
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(0), Frames{"68 04 01 00 02 00"});
}

TEST_F(Iec104LinkTest, SequenceNumbersWrapAt32767) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    slave.Buffer(0).SetSendCount(32767);
    master.Buffer(0).SetReceiveCount(32767);
    master.Buffer(0).SetReceiveAckCount(32767);
    slave.Offer(TestAsdu(1, 4));
    EXPECT_EQ(slave.Cycle(), Link::LINK_DATA_SENT);
    const Frames frames = slave.TakeFrames(0);
    EXPECT_EQ(frames, Frames{"68 08 FE FF 00 00 01 02 03 04"});
    EXPECT_EQ(slave.Buffer(0).GetSendCount(), 0);
    master.Inject(0, frames[0]);
    EXPECT_EQ(master.Cycle(), Link::LINK_DATA_RECEIVED);
    EXPECT_EQ(master.Buffer(0).GetReceiveCount(), 0);
    // 0 - 32767 as 16 bits reaches w at once: the acknowledgement follows in the next cycle.
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(0), Frames{"68 04 01 00 00 00"});
    slave.Inject(0, "68 04 01 00 00 00");
    EXPECT_EQ(slave.Cycle(), Link::LINK_DATA_SENT);
    EXPECT_EQ(slave.link.GetUnackedCount(), 0u);
}

TEST_F(Iec104LinkTest, StopdtWaitsForTheLastAcknowledgement) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    for (int i = 0; i < 3; ++i) slave.Offer(TestAsdu(static_cast<uint8_t>(i)));
    for (int i = 0; i < 3; ++i) Round(slave, master);
    ASSERT_EQ(master.received.size(), 3u);
    slave.Inject(0, kStopAct);
    slave.Cycle();
    EXPECT_EQ(slave.link.GetState(), Link::UNCONFIRMED_STOPPED);
    EXPECT_TRUE(slave.TakeFrames(0).empty());
    EXPECT_EQ(log.Count("INFO state UNCONFIRMED_STOPPED RcvCnt: 0 RcvAckCnt: 0 SndCnt: 3 SndAckCnt: 0"), 1u);

    clock.Advance(10001);
    Round(master, slave);  // t2 passed: the S-frame acknowledges all three
    EXPECT_EQ(slave.link.GetState(), Link::STOPPED);
    EXPECT_EQ(slave.link.GetActivePortBuffer(), nullptr);
    EXPECT_EQ(slave.sent[0].back(), kStopCon);
    EXPECT_EQ(log.Count("INFO state STOPPED, got last S frame"), 1u);

    // Stopped with nothing outstanding: confirmed at once; nothing more is taken from the queue.
    LinkSide idle(Controlled());
    idle.Inject(0, kStartAct);
    idle.Cycle();
    idle.Inject(0, kStopAct);
    idle.Cycle();
    EXPECT_EQ(idle.TakeFrames(0), (Frames{kStartCon, kStopCon}));
    idle.Offer(TestAsdu(1));
    idle.Cycle();
    EXPECT_TRUE(idle.TakeFrames(0).empty());
    EXPECT_FALSE(idle.link.HasPendingData());
}

TEST_F(Iec104LinkTest, TestFramesKeepAnIdleConnection) {
    LinkSettings quiet = Controlling();
    quiet.testFrames = false;
    LinkSide master(quiet), slave(Controlled());
    Start(master, slave);
    // A confirmation expects no answer: the silent controlling station is not dropped at t1.
    clock.Advance(16000);
    EXPECT_EQ(slave.Cycle(), Link::LINK_NOTHING);
    for (int period = 0; period < 4; ++period) {
        clock.Advance(4001);
        Round(slave, master);
        Round(slave, master);
        clock.Advance(16000);
    }
    EXPECT_EQ(std::count(slave.sent[0].begin(), slave.sent[0].end(), kTestAct), 4);
    EXPECT_EQ(std::count(master.sent[0].begin(), master.sent[0].end(), kTestCon), 4);
    EXPECT_EQ(log.Count("Request disconnect"), 0u);
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(0));
}

TEST_F(Iec104LinkTest, WithoutTestFramesASilentConnectionEndsAfterTwoT3Periods) {
    LinkSettings s = Controlled();
    s.testFrames = false;
    LinkSide slave(s);
    slave.Inject(0, kStartAct);
    slave.Cycle();
    clock.Advance(20001);
    EXPECT_EQ(slave.Cycle(), Link::LINK_NOTHING);
    clock.Advance(20001);
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("ERROR Request disconnect, no activity detected"), 1u);
    EXPECT_EQ(slave.ports[0]->Closes(), std::vector<std::string>{"no activity detected"});
    EXPECT_FALSE(slave.Buffer(0).IsConnected());
    EXPECT_EQ(slave.link.GetActivePortBuffer(), nullptr);
    EXPECT_EQ(slave.link.GetState(), Link::STARTED);  // the state outlives the connection
}

TEST_F(Iec104LinkTest, ReceiveErrorsDropTheConnection) {
    struct Case {
        const char* name;
        std::string before;  // frames that set the scene, after STARTDT
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"S-frame ahead", "", "68 04 01 00 02 00", "invalid message counter"},
        {"repeated I-frame", "68 06 00 00 00 00 01 02", "68 06 00 00 00 00 01 02", "received invalid message send count"},
        {"I-frame acknowledging unsent", "", "68 06 00 00 02 00 01 02", "received invalid message receive count"},
        {"long S-frame", "", "68 05 01 00 00 00 00", "too long S-format message"},
        {"long U-frame", "", "68 05 43 00 00 00 00", "too long U-format message"},
        {"short APDU", "", "68 02 00 00 00 00", "APDU length 2 below 4"},
        {"start symbol", "", "00 68 04 43 00 00 00", "invalid message start symbol (expected 0x68, got 0x00)"},
    };
    for (const Case& c : cases) {
        log.Clear();
        LinkSide slave(Controlled());
        slave.Inject(0, kStartAct);
        slave.Cycle();
        slave.TakeFrames(0);
        if (!c.before.empty()) {
            slave.Inject(0, c.before);
            ASSERT_EQ(slave.Cycle(), Link::LINK_DATA_RECEIVED) << c.name;
        }
        slave.Inject(0, c.bytes);
        EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED) << c.name;
        EXPECT_EQ(log.Count("ERROR Request disconnect, " + c.reason), 1u) << c.name;
        EXPECT_EQ(slave.ports[0]->Closes(), std::vector<std::string>{c.reason}) << c.name;
        EXPECT_EQ(slave.Buffer(0).GetRxCount(), 0u) << c.name;
        EXPECT_EQ(slave.Buffer(0).GetSendCount(), 0) << c.name;  // counters reset with the active connection
        EXPECT_EQ(slave.Cycle(), Link::LINK_NOTHING) << c.name;  // once
    }

    LinkSide slave(Controlled());
    slave.Inject(0, kStartAct);
    slave.Cycle();
    log.Clear();
    slave.Inject(0, "68 04 01 00 02 00");
    slave.Cycle();
    EXPECT_EQ(log.Count("ERROR Error state on receiveSFormat: invalid message counter. Received Send Count: 1 Our "
                        "side Send Count: 0"),
              1u);

    // Not a TCP port: a byte that starts no frame is skipped.
    LinkSide serial(Controlled());
    serial.Buffer(0).SetTcpPort(false);
    serial.Inject(0, "00 " + kStartAct);
    EXPECT_EQ(serial.Cycle(), Link::LINK_DATA_SENT);
    EXPECT_EQ(serial.TakeFrames(0), Frames{kStartCon});
}

TEST_F(Iec104LinkTest, AnIFrameLargerThanTheReceiveBufferDisconnectsOnce) {
    LinkSettings small = Controlling();
    small.receiveSize = 20;
    LinkSide master(small), slave(Controlled());
    Start(master, slave);
    slave.Offer(TestAsdu(1, 30));
    Round(slave, master);
    EXPECT_EQ(master.results.back(), Link::LINK_DISCONNECTED);
    EXPECT_TRUE(master.received.empty());
    EXPECT_EQ(log.Count("ERROR Request disconnect, received I-format message with an ASDU of 30 octets, more than the "
                        "20 of the receive buffer"),
              1u);
    EXPECT_EQ(master.Buffer(0).GetReceiveCount(), 0);
    master.Cycle();
    master.Cycle();
    EXPECT_EQ(log.Count("Request disconnect"), 1u);
}

TEST_F(Iec104LinkTest, AnAsduOver249OctetsIsRefused) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    slave.Offer(TestAsdu(1, 250));
    slave.Offer(TestAsdu(2, 249));
    EXPECT_EQ(slave.Cycle(), Link::LINK_DROP_PENDING);
    EXPECT_EQ(log.Count("ERROR ASDU of 250 octets refused: an I-frame carries at most 249"), 1u);
    EXPECT_TRUE(slave.TakeFrames(0).empty());
    EXPECT_EQ(slave.Cycle(), Link::LINK_DATA_SENT);
    const Frames frames = slave.TakeFrames(0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].substr(0, 5), "68 FD");
}

TEST_F(Iec104LinkTest, AFullReceiveRingDropsTheConnection) {
    LinkSide master(Controlling(2)), slave(Controlled(2));
    Start(master, slave);
    const std::vector<uint8_t> flood(3641, 0x68);  // 260 k + 520 + 1
    EXPECT_FALSE(slave.Buffer(1).AppendRx(flood.data(), static_cast<uint32_t>(flood.size())));
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("ERROR Receive buffer overflow: 3641 bytes do not fit the 3640 left of 3640"), 1u);
    EXPECT_EQ(log.Count("ERROR Request disconnect, receive buffer overflow"), 1u);
    EXPECT_EQ(slave.ports[1]->Closes(), std::vector<std::string>{"receive buffer overflow"});
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(0));  // the other connection carries on
    const auto frame = lumox::test::HexBytes(kTestAct);
    EXPECT_TRUE(slave.Buffer(1).AppendRx(frame.data(), 6));
}

TEST_F(Iec104LinkTest, StandbyConnectionsAnswerTestFramesOnly) {
    LinkSide slave(Controlled(2));
    slave.Inject(0, kStartAct);
    slave.Cycle();
    slave.TakeFrames(0);
    slave.Inject(1, kTestAct);
    EXPECT_EQ(slave.Cycle(), Link::LINK_DATA_SENT);
    EXPECT_EQ(slave.TakeFrames(1), Frames{kTestCon});
    slave.Inject(1, "68 06 00 00 00 00 01 02");
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("ERROR Request disconnect, received I-format message on non-active port"), 1u);
    EXPECT_EQ(slave.ports[1]->Closes().size(), 1u);
    EXPECT_TRUE(slave.ports[0]->Closes().empty());
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(0));
}

TEST_F(Iec104LinkTest, StartdtOnAnotherConnectionTakesOver) {
    LinkSide master(Controlling()), slave(Controlled(2));
    Start(master, slave);
    slave.Offer(TestAsdu(1));
    slave.Cycle();
    slave.TakeFrames(0);
    ASSERT_EQ(slave.Buffer(0).GetSendCount(), 1);
    slave.Inject(1, kStartAct);
    slave.Cycle();
    EXPECT_EQ(slave.Buffer(0).GetSendCount(), 0);
    EXPECT_EQ(slave.ports[0]->Closes(), std::vector<std::string>{"Recv STARTDT on other port in redundant group"});
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(1));
    EXPECT_EQ(slave.TakeFrames(1), Frames{kStartCon});
    slave.Cycle();  // the unacknowledged frame goes out again there
    const Frames resent = slave.TakeFrames(1);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0], "68 0E 00 00 00 00 01 02 03 04 05 06 07 08 09 0A");
}

LinkSettings QuietControlled(std::size_t ports) {
    LinkSettings s = Controlled(ports);
    s.testFrames = false;
    return s;
}

TEST_F(Iec104LinkTest, ASwitchResendsTheBufferableFrames) {
    LinkSide master(Controlling(2)), slave(QuietControlled(2));
    Start(master, slave);
    EXPECT_EQ(master.link.GetStartIndex(), 1);
    slave.Offer(TestAsdu(0x10), true);
    slave.Offer(TestAsdu(0x20), false);
    slave.Cycle();
    slave.Cycle();
    Deliver(slave, master, true);  // both frames are lost with the connection
    ASSERT_EQ(slave.link.GetUnackedCount(), 2u);
    master.ports[0]->SetConnected(false);
    slave.ports[0]->SetConnected(false);
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("INFO Reset all Port Buffers Link Counters. Unacked messages count: 2"), 1u);
    EXPECT_EQ(log.Count("INFO Unacked messages buffer states: 10"), 1u);
    EXPECT_EQ(slave.ports[0]->Closes(), std::vector<std::string>{"no connection"});
    EXPECT_EQ(slave.link.GetUnackedCount(), 1u);
    EXPECT_FALSE(slave.link.IsCommunicationOk());
    EXPECT_EQ(master.Cycle(), Link::LINK_DISCONNECTED);

    // The controlling station activates the next connection when it falls idle; the frame that
    // may survive the switch goes out there with that connection's numbers.
    clock.Advance(20001);
    for (int round = 0; round < 10 && master.received.empty(); ++round) Round(master, slave);
    ASSERT_EQ(master.received.size(), 1u);
    EXPECT_EQ(master.received[0], TestAsdu(0x10));
    EXPECT_EQ(master.link.GetActivePortBuffer(), &master.Buffer(1));
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(1));
    EXPECT_EQ(std::count(slave.sent[1].begin(), slave.sent[1].end(), kStartCon), 1);
    EXPECT_EQ(slave.sent[1].back().substr(0, 17), "68 0E 00 00 00 00");
    // The control centre's reconnection is no fault.
    EXPECT_EQ(log.Count("INFO Recv STARTDT while no active port and STARTED state"), 1u);
    EXPECT_EQ(log.Count("ERROR Recv STARTDT"), 0u);
}

// A port that stands down (its unit stands by) voids what the link sent and kept: the next
// connection, after the unit took over again, gets only what is offered after it, numbered
// from 0, whether the stand-down came while connected or after the connection was lost.
TEST_F(Iec104LinkTest, AStandDownDropsEveryKeptFrame) {
    for (const bool lostFirst : {false, true}) {
        SCOPED_TRACE(lostFirst ? "connection lost first" : "connected");
        LinkSide master(Controlling()), slave(QuietControlled(1));
        Start(master, slave);
        slave.Offer(TestAsdu(0x10), true);
        slave.Offer(TestAsdu(0x20), true);
        slave.Offer(TestAsdu(0x40), true);
        slave.Cycle();
        slave.Cycle();
        Deliver(slave, master, true);  // never acknowledged
        ASSERT_EQ(slave.link.GetUnackedCount(), 2u);
        if (lostFirst) {
            slave.ports[0]->SetConnected(false);
            EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
            ASSERT_EQ(slave.link.GetUnackedCount(), 2u);  // kept for a switch within the group
        }
        slave.ports[0]->SetConnected(false);
        Gateway::Port::NoteStandDown(slave.ports[0].get());
        slave.Cycle();
        EXPECT_EQ(slave.link.GetUnackedCount(), 0u);
        EXPECT_EQ(slave.link.GetState(), Link::STOPPED);
        EXPECT_EQ(slave.link.GetActivePortBuffer(), nullptr);
        EXPECT_TRUE(slave.TakeFrames(0).empty());

        // The unit takes over again: a control centre connects and starts data transfer.
        slave.queue.clear();
        slave.ports[0]->SetConnected(true);
        slave.Buffer(0).PortConnectedT1T3Reset();
        slave.Inject(0, kStartAct);
        slave.Cycle();
        EXPECT_EQ(slave.TakeFrames(0), Frames{kStartCon});
        slave.Offer(TestAsdu(0x30), true);
        for (int i = 0; i < 3; ++i) slave.Cycle();
        EXPECT_EQ(slave.TakeFrames(0), Frames{"68 0E 00 00 00 00 30 31 32 33 34 35 36 37 38 39"});
        EXPECT_EQ(slave.link.GetUnackedCount(), 1u);
    }
}

// A unit that stood by and takes over long after: what its connection had begun (a frame half
// received, a test frame's answer awaited) ended with that connection, so the take-over writes
// no ERROR and the next connection starts afresh; and a port of the link that stands down while
// another serves (a unit that takes over switches its receive ports off) leaves the serving one
// as it is. The log says what the stand-down was: the unit's standing by, or its take-over (the
// ports of its standing by switched off).
TEST_F(Iec104LinkTest, AStandDownEndsWhatTheConnectionHadBegunAndOtherPortsLeaveTheActiveOne) {
    enum class Begun { TestFrameAwaited, HalfAFrame };
    for (const bool standingBy : {true, false})
    for (const Begun begun : {Begun::TestFrameAwaited, Begun::HalfAFrame}) {
        SCOPED_TRACE(begun == Begun::TestFrameAwaited ? "test frame awaited" : "half a frame");
        SCOPED_TRACE(standingBy ? "standing by" : "taking over");
        Gateway::System::ValueStore::Set("isGatewayStandingBy", standingBy);
        LinkSide master(Controlling()), slave(Controlled());
        Start(master, slave);
        slave.TakeFrames(0);
        if (begun == Begun::TestFrameAwaited) {
            clock.Advance(20001);
            slave.Cycle();
            ASSERT_EQ(slave.TakeFrames(0), Frames{kTestAct});
        } else {
            slave.Inject(0, "68 04");
            slave.Cycle();
        }
        slave.ports[0]->SetConnected(false);
        Gateway::Port::NoteStandDown(slave.ports[0].get());
        // The unit stands by for a while; it takes over (its port buffers cleared), and a
        // control centre connects.
        clock.Advance(60000);
        slave.Buffer(0).ClearRx();
        slave.ports[0]->SetConnected(true);
        slave.Buffer(0).PortConnectedT1T3Reset();
        for (int i = 0; i < 3; ++i) slave.Cycle();
        slave.Inject(0, kStartAct);
        slave.Cycle();
        EXPECT_EQ(slave.TakeFrames(0), Frames{kStartCon});
        clock.Advance(1000);
        slave.Cycle();
        EXPECT_EQ(log.Count("ERROR"), 0u);
        EXPECT_EQ(log.Count("The unit stood by: its connection ended with the port's stand-down"), standingBy ? 1u : 0u);
        EXPECT_EQ(log.Count("The unit took over: its ports switched"), standingBy ? 0u : 1u);
        log.Clear();
    }
    Gateway::System::ValueStore::Set("isGatewayStandingBy", true);

    LinkSide master(Controlling(2)), slave(QuietControlled(2));
    Start(master, slave);
    // The other port had begun a frame of its own peer's when it stands down.
    slave.Inject(1, "68 04");
    slave.Cycle();
    clock.Advance(16000);
    slave.ports[1]->SetConnected(false);
    Gateway::Port::NoteStandDown(slave.ports[1].get());
    slave.Cycle();
    slave.Buffer(1).ClearRx();
    clock.Advance(16000);
    slave.Cycle();
    EXPECT_EQ(slave.link.GetActivePortBuffer(), &slave.Buffer(0));
    EXPECT_EQ(slave.link.GetState(), Link::STARTED);
    EXPECT_EQ(log.Count("stood by"), 0u);
    EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
    Gateway::System::ValueStore::Set("isGatewayStandingBy", false);
}

TEST_F(Iec104LinkTest, AnAcknowledgementDuringTheResendKeepsTheFramesStillToGo) {
    LinkSide master(Controlling(2)), slave(QuietControlled(2));
    Start(master, slave);
    slave.Offer(TestAsdu(0x10));
    slave.Offer(TestAsdu(0x20));
    slave.Offer(TestAsdu(0x30));
    for (int i = 0; i < 3; ++i) slave.Cycle();
    Deliver(slave, master, true);
    master.ports[0]->SetConnected(false);
    slave.ports[0]->SetConnected(false);
    slave.Cycle();
    master.Cycle();
    ASSERT_EQ(slave.link.GetUnackedCount(), 3u);

    clock.Advance(20001);
    master.Cycle();  // STARTDT_ACT on connection 1
    Deliver(master, slave);
    slave.Cycle();  // confirms
    Deliver(slave, master);
    master.Cycle();
    slave.Cycle();  // resends the first kept frame
    Deliver(slave, master);
    master.Offer(TestAsdu(0x40));
    ASSERT_EQ(master.Cycle(), Link::LINK_DATA_RECEIVED);
    ASSERT_EQ(master.Cycle(), Link::LINK_DATA_SENT);  // its I-frame acknowledges the first
    Deliver(master, slave);
    ASSERT_EQ(slave.Cycle(), Link::LINK_DATA_RECEIVED);
    EXPECT_EQ(slave.link.GetUnackedCount(), 2u);
    for (int round = 0; round < 10 && master.received.size() < 3; ++round) Round(slave, master);
    EXPECT_EQ(master.received, (std::vector<std::vector<uint8_t>>{TestAsdu(0x10), TestAsdu(0x20), TestAsdu(0x30)}));
    EXPECT_EQ(log.Count("WARN"), 0u);
}

TEST_F(Iec104LinkTest, AClosedStartIndexPortIsPassedOver) {
    LinkSide master(Controlling(2)), slave(Controlled(2));
    master.Buffer(1).StopT3Timer();
    Start(master, slave);
    ASSERT_EQ(master.link.GetStartIndex(), 1);
    // The active connection is lost and the next one's port is closed.
    master.ports[0]->SetConnected(false);
    master.ports[1]->SetConnected(false);
    EXPECT_EQ(master.Cycle(), Link::LINK_DISCONNECTED);
    OpenedByAdapter(master, 0);
    master.TakeFrames(0);
    master.Cycle();
    EXPECT_EQ(master.link.GetStartIndex(), 1);
    EXPECT_TRUE(master.TakeFrames(0).empty());  // not its turn
    clock.Advance(20001);  // the closed port's connection falls idle
    master.Cycle();
    EXPECT_EQ(master.link.GetStartIndex(), 0);
    EXPECT_EQ(log.Count("INFO Port of connection 1 is closed: STARTDT_ACT goes to connection 0 next"), 1u);
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(0), Frames{kStartAct});
    EXPECT_TRUE(master.TakeFrames(1).empty());
}

TEST_F(Iec104LinkTest, AnUnansweredStartdtMovesTheStartIndexOn) {
    LinkSide master(Controlling(2));
    master.Buffer(1).StopT3Timer();
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(0), Frames{kStartAct});
    clock.Advance(15001);
    EXPECT_EQ(master.Cycle(), Link::LINK_DISCONNECTED);
    EXPECT_EQ(log.Count("ERROR Request disconnect, receive message timeout"), 1u);
    EXPECT_EQ(master.link.GetStartIndex(), 1);
    OpenedByAdapter(master, 0);
    master.Cycle();
    EXPECT_EQ(master.TakeFrames(1), Frames{kStartAct});
    EXPECT_TRUE(master.TakeFrames(0).empty());
}

// At start the port of a controlling station is still connecting: its channel learns that the
// port is lost only when it stayed closed for t3, and at once when it was open before.
TEST_F(Iec104LinkTest, AControllingStationReportsItsPortLostOnlyAfterItsFirstT3) {
    LinkSide master(Controlling());
    RecordingLinkSystem system;
    master.link.SetSystemInterface(&system);
    master.ports[0]->SetConnected(false);
    master.Cycle();
    clock.Advance(19999);
    master.Cycle();
    EXPECT_EQ(system.portsLost, 0);
    clock.Advance(2);
    master.Cycle();
    EXPECT_EQ(system.portsLost, 1);

    LinkSide second(Controlling());
    second.link.SetSystemInterface(&system);
    second.Cycle();
    EXPECT_EQ(second.TakeFrames(0), Frames{kStartAct});
    second.ports[0]->SetConnected(false);
    clock.Advance(15001);
    EXPECT_EQ(second.Cycle(), Link::LINK_DISCONNECTED);  // the STARTDT went unanswered
    EXPECT_EQ(system.portsLost, 1);
    clock.Advance(5000);
    second.Cycle();
    EXPECT_EQ(system.portsLost, 2);
}

TEST_F(Iec104LinkTest, ClearUnsentEmptiesThePendingSlot) {
    LinkSide slave(Controlled());
    slave.Inject(0, kStartAct);
    slave.Cycle();
    slave.ports[0]->SetConnected(false);  // taken, but no active connection to send it on
    slave.Offer(TestAsdu(1));
    slave.Cycle();
    ASSERT_TRUE(slave.link.HasPendingData());
    slave.link.ClearUnsent();
    EXPECT_FALSE(slave.link.HasPendingData());
    EXPECT_EQ(slave.link.GetFreeCount(), 13u);
}

TEST_F(Iec104LinkTest, TheLinkStateTravelsWhole) {
    LinkSide master(Controlling()), slave(Controlled());
    Start(master, slave);
    slave.Offer(TestAsdu(1, 5), true);
    slave.Offer(TestAsdu(2, 7), false);
    slave.Offer(TestAsdu(3, 3), true);
    slave.Cycle();
    slave.Cycle();
    slave.ports[0]->SetConnected(false);
    slave.Cycle();  // drops the connection: one kept frame
    slave.Cycle();  // takes the third into the pending slot
    master.Inject(0, "68 06 00 00 00 00 01 02");
    master.Cycle();
    const std::string state = slave.link.ToJsonString();
    const auto json = nlohmann::json::parse(state);
    EXPECT_EQ(json["TYPE"], "CIec104LinkLayer");
    EXPECT_EQ(json["mUnackedMessages"].size(), 1u);
    EXPECT_EQ(json["k_dataBuffers_"].size(), 11u);
    EXPECT_EQ(json["maSendBuffer"]["mData"], nlohmann::json::array({3, 4, 5}));
    EXPECT_EQ(json["m_sendMessageLinkBuffer"].size(), 6u);
    EXPECT_EQ(json["t2_threshold_"], 9223372036854775u);  // never set

    LinkSide partner(Controlled());
    partner.link.FromJson(state);
    EXPECT_EQ(partner.link.ToJsonString(), state);
    EXPECT_TRUE(partner.link.HasPendingData());

    const std::string withT2 = master.link.ToJsonString();
    EXPECT_TRUE(nlohmann::json::parse(withT2)["t2_isThresholdSet_"].get<bool>());
    LinkSide masterPartner(Controlling());
    masterPartner.link.FromJson(withT2);
    EXPECT_EQ(masterPartner.link.ToJsonString(), withT2);

    // A port buffer's state reaches the port buffers through the link.
    master.Buffer(0).SetSendCount(17);
    masterPartner.link.FromJson(master.Buffer(0).ToJsonString());
    EXPECT_EQ(masterPartner.Buffer(0).GetSendCount(), 17);
}

TEST_F(Iec104LinkTest, AFaultyLinkStateChangesNothing) {
    LinkSide slave(Controlled());
    const std::string before = slave.link.ToJsonString();
    const nlohmann::json good = nlohmann::json::parse(before);
    const nlohmann::json frame = {{"mCount", 3}, {"mIsBufferable", true}, {"mData", {1, 2, 3}}};
    struct Fault {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    const Fault faults[] = {
        {"one buffer too many", [&](nlohmann::json& j) { j["mUnackedMessages"].push_back(frame); }},
        {"one buffer too few", [&](nlohmann::json& j) { j["k_dataBuffers_"].erase(0); }},
        {"13 unacknowledged",
         [&](nlohmann::json& j) {
             j["k_dataBuffers_"] = nlohmann::json::array();
             j["mUnackedMessages"] = nlohmann::json(std::vector<nlohmann::json>(13, frame));
         }},
        {"APCI of 5", [&](nlohmann::json& j) { j["m_sendMessageLinkBuffer"].erase(0); }},
        {"APCI of 7", [&](nlohmann::json& j) { j["m_sendMessageLinkBuffer"].push_back(0); }},
        {"mCount 250", [&](nlohmann::json& j) { j["k_dataBuffers_"][0]["mCount"] = 250; }},
        {"mCount past its bytes", [&](nlohmann::json& j) { j["k_dataBuffers_"][0]["mCount"] = 4; }},
        {"mData of 256", [&](nlohmann::json& j) { j["k_dataBuffers_"][0]["mData"] = std::vector<int>(256, 0); }},
        {"resend more than kept", [&](nlohmann::json& j) { j["m_resendMessageCount"] = 1; }},
        {"t2 beyond 9999", [&](nlohmann::json& j) { j["t2_threshold_"] = 253402300800000ull; }},
        {"t2 flag a number", [&](nlohmann::json& j) { j["t2_isThresholdSet_"] = 1; }},
        {"pending slot a number", [&](nlohmann::json& j) { j["maSendBuffer"] = 5; }},
        {"missing pool", [&](nlohmann::json& j) { j.erase("k_dataBuffers_"); }},
    };
    for (const Fault& f : faults) {
        nlohmann::json bad = good;
        bad["k_dataBuffers_"][0] = frame;
        bad["t2_isThresholdSet_"] = true;
        f.change(bad);
        EXPECT_ANY_THROW(slave.link.FromJson(bad.dump())) << f.name;
        EXPECT_EQ(slave.link.ToJsonString(), before) << f.name;
    }
    nlohmann::json other = good;
    other["TYPE"] = "C101Data";
    other["m_resendMessageCount"] = 99;
    slave.link.FromJson(other.dump());
    EXPECT_EQ(slave.link.ToJsonString(), before);
}

TEST_F(Iec104LinkTest, KAndWOfZeroAreTakenAsOne) {
    Link link(15000, 10000, 20000, false, 0, 0, true);
    EXPECT_EQ(link.GetK(), 1u);
    EXPECT_EQ(link.GetW(), 1u);
    EXPECT_EQ(link.GetFreeCount(), 2u);
    EXPECT_EQ(log.Count("WARN 104 link with k 0 and w 0: each is taken as at least 1"), 1u);
    EXPECT_EQ(link.GetPortBuffer(2)->GetRxCapacity(), 780u);
    EXPECT_EQ(link.GetPortBufferCount(), 3u);
    EXPECT_EQ(link.GetPortBuffer(0)->GetRxCapacity(), 30000u);
}

}  // namespace

namespace {

// A STARTDT_ACT on the connection that transfers data already is confirmed; its frames still
// unacknowledged are not sent a second time.
TEST_F(Iec104LinkTest, ARepeatedStartOnTheActiveConnectionSendsNothingAgain) {
    LinkSide master(Controlling()), slave(QuietControlled(1));
    Start(master, slave);
    slave.Offer(TestAsdu(0x10));
    slave.Offer(TestAsdu(0x20));
    for (int i = 0; i < 3; ++i) slave.Cycle();
    ASSERT_EQ(slave.TakeFrames(0).size(), 2u);
    ASSERT_EQ(slave.link.GetUnackedCount(), 2u);
    slave.Inject(0, kStartAct);
    slave.Cycle();
    for (int i = 0; i < 3; ++i) slave.Cycle();
    EXPECT_EQ(slave.TakeFrames(0), Frames{kStartCon});
    EXPECT_EQ(slave.link.GetUnackedCount(), 2u);
    EXPECT_EQ(slave.link.GetResendCount(), 0u);
}

}  // namespace

// The data layer's tag of an ASDU comes back once the peer has acknowledged the frame that
// carried it, also when the frame went out again after a reconnection; frames a stand-down
// voids come back as dropped, and an untagged frame not at all.
TEST_F(Iec104LinkTest, TheTagOfAFrameComesBackWhenThePeerAcknowledgesIt) {
    LinkSide master(Controlling()), slave(QuietControlled(1));
    Start(master, slave);
    std::vector<uint64_t> acknowledged, dropped;
    const auto send = [&](uint64_t tag, uint8_t first) {
        slave.Offer(TestAsdu(first));
        slave.link.TagOffer(tag);
        slave.Cycle();
        EXPECT_TRUE(slave.link.TookOffer()) << tag;
    };
    send(7, 0x10);
    send(0, 0x20);
    send(8, 0x30);
    ASSERT_EQ(slave.link.GetUnackedCount(), 3u);
    slave.TakeFrames(0);
    // The peer acknowledges the first two.
    slave.Inject(0, "68 04 01 00 04 00");
    slave.Cycle();
    slave.link.TakeFrameOutcomes(acknowledged, dropped);
    EXPECT_EQ(acknowledged, std::vector<uint64_t>{7});
    EXPECT_TRUE(dropped.empty());

    // The connection ends: the kept frame goes out again on the next and is acknowledged there.
    slave.ports[0]->SetConnected(false);
    EXPECT_EQ(slave.Cycle(), Link::LINK_DISCONNECTED);
    slave.link.TakeFrameOutcomes(acknowledged, dropped);
    EXPECT_TRUE(acknowledged.empty());
    EXPECT_TRUE(dropped.empty());
    slave.ports[0]->SetConnected(true);
    slave.Buffer(0).PortConnectedT1T3Reset();
    slave.Inject(0, kStartAct);
    for (int i = 0; i < 3; ++i) slave.Cycle();
    const Frames resent = slave.TakeFrames(0);
    ASSERT_EQ(resent.size(), 2u);
    EXPECT_EQ(resent[1].substr(0, 17), "68 0E 00 00 00 00");
    slave.Inject(0, "68 04 01 00 02 00");
    slave.Cycle();
    slave.link.TakeFrameOutcomes(acknowledged, dropped);
    EXPECT_EQ(acknowledged, std::vector<uint64_t>{8});
    EXPECT_TRUE(dropped.empty());

    // A stand-down voids a frame not acknowledged.
    send(9, 0x40);
    slave.ports[0]->SetConnected(false);
    Gateway::Port::NoteStandDown(slave.ports[0].get());
    slave.Cycle();
    slave.link.TakeFrameOutcomes(acknowledged, dropped);
    EXPECT_TRUE(acknowledged.empty());
    EXPECT_EQ(dropped, std::vector<uint64_t>{9});
}

// A peer that closes its connection ends every timer of it, on either side and whatever the
// connection had begun: the close is one INFO, and no t1, t2 or t3 of the closed connection
// writes a line, sends a frame or closes the port again over the next two minutes. The next
// connection starts afresh and is supervised as any.
TEST_F(Iec104LinkTest, AClosedConnectionsTimersEndWithIt) {
    enum class Begun { Nothing, IFrameUnacknowledged, TestFrameAwaited, HalfAFrame, IFramesToAcknowledge, Stopping };
    struct Case {
        const char* name;
        bool controlling;  // the side that sees its peer close
        Begun begun;
    };
    const Case cases[] = {
        {"controlled, nothing begun", false, Begun::Nothing},
        {"controlled, I-frame unacknowledged", false, Begun::IFrameUnacknowledged},
        {"controlled, TESTFR awaited", false, Begun::TestFrameAwaited},
        {"controlled, half a frame", false, Begun::HalfAFrame},
        {"controlled, I-frames to acknowledge", false, Begun::IFramesToAcknowledge},
        {"controlled, STOPDT with frames unacknowledged", false, Begun::Stopping},
        {"controlling, nothing begun", true, Begun::Nothing},
        {"controlling, I-frame unacknowledged", true, Begun::IFrameUnacknowledged},
        {"controlling, TESTFR awaited", true, Begun::TestFrameAwaited},
        {"controlling, half a frame", true, Begun::HalfAFrame},
        {"controlling, I-frames to acknowledge", true, Begun::IFramesToAcknowledge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        LinkSide master(Controlling()), slave(Controlled());
        Start(master, slave);
        LinkSide& side = c.controlling ? master : slave;
        LinkSide& peer = c.controlling ? slave : master;
        switch (c.begun) {
            case Begun::Nothing: break;
            case Begun::IFrameUnacknowledged:
                side.Offer(TestAsdu(1));
                side.Cycle();
                ASSERT_EQ(side.link.GetUnackedCount(), 1u);
                break;
            case Begun::TestFrameAwaited:
                clock.Advance(20001);
                side.Cycle();
                ASSERT_EQ(side.TakeFrames(0), Frames{kTestAct});
                break;
            case Begun::HalfAFrame:
                side.Inject(0, "68 04");
                side.Cycle();
                break;
            case Begun::IFramesToAcknowledge:
                for (int i = 0; i < 3; ++i) peer.Offer(TestAsdu(static_cast<uint8_t>(i)));
                for (int i = 0; i < 3; ++i) Round(peer, side);
                ASSERT_EQ(side.received.size(), 3u);
                break;
            case Begun::Stopping:
                side.Offer(TestAsdu(1));
                side.Cycle();
                side.Inject(0, kStopAct);
                side.Cycle();
                ASSERT_EQ(side.link.GetState(), Link::UNCONFIRMED_STOPPED);
                break;
        }
        side.TakeFrames(0);
        // The peer closes; the side runs its cycles for two minutes.
        side.ports[0]->SetConnected(false);
        for (int i = 0; i < 240; ++i) {
            side.Cycle();
            EXPECT_TRUE(side.TakeFrames(0).empty()) << "cycle " << i;
            clock.Advance(500);
        }
        EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
        EXPECT_EQ(log.Count("INFO Request disconnect"), 1u) << ::testing::PrintToString(log.Lines());
        EXPECT_LE(side.ports[0]->Closes().size(), 1u) << ::testing::PrintToString(side.ports[0]->Closes());
        EXPECT_EQ(side.link.GetActivePortBuffer(), nullptr);

        // The next connection: STARTDT afresh, then a silence of its own is found as ever.
        log.Clear();
        side.ports[0]->SetConnected(true);
        side.link.StartConnection(side.Buffer(0));
        if (c.controlling) {
            side.Buffer(0).StopT3Timer();
            side.Cycle();
            EXPECT_EQ(side.TakeFrames(0), Frames{kStartAct});
            side.Inject(0, kStartCon);
        } else {
            side.Inject(0, kStartAct);
        }
        side.Cycle();
        Frames answered = side.TakeFrames(0);
        if (!c.controlling) {
            ASSERT_FALSE(answered.empty());
            EXPECT_EQ(answered.front(), kStartCon);
        }
        // The frames kept for a new connection go out again; the peer acknowledges them.
        uint16_t iFrames = 0;
        for (int i = 0; i < 5; ++i) {
            for (const std::string& frame : answered) {
                if (frame.size() > 7 && (std::stoi(frame.substr(6, 2), nullptr, 16) & 0x01) == 0) ++iFrames;
            }
            if (iFrames != 0) {
                char ack[32];
                std::snprintf(ack, sizeof ack, "68 04 01 00 %02X %02X", (iFrames << 1) & 0xFF, iFrames >> 7);
                side.Inject(0, ack);
            }
            side.Cycle();
            answered = side.TakeFrames(0);
        }
        EXPECT_EQ(side.link.GetUnackedCount(), 0u);
        EXPECT_EQ(side.link.GetActivePortBuffer(), &side.Buffer(0));
        EXPECT_EQ(log.Count("ERROR"), 0u) << ::testing::PrintToString(log.Lines());
        // Its TESTFR unanswered for t1: that connection's own fault.
        clock.Advance(20001);
        side.Cycle();
        EXPECT_EQ(side.TakeFrames(0), Frames{kTestAct});
        clock.Advance(15001);
        EXPECT_EQ(side.Cycle(), Link::LINK_DISCONNECTED);
        EXPECT_EQ(log.Count("ERROR Request disconnect, receive message timeout"), 1u);
    }
}
